#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The members of a cloud table's records that the desktop store cannot hold (a folder address book
// keeps no spouse, children or anniversary), as the cloud last listed them, kept per record: an update
// sent after a desktop edit names them again, so a cloud that replaces a record with what an update
// names does not erase them, and one that merges gets the values it has.
//
// One file per account and table in the data folder, "cloud-kept-<Table>-<digest of the user
// name>.json", {"Username": ..., "Records": {cloud id: {member: value}}}, the owner's only, written
// whole, read bounded; another account's file is ignored. Only records holding at least one such member are kept. The transport owns one object
// per table; it is used on the run queue only.
class HMCloudKeptFields final
{
public:
    // The most records and the largest file kept; past them the rest is not kept (and logged).
    static constexpr qsizetype kMaxRecords = 100'000;
    static constexpr qint64 kMaxFileBytes = 64LL * 1024 * 1024;

    // The cloud members of the table that the profile's desktop store cannot hold: for the folder
    // address book those of contacts it reads nothing into; none for Outlook, which holds them all.
    static QStringList membersNotCarried(const QString &table, bool isOutlookSync);
    static QString pathForTable(const QString &folder, const QString &table, const QString &username);

    // Reads what the file keeps for the account (nothing when it is missing, unreadable or another's).
    HMCloudKeptFields(QString path, QString username, QStringList members);

    bool isActive() const { return !m_members.isEmpty(); }
    // Takes the members of a listed record (a deleted one drops what is kept for it); a member the
    // record lists empty or not at all is no longer kept.
    void noteListed(const QVariantMap &cloudRecord);
    void drop(const QString &id);
    // Gives an update's cloud record the kept values, in place of what the desktop could not know.
    void addTo(QVariantMap &cloudRecord) const;
    // What is kept for the record (tests and logs).
    QJsonObject keptFor(const QString &id) const { return m_records.value(id).toObject(); }
    // Writes the file when something changed since it was read or written; false when it could not.
    bool save();

private:
    void load();

    QString m_path;
    QString m_username;
    QStringList m_members;
    QJsonObject m_records;
    bool m_isChanged = false;
};
