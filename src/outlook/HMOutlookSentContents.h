#pragma once

#include "outlook/HMAppendedLinesFile.h"

#include <QHash>
#include <QMap>
#include <QString>

// What an Outlook profile last exchanged with the other side of each record, as the hash the transport
// makes of a record's content (kHMListedContentKey), kept beside the conduit's id map ("<map>.contents",
// 0600, one "id TAB hash" line per record sent, "id TAB hash TAB held" per record both sides hold, a
// later line of an id and kind winning).
// - Sent: appended before a batch goes, so a run killed before the answer still knows what the other
//   side may hold; a new record's line under its temporary id is carried to the id the answer gives it.
//   The other side may list the client's own writes back as changes of its own: a listed record whose
//   hash is the one sent (or held) is no change.
// - Held: kept only once both sides hold the content, the other side having answered the batch that
//   sent it, or Outlook having taken it from the other side and given it back in the same run. Outlook
//   lists the client's own writes as changed too: a listed Outlook record whose hash is the held one is
//   not sent. A sent hash never stands for a held one: a run killed before the answer sends again.
// The file is read once, at the first need; one past the cap or not a regular file counts as empty
// (every listed record is then applied and sent as before). One object per conduit and run, used by the
// run's queue only.
class HMOutlookSentContents final
{
public:
    explicit HMOutlookSentContents(QString path) : m_file(std::move(path)) {}

    const QString &path() const { return m_file.path(); }
    // Keeps the hashes by the ids the records are sent under; false when they could not reach the disk.
    bool keep(const QMap<QString, QString> &contentById);
    // Keeps the hashes of the contents both sides now hold, by the other side's ids; false when they
    // could not reach the disk.
    bool keepHeld(const QMap<QString, QString> &contentById);
    // The record sent under the temporary id now has the permanent one.
    bool carry(const QString &temporaryId, const QString &permanentId);
    // The hash last kept for the id; empty when none.
    QString contentOf(const QString &id);
    // The hash of what both sides last held of the record; empty when none.
    QString heldContentOf(const QString &id);

    static constexpr qint64 kMaxBytes = 64LL * 1024 * 1024;

private:
    enum class Kind { Sent, Held };
    void load();
    bool keepLines(const QMap<QString, QString> &contentById, Kind kind);
    // Rewrites the file with one line per id and kind when earlier lines make up most of it.
    void compact();
    QHash<QString, QString> &contents(Kind kind) { return kind == Kind::Held ? m_held : m_contents; }

    HMAppendedLinesFile m_file;
    QHash<QString, QString> m_contents;
    QHash<QString, QString> m_held;
    qsizetype m_lineCount = 0;
    bool m_loaded = false;
};
