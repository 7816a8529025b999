/*
 * Keeps, per cloud record id, the values of the members the desktop store cannot hold, in one JSON
 * file per account and table. The constructor loads the file when there are members to keep.
 * noteListed then refreshes or drops each record's entry as the cloud lists it and marks the
 * object changed, addTo copies an entry back into an outgoing record, and save writes the whole
 * map only after a change. m_records is the state these share, and an object with no members keeps
 * nothing.
 */
#include "cloud/HMCloudKeptFields.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/FileIO.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// A flag as the cloud lists it: 1, "1" or true.
bool isSet(const QVariant &value)
{
    // Values of any other type go through their text, so an integer 1 or " 1 " counts as set,
    // while 2, 0 or "true" does not.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    return value.toString().trimmed() == QLatin1String("1");
}

bool isEmptyValue(const QJsonValue &value)
{
    // Zero and false are not empty, so such values are kept.
    return value.isNull() || value.isUndefined() || (value.isString() && value.toString().isEmpty()) ||
           (value.isArray() && value.toArray().isEmpty()) || (value.isObject() && value.toObject().isEmpty());
}

QStringList contactMembersNotCarried()
{
    QStringList members{QStringLiteral("Spouse"),  QStringLiteral("Children"), QStringLiteral("Anniversary"),
                        QStringLiteral("Profession"), QStringLiteral("Manager"), QStringLiteral("Private"),
                        QStringLiteral("CategoryColors")};
    // Adds User1 to User9 and Label1 to Label9, 25 members in all.
    for (int index = 1; index <= 9; ++index)
        members << QStringLiteral("User%1").arg(index) << QStringLiteral("Label%1").arg(index);
    return members;
}

} // namespace

QStringList HMCloudKeptFields::membersNotCarried(const QString &table, bool isOutlookSync)
{
    // The folder address book reads names (the sync makes the file-as name of them), company, title,
    // notes, groups, phones, e-mails, web and messaging addresses, postal addresses and the birthday;
    // it has no field for the members below.
    if (isOutlookSync || table != QLatin1String("Contacts"))
        return {};
    return contactMembersNotCarried();
}

// Named by the account too, so that profiles of two accounts keep their records apart.
QString HMCloudKeptFields::pathForTable(const QString &folder, const QString &table, const QString &username)
{
    // The first 16 hex digits of the SHA-1 of the UTF-8 user name, so the same account always maps
    // to the same file.
    const QByteArray digest = QCryptographicHash::hash(username.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return QDir(folder).filePath(QStringLiteral("cloud-kept-%1-%2.json").arg(table, QString::fromLatin1(digest)));
}

HMCloudKeptFields::HMCloudKeptFields(QString path, QString username, QStringList members)
    : m_path(std::move(path)), m_username(std::move(username)), m_members(std::move(members))
{
    if (isActive())
        load();
}

void HMCloudKeptFields::load()
{
    const platform::Result<QByteArray> bytes = platform::readWholeFile(m_path, kMaxFileBytes);
    if (!bytes) {
        // A missing file is not logged; in either case nothing is loaded.
        if (bytes.error().code() != platform::ErrorCode::IoNotFound)
            DDLogError(QStringLiteral("Cannot read %1: %2").arg(m_path, bytes.error().message()));
        return;
    }
    // Bytes that are no JSON object give an empty object, whose user name is empty and so matches
    // only an empty m_username.
    const QJsonObject saved = QJsonDocument::fromJson(*bytes).object();
    if (saved.value(QStringLiteral("Username")).toString() != m_username)
        return;
    const QJsonObject records = saved.value(QStringLiteral("Records")).toObject();
    // Stops at kMaxRecords and skips entries whose value is not an object.
    for (auto it = records.constBegin(); it != records.constEnd() && m_records.size() < kMaxRecords; ++it) {
        if (it.value().isObject())
            m_records.insert(it.key(), it.value());
    }
}

void HMCloudKeptFields::noteListed(const QVariantMap &cloudRecord)
{
    const QString id = cloudRecord.value(QStringLiteral("Id")).toString();
    if (!isActive() || id.isEmpty())
        return;
    if (isSet(cloudRecord.value(QStringLiteral("Deleted")))) {
        drop(id);
        return;
    }
    QJsonObject kept;
    for (const QString &member : std::as_const(m_members)) {
        const QJsonValue value = QJsonValue::fromVariant(cloudRecord.value(member));
        if (!isEmptyValue(value))
            kept.insert(member, value);
    }
    // A record with nothing to keep and no entry stops here, since value() of an unknown id gives
    // an empty object, so m_isChanged stays false.
    if (kept == m_records.value(id).toObject())
        return;
    if (kept.isEmpty()) {
        drop(id);
        return;
    }
    // Only new ids are refused at the cap; records already kept are still updated.
    if (!m_records.contains(id) && m_records.size() >= kMaxRecords) {
        DDLogError(QStringLiteral("Not keeping the cloud-only fields of '%1': %2 records are kept already")
                       .arg(id.left(80))
                       .arg(kMaxRecords));
        return;
    }
    m_records.insert(id, kept);
    m_isChanged = true;
}

void HMCloudKeptFields::drop(const QString &id)
{
    if (m_records.contains(id)) {
        m_records.remove(id);
        m_isChanged = true;
    }
}

void HMCloudKeptFields::addTo(QVariantMap &cloudRecord) const
{
    const QJsonObject kept = m_records.value(cloudRecord.value(QStringLiteral("Id")).toString()).toObject();
    for (auto it = kept.constBegin(); it != kept.constEnd(); ++it) {
        // Keys no longer in m_members, as from a file written with another list, are skipped; kept
        // values replace those the record already had.
        if (m_members.contains(it.key()))
            cloudRecord.insert(it.key(), it.value().toVariant());
    }
}

bool HMCloudKeptFields::save()
{
    if (!m_isChanged)
        return true;
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("Username"), m_username}, {QStringLiteral("Records"), m_records}})
            .toJson(QJsonDocument::Compact);
    const platform::Status written =
        platform::writeFileAtomically(m_path, bytes, platform::FilePermissions::OwnerOnly, platform::FileFlush::Always);
    // On failure m_isChanged stays set, so the next save tries again.
    if (!written) {
        DDLogError(QStringLiteral("Cannot keep the cloud-only fields in %1: %2").arg(m_path, written.error().message()));
        return false;
    }
    m_isChanged = false;
    return true;
}
