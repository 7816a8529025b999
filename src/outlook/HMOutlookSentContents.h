#pragma once

#include "outlook/HMAppendedLinesFile.h"

#include <QHash>
#include <QMap>
#include <QString>

// What an Outlook profile last sent the other side of each record, as the hash the transport makes of
// a record's content (kHMListedContentKey), kept beside the conduit's id map ("<map>.contents", 0600,
// one "id TAB hash" line each, a later line of an id winning): the other side may list the client's
// own writes back as changes of its own, and a listed record whose hash is the one kept is no change.
// Lines are appended before the batch goes, so a run killed before the answer still knows what the
// other side may hold; a new record's line under its temporary id is carried to the id the answer
// gives it. The file is read once, at the first need; one past the cap or not a regular file counts
// as empty (every listed record is then applied as before). One object per conduit and run, used by
// the run's queue only.
class HMOutlookSentContents final
{
public:
    explicit HMOutlookSentContents(QString path) : m_file(std::move(path)) {}

    const QString &path() const { return m_file.path(); }
    // Keeps the hashes by the ids the records are sent under; false when they could not reach the disk.
    bool keep(const QMap<QString, QString> &contentById);
    // The record sent under the temporary id now has the permanent one.
    bool carry(const QString &temporaryId, const QString &permanentId);
    // The hash last kept for the id; empty when none.
    QString contentOf(const QString &id);

    static constexpr qint64 kMaxBytes = 64LL * 1024 * 1024;

private:
    void load();
    // Rewrites the file with one line per id when earlier lines make up most of it.
    void compact();

    HMAppendedLinesFile m_file;
    QHash<QString, QString> m_contents;
    qsizetype m_lineCount = 0;
    bool m_loaded = false;
};
