#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The fields of the other side's records that the desktop store cannot hold (a folder address book
// keeps no spouse, children or anniversary), as the other side last listed them, kept per record: an
// update sent after a desktop edit names them again, so a peer that replaces a record with what an
// update names does not erase them, and one that merges gets the values it has.
//
// One file per owner (the account or the phone) and table in the data folder, "<name>-<digest of the
// owner>.json", {"Owner": ..., "Records": {id: {key: value}}}, the user's only, written whole, read
// bounded; another owner's file is ignored. Only records holding at least one such field are kept.
// A transport owns one object per conduit and uses it on its run queue only.
class HMKeptFields final
{
public:
    // The most records and the largest file kept; past them the rest is not kept (and logged).
    static constexpr qsizetype kMaxRecords = 100'000;
    static constexpr qint64 kMaxFileBytes = 64LL * 1024 * 1024;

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
    QJsonObject keptFor(const QString &id) const { return m_records.value(id).toObject(); }
    // Writes the file when something changed since it was read or written; false when it could not.
    bool save();

private:
    void load();
    // Whether the record sent and the values kept disagree on whether the task is done.
    bool isProgressChanged(const QJsonObject &kept, const QVariantMap &record, const QVariantMap &renamed) const;

    QString m_path;
    QString m_owner;
    QStringList m_keys;
    QString m_percentKey;
    QStringList m_followingKeys;
    QVariantMap m_valuesSentAnyway;
    QJsonObject m_records;
    bool m_isChanged = false;
};
