#pragma once

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The fields of the other side's records that the desktop store cannot hold (a folder address book
// keeps no spouse, children or anniversary), as the other side last listed them, kept per record: an
// update sent after a desktop edit names them again, so a peer that replaces a record with what an
// update names does not erase them, and one that merges gets the values it has.
//
// One file per owner (the account or the phone) and table in the data folder, "<name>-<digest of the
// owner>.json", {"Owner": ..., "Records": {id: {key: value}}}, the user's only, read bounded; another
// owner's file is ignored. Only records holding at least one such field are kept. A transport owns
// one object per conduit and uses it on its run queue only.
//
// A run saves after every listed page, so a large file is not written whole each time: the changes
// since it was written go to "<file>.journal", one line {id: {key: value} or null for a record no
// longer kept} per save, until the journal would outgrow the file; then the file is written whole
// (with the journal's last line first appended, so that a journal left by a kill after that write
// only sets again the values the file holds) and the journal removed. What a run writes so grows
// with what it changed. A last line cut by a kill is passed over: its page was never taken.
class HMKeptFields final
{
public:
    // The most records and the largest file kept; past them the rest is not kept (and logged).
    static constexpr qsizetype kMaxRecords = 100'000;
    static constexpr qint64 kMaxFileBytes = 64LL * 1024 * 1024;
    // A file smaller than this is written whole at every save, with no journal.
    static constexpr qint64 kJournalFromBytes = 256LL * 1024;

    static QString pathFor(const QString &folder, const QString &name, const QString &owner);

    // Reads what the file keeps for the owner (nothing when it is missing, unreadable or another's);
    // the keys are the fields kept, as the listed records name them.
    HMKeptFields(QString path, QString owner, QStringList keys);

    bool isActive() const { return !m_keys.isEmpty(); }
    // A task's share done that the desktop store holds only as done or not (a done task goes with a
    // share of 100, another with none): the kept share, and the kept fields that follow it (a status),
    // are sent only while the record sent says as the kept share does whether the task is done.
    void setProgressKeys(QString percentKey, QStringList followingKeys);
    // Values every update names anyway (an event's private and done flags the desktop sends as "0"): a
    // listed value equal to one is not kept, so that records listed back as the desktop sent them
    // leave nothing to keep.
    void setValuesSentAnyway(QVariantMap values) { m_valuesSentAnyway = std::move(values); }
    // Takes the fields of a listed record (a deleted one drops what is kept for it); a field the record
    // lists empty or not at all is no longer kept.
    void noteListed(const QString &id, const QVariantMap &record, bool isDeleted);
    void drop(const QString &id);
    // Gives a record sent as an update the kept values, in place of what the desktop could not know,
    // each under the name `renamed` gives its key (its own key when it names none). Where the desktop
    // made a task done or not done again, its share done goes and the kept share does not.
    void addTo(const QString &id, QVariantMap &record, const QVariantMap &renamed = {}) const;
    // What is kept for the record.
    QJsonObject keptFor(const QString &id) const { return m_records.value(id); }
    // Writes the file when something changed since it was read or written; false when it could not.
    bool save();

private:
    void load();
    void loadJournal();
    void applyJournalLine(const QByteArray &line);
    void keep(const QString &id, const QJsonObject &kept);
    QJsonObject keptValuesOf(const QVariantMap &record) const;
    template <typename Ids> QJsonObject inKeyOrder(const Ids &ids) const;
    bool appendToJournal(const QByteArray &line);
    bool writeWhole(const QByteArray &journalLine);
    QString journalPath() const { return m_path + QStringLiteral(".journal"); }
    // Whether the record sent and the values kept disagree on whether the task is done.
    bool isProgressChanged(const QJsonObject &kept, const QVariantMap &record, const QVariantMap &renamed) const;

    QString m_path;
    QString m_owner;
    QStringList m_keys;
    QString m_percentKey;
    QStringList m_followingKeys;
    QVariantMap m_valuesSentAnyway;
    QHash<QString, QJsonObject> m_records;
    // The records changed since the file or the journal was last written.
    QSet<QString> m_changedIds;
    bool m_isChanged = false;
    // The sizes of the file and the journal as last read or written; whether the journal ends a line.
    qint64 m_fileBytes = 0;
    qint64 m_journalBytes = 0;
    bool m_isJournalLineEnded = true;
};
