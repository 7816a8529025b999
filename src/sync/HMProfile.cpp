/*
 * Holds one sync profile's settings: the device type and sync method it pairs, four per-conduit
 * policy records, account and scheduling data, and the tables that turn stored names into numbers.
 * Setters keep each chosen name and its number together. Changing the device type refilters the
 * offered sync methods, which can reset the method and, once a conduit has synced, pin the method
 * name the graph files belong to. The choice lists offered to the user are built from the contact
 * manager, the device type name and localised formats. One static table, kStoredFields, maps every
 * stored key to a member of the profile or of a conduit's settings; encoding, decoding and the
 * digest all walk it in the same order, so a row added there reaches all three, and decoding
 * starts from a blank profile, stops at the first malformed value, then derives the numbers from
 * the decoded names.
 */
#include "sync/HMProfile.h"

#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/Values.h"
#include "sync/HMIdentifierGraph.h"
#include "sync/HMProfileManager.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>
#include <QLatin1StringView>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

using platform::Error;
using platform::localized;

namespace {

// The names of the device types, sync methods and contact managers, by number; contact manager 0 has no
// name.
constexpr std::array<QLatin1StringView, 6> kDeviceTypeNames{QLatin1StringView("none"),
                                                            QLatin1StringView("ios"),
                                                            QLatin1StringView("android"),
                                                            QLatin1StringView("quillnest_devicetype"),
                                                            QLatin1StringView("parcelvane_devicetype"),
                                                            QLatin1StringView("google_devicetype")};

// syncMethodForName looks names up here and answers None for any name it does not find, so a
// misspelt stored method name decodes as None rather than failing.
constexpr std::array<QLatin1StringView, 7> kSyncMethodNames{QLatin1StringView("none"),
                                                            QLatin1StringView("wifi"),
                                                            QLatin1StringView("adb"),
                                                            QLatin1StringView("hmsh_sync_method"),
                                                            QLatin1StringView("quill_nest_sync_method"),
                                                            QLatin1StringView("parcelvane_sync_method"),
                                                            QLatin1StringView("direct_sync_method")};

constexpr std::array<QLatin1StringView, 4> kContactManagerNames{
    QLatin1StringView(), QLatin1StringView("ContactManagerApple"), QLatin1StringView("ContactManagerOutlook14"),
    QLatin1StringView("ContactManagerOutlook15")};

// The default name for the profile's deletion policy and for every conduit's direction and
// deletion policy in the default constructor.
const QString kTwoWay = QStringLiteral("two_way");
const QString kLastModifiedWins = QStringLiteral("last_modified_wins");
const QString kReferenceKey = QStringLiteral("reference");
// Written first by encodeWithCoder under kReferenceKey; it is not in kStoredFields, so
// initWithCoder never reads it back and it plays no part in the digest.
const QString kReferenceText = QStringLiteral("/! Reference: 1 = WiFi, 2 = HMSH */");
// Stored into the interval each time background sync is switched on; switching it off leaves
// whatever interval was there.
constexpr qint64 kAutomaticIntervalCode = 15;

// The order conduits are visited in loops and in makeStoredFields, so it also fixes the order of
// the conduits' keys in the written file.
constexpr std::array<HMProfileConduit, kProfileConduitCount> kConduits{
    HMProfileConduit::Contacts, HMProfileConduit::Calendar, HMProfileConduit::Tasks, HMProfileConduit::Memos};

// The stored keys of a conduit's settings: the key's first word and the key of its record count.
struct ConduitKeys
{
    const char *prefix;
    const char *countKey;
};
// Indexed by the conduit's number through at(), so the rows must follow the conduit enum's order;
// a number past the last row throws std::out_of_range.
constexpr std::array<ConduitKeys, kProfileConduitCount> kConduitKeys{{
    {"contact", "contactCount"},
    {"calendar", "eventCount"},
    {"task", "taskCount"},
    {"memo", "memoCount"},
}};

// Only the pointer-to-member specialisation is defined, so naming MemberOwner on any other type
// fails to compile.
template <typename Member> struct MemberOwner;
// Yields the class a data member belongs to; visitStoredField uses it to tell a conduit's member,
// which needs an index into m_conduits, from the profile's own.
template <typename Value, typename Owner> struct MemberOwner<Value Owner::*>
{
    using Type = Owner;
};

// The stored name is replaced unless the new one equals it; a name outside the table then leaves the
// number as it was. A null name never counts as equal.
template <typename Enum>
void storeNameAndNumber(QString &storedName, Enum &number, const QString &newName,
                        std::optional<Enum> (*lookup)(const QString &))
{
    // E.g. stored "two_way", new "two_way": nothing changes; new "bogus": the stored name becomes
    // "bogus" and the number keeps its old value because lookup finds nothing.
    if (!newName.isNull() && newName == storedName)
        return;
    storedName = newName;
    if (const std::optional<Enum> value = lookup(newName))
        number = *value;
}

// Keeps only the listed keys that the full map holds, silently skipping absent ones; the result is
// ordered by QVariantMap's key order, not the order of the list.
QVariantMap entriesAllowed(const QVariantMap &all, std::initializer_list<const char *> allowed)
{
    QVariantMap filtered;
    for (const char *name : allowed) {
        const QString key = QString::fromLatin1(name);
        const auto entry = all.constFind(key);
        if (entry != all.constEnd())
            filtered.insert(key, entry.value());
    }
    return filtered;
}

// "name = text, ..." for the log: the choice lists hold names and display texts only.
QString describeChoices(const QVariantMap &choices)
{
    QStringList entries;
    for (auto entry = choices.constBegin(); entry != choices.constEnd(); ++entry)
        entries.append(entry.key() + QStringLiteral(" = ") + entry.value().toString());
    // Values go through QVariant::toString, so a display text that is not a string or number may
    // show as empty.
    return QStringLiteral("{") + entries.join(QStringLiteral(", ")) + QStringLiteral("}");
}

// Fills the "%@" of a localised format.
QString localizedFormat(const QString &key, const QString &argument)
{
    // Every "%@" in the localised text is replaced, not only the first.
    return localized(key).replace(QStringLiteral("%@"), argument);
}

Error wrongType(const QString &key, const char *expected)
{
    return Error(platform::ErrorCode::DataMalformed,
                 QStringLiteral("\"%1\" does not hold %2").arg(key, QLatin1StringView(expected)));
}

// The object stored under the key when it is absent or of the type; otherwise the coder fails,
// naming what the key should hold, and nothing comes back.
std::optional<QVariant> decodedOfType(platform::KeyedUnarchiver &coder, const QString &key, int typeId,
                                      const char *expected)
{
    QVariant decoded = coder.decodeObject(key);
    // An absent key yields an invalid QVariant, which passes through unchanged; only a present
    // value of another type fails the coder.
    if (decoded.isValid() && decoded.typeId() != typeId) {
        coder.failWithError(wrongType(key, expected));
        return std::nullopt;
    }
    return decoded;
}

// Sets the value from the object stored under the key (an absent one gives the empty value) when it
// is of the value's type; otherwise the coder fails and the value stays.
template <typename T>
void decodeTyped(platform::KeyedUnarchiver &coder, const QString &key, T &value, const char *expected)
{
    if (const std::optional<QVariant> decoded = decodedOfType(coder, key, qMetaTypeId<T>(), expected))
        value = decoded->value<T>();
}

} // namespace

// Unknown names give None; unlike storeNameAndNumber, callers of these three functions always
// overwrite the number they store.
HMDeviceType deviceTypeForName(const QString &name)
{
    return valueInTable<HMDeviceType>(kDeviceTypeNames, name).value_or(HMDeviceType::None);
}

HMSyncMethod syncMethodForName(const QString &name)
{
    return valueInTable<HMSyncMethod>(kSyncMethodNames, name).value_or(HMSyncMethod::None);
}

HMContactManager contactManagerForName(const QString &name)
{
    return valueInTable<HMContactManager>(kContactManagerNames, name).value_or(HMContactManager::None);
}

// Leaves every member at its default initialiser, without the android/adb choices of the default
// constructor; initWithCoder decodes on top of this.
HMProfile::HMProfile(Blank) {}

// A new profile pairs an Android device over adb with two-way deletions and last-modified-wins
// conflicts; the numeric fields beside these names are not set from them here.
HMProfile::HMProfile()
    : m_deviceTypeName(QStringLiteral("android")), m_deviceType(HMDeviceType::Android),
      m_syncMethodName(QStringLiteral("adb")), m_syncMethod(HMSyncMethod::Adb), m_syncDeletionsName(kTwoWay),
      m_conflictSettingName(kLastModifiedWins)
{
    for (HMProfileConduitSettings &conduit : m_conduits) {
        conduit.syncEnabled = true;
        conduit.syncDirectionName = kTwoWay;
        conduit.syncDeletionsName = kTwoWay;
        // m_conflictSettingName is already set by the initialiser list when the body runs, so each
        // conduit copies the profile-wide name.
        conduit.conflictSettingName = m_conflictSettingName;
    }
}

HMProfile HMProfile::blankProfile()
{
    return HMProfile(Blank{});
}

void HMProfile::setDeviceTypeName(const QString &value)
{
    DDLogInfo(QStringLiteral("newDeviceTypeName %1").arg(value));
    // "none" is offered in the choice list but never replaces a chosen device type.
    if (!value.isNull() && value == QLatin1StringView("none"))
        return;
    // A null value never counts as the same, so it always replaces the stored name.
    if (!value.isNull() && value == m_deviceTypeName)
        return;
    m_deviceTypeName = value;
    DDLogInfo(QStringLiteral("Setting Device Type: '%1'").arg(value));
    // A name outside kDeviceTypeNames sets the type to None, which makes
    // updateFilteredSyncMethodList clear the method list.
    m_deviceType = deviceTypeForName(value);
    // Must follow the type change: the refilter reads m_deviceType and may reset the sync method
    // through setSyncMethodName.
    updateFilteredSyncMethodList();
}

void HMProfile::setSyncMethodName(const QString &value)
{
    if (!value.isNull() && value == m_syncMethodName)
        return;
    // The graphs at the plain names are the outgoing method's when the profile has synced.
    const auto hasSynced = [this] {
        return std::any_of(m_conduits.cbegin(), m_conduits.cend(),
                           [](const HMProfileConduitSettings &conduit) { return conduit.lastSyncDate.isValid(); });
    };
    // Runs before the name changes, so the pinned name is the outgoing method's.
    if (hasSynced())
        claimGraphFileNames();
    m_syncMethodName = value;
    DDLogInfo(QStringLiteral("Setting Sync Method: '%1'").arg(value));
    m_syncMethod = syncMethodForName(value);
}

void HMProfile::claimGraphFileNames()
{
    // Only the first claim sticks: once a name is pinned, later method changes leave it, so the
    // plain file names keep pointing at that first method's graphs.
    if (m_graphFilesSyncMethodName.isEmpty() && !m_syncMethodName.isEmpty())
        m_graphFilesSyncMethodName = m_syncMethodName;
}

QString HMProfile::graphFileMethodTag() const
{
    // E.g. pinned "adb" and the method now WiFi: the names map to different methods, so the tag is
    // WiFi's enum value as decimal text; switching back to adb makes the tag empty again.
    if (m_graphFilesSyncMethodName.isEmpty() || syncMethodForName(m_graphFilesSyncMethodName) == m_syncMethod)
        return {};
    return QString::number(quint64(m_syncMethod));
}

void HMProfile::setDevicesSupported(const QVariantMap &value)
{
    // The filtered copy holds every entry until updateFilteredDeviceList runs; no observer is told
    // of this change.
    m_devicesSupported = value;
    m_devicesSupportedFiltered = value;
}

void HMProfile::setSyncMethodsSupported(const QVariantMap &value)
{
    m_syncMethodsSupported = value;
    m_syncMethodsSupportedFiltered = value;
}

void HMProfile::setSyncDeletionsName(const QString &value)
{
    DDLogInfo(QStringLiteral("newSyncDeletionsName %1").arg(value));
    // Deletion names share the direction vocabulary, so the name is looked up with
    // syncDirectionForName.
    storeNameAndNumber(m_syncDeletionsName, m_syncDeletions, value, syncDirectionForName);
}

void HMProfile::setConflictSettingName(const QString &value)
{
    storeNameAndNumber(m_conflictSettingName, m_conflictSetting, value, conflictSettingForName);
}

const HMProfileConduitSettings &HMProfile::conduitSettings(HMProfileConduit conduit) const
{
    // at() throws std::out_of_range for a conduit number outside the four settings records.
    return m_conduits.at(static_cast<std::size_t>(conduit));
}

HMProfileConduitSettings &HMProfile::conduitSettingsToChange(HMProfileConduit conduit)
{
    return m_conduits.at(static_cast<std::size_t>(conduit));
}

void HMProfile::setSyncEnabled(HMProfileConduit conduit, bool value)
{
    conduitSettingsToChange(conduit).syncEnabled = value;
}

void HMProfile::setLastSyncDate(HMProfileConduit conduit, const QDateTime &value)
{
    conduitSettingsToChange(conduit).lastSyncDate = value;
}

void HMProfile::setSyncDirectionName(HMProfileConduit conduit, const QString &value)
{
    HMProfileConduitSettings &settings = conduitSettingsToChange(conduit);
    storeNameAndNumber(settings.syncDirectionName, settings.syncDirection, value, syncDirectionForName);
}

void HMProfile::setSyncDirection(HMProfileConduit conduit, HMSyncDirection value)
{
    conduitSettingsToChange(conduit).syncDirection = value;
}

void HMProfile::setSyncDeletionsName(HMProfileConduit conduit, const QString &value)
{
    HMProfileConduitSettings &settings = conduitSettingsToChange(conduit);
    storeNameAndNumber(settings.syncDeletionsName, settings.syncDeletions, value, syncDirectionForName);
}

void HMProfile::setSyncDeletions(HMProfileConduit conduit, HMSyncDeletions value)
{
    conduitSettingsToChange(conduit).syncDeletions = value;
}

void HMProfile::setConflictSettingName(HMProfileConduit conduit, const QString &value)
{
    HMProfileConduitSettings &settings = conduitSettingsToChange(conduit);
    storeNameAndNumber(settings.conflictSettingName, settings.conflictSetting, value, conflictSettingForName);
}

void HMProfile::setConflictSetting(HMProfileConduit conduit, HMConflictSetting value)
{
    conduitSettingsToChange(conduit).conflictSetting = value;
}

void HMProfile::setPurgeOnNextSync(HMProfileConduit conduit, bool value)
{
    conduitSettingsToChange(conduit).purgeOnNextSync = value;
    // Each single flag change recomputes the tri-state check box from all enabled conduits.
    updatePurgeProfileCheckboxState();
}

void HMProfile::setCount(HMProfileConduit conduit, qint64 value)
{
    conduitSettingsToChange(conduit).count = value;
}

void HMProfile::setBackgroundSyncEnabled(bool value)
{
    if (value)
        m_backgroundSyncInterval = QVariant(kAutomaticIntervalCode);
    m_backgroundSyncEnabled = value;
}

void HMProfile::announceFilteredListChange(const QString &key)
{
    // The observer is optional; with none set, a list change is simply not announced.
    if (m_filteredListObserver)
        m_filteredListObserver(key);
}

void HMProfile::updateFilteredDeviceList()
{
    // Narrows the device list by the current method; a method outside these cases, None among
    // them, clears the list. E.g. Parcelvane keeps "none" and "parcelvane_devicetype" if the full
    // list holds them.
    switch (m_syncMethod) {
    case HMSyncMethod::WiFi:
    case HMSyncMethod::Adb:
        m_devicesSupportedFiltered = entriesAllowed(m_devicesSupported, {"none", "android"});
        break;
    case HMSyncMethod::Hmsh:
        m_devicesSupportedFiltered = entriesAllowed(m_devicesSupported, {"none", "android", "ios"});
        break;
    case HMSyncMethod::Quillnest:
        m_devicesSupportedFiltered =
            entriesAllowed(m_devicesSupported, {"none", "android", "ios", "quillnest_devicetype", "google_devicetype"});
        break;
    case HMSyncMethod::Parcelvane:
        m_devicesSupportedFiltered = entriesAllowed(m_devicesSupported, {"none", "parcelvane_devicetype"});
        break;
    case HMSyncMethod::GoogleDirect:
        m_devicesSupportedFiltered = entriesAllowed(m_devicesSupported, {"google_devicetype"});
        break;
    default:
        m_devicesSupportedFiltered.clear();
        break;
    }
    // Announced even when the filtered list did not change.
    announceFilteredListChange(QStringLiteral("devicesSupportedFiltered"));
}

void HMProfile::updateFilteredSyncMethodList()
{
    // Narrows the method list by the device type; a type outside these cases, None among them,
    // clears the list.
    switch (m_deviceType) {
    case HMDeviceType::Ios:
        m_syncMethodsSupportedFiltered =
            entriesAllowed(m_syncMethodsSupported, {"none", "quill_nest_sync_method", "hmsh_sync_method"});
        break;
    case HMDeviceType::Android:
        m_syncMethodsSupportedFiltered = entriesAllowed(
            m_syncMethodsSupported, {"none", "adb", "wifi", "quill_nest_sync_method", "hmsh_sync_method"});
        break;
    case HMDeviceType::Quillnest:
        m_syncMethodsSupportedFiltered = entriesAllowed(m_syncMethodsSupported, {"quill_nest_sync_method"});
        break;
    case HMDeviceType::Parcelvane:
        m_syncMethodsSupportedFiltered = entriesAllowed(m_syncMethodsSupported, {"parcelvane_sync_method"});
        break;
    case HMDeviceType::Google:
        m_syncMethodsSupportedFiltered =
            entriesAllowed(m_syncMethodsSupported, {"quill_nest_sync_method", "direct_sync_method"});
        break;
    default:
        m_syncMethodsSupportedFiltered.clear();
        break;
    }
    announceFilteredListChange(QStringLiteral("syncMethodsSupportedFiltered"));
    // The test is on the map's keys; the fallback is applied without checking that it is in the
    // filtered list itself.
    if (!m_syncMethodsSupportedFiltered.contains(m_syncMethodName)) {
        // Goes through setSyncMethodName, so a profile that has synced pins its old method name
        // before the switch.
        setSyncMethodName(m_deviceType == HMDeviceType::Google ? QStringLiteral("quill_nest_sync_method")
                                                               : QStringLiteral("none"));
    }
    DDLogInfo(QStringLiteral("syncMethodsSupported %1").arg(describeChoices(m_syncMethodsSupported)));
    DDLogInfo(QStringLiteral("filteredSyncMethodList %1").arg(describeChoices(m_syncMethodsSupportedFiltered)));
}

void HMProfile::updatePurgeProfileCheckboxState()
{
    // Only enabled conduits count. E.g. contacts purging and calendar keeping gives -1; all
    // enabled purging gives 1; none enabled also gives 1, since none keeps.
    bool anyEnabledKeeps = false;
    bool anyEnabledPurges = false;
    for (const HMProfileConduitSettings &conduit : m_conduits) {
        if (!conduit.syncEnabled)
            continue;
        anyEnabledKeeps = anyEnabledKeeps || !conduit.purgeOnNextSync;
        anyEnabledPurges = anyEnabledPurges || conduit.purgeOnNextSync;
    }
    if (!anyEnabledKeeps)
        m_purgeAppleRecordsCheckboxState = 1;
    else
        m_purgeAppleRecordsCheckboxState = anyEnabledPurges ? -1 : 0;
}

void HMProfile::updatePurgeFlags()
{
    // 1 and 0 push a single choice to every enabled conduit; -1, the mixed state, leaves the flags
    // as they are.
    const qint64 state = m_purgeAppleRecordsCheckboxState;
    if (state != 0 && state != 1)
        return;
    const bool purges = state == 1;
    for (const HMProfileConduit conduit : kConduits) {
        // Disabled conduits keep their flag, matching updatePurgeProfileCheckboxState, which
        // ignores them.
        if (conduitSettings(conduit).syncEnabled)
            setPurgeOnNextSync(conduit, purges);
    }
}

void HMProfile::updateDeleteSettingForConduits()
{
    DDLogInfo(QStringLiteral("theSyncDeletionsName %1").arg(m_syncDeletionsName));
    // Each conduit's name goes through storeNameAndNumber, so a name outside the table changes the
    // conduit's name but leaves its number.
    const QString name = m_syncDeletionsName;
    for (const HMProfileConduit conduit : kConduits)
        setSyncDeletionsName(conduit, name);
}

void HMProfile::updateConflictSettingForConduits()
{
    const QString name = m_conflictSettingName;
    for (const HMProfileConduit conduit : kConduits)
        setConflictSettingName(conduit, name);
}

void HMProfile::updateProfileDeleteSetting()
{
    // Agreement is judged on the numbers, not the names, and the contacts conduit supplies the
    // name the profile takes.
    const HMProfileConduitSettings &contacts = conduitSettings(Contacts);
    const bool allAgree =
        std::all_of(m_conduits.begin(), m_conduits.end(), [&](const HMProfileConduitSettings &conduit) {
            return conduit.syncDeletions == contacts.syncDeletions;
        });
    // On disagreement the null name always replaces the profile-wide name, as a null never counts
    // as equal; the number stays unless the lookup matches a null name.
    setSyncDeletionsName(allAgree ? contacts.syncDeletionsName : QString());
}

QVariantMap HMProfile::syncDirectionDictionaryList() const
{
    QVariantMap choices;
    choices.insert(QStringLiteral("two_way"), localized(QStringLiteral("two_way_sync")));
    // With isOutlook set the labels name that side; the keys stay the same three either way.
    const bool isOutlook =
        m_contactManager == HMContactManager::Outlook14 || m_contactManager == HMContactManager::Outlook15;
    if (!isOutlook) {
        choices.insert(QStringLiteral("mac_to_device"), localized(QStringLiteral("mac_to_device_sync")));
        choices.insert(QStringLiteral("device_to_mac"), localized(QStringLiteral("device_to_mac_sync")));
    } else if (m_deviceTypeName.contains(QLatin1StringView("google"))) {
        choices.insert(QStringLiteral("mac_to_device"), localized(QStringLiteral("Outlook to Google")));
        choices.insert(QStringLiteral("device_to_mac"), localized(QStringLiteral("Google to Outlook")));
    } else {
        choices.insert(QStringLiteral("mac_to_device"), localized(QStringLiteral("Outlook to device")));
        choices.insert(QStringLiteral("device_to_mac"), localized(QStringLiteral("Device to Outlook")));
    }
    return choices;
}

QString HMProfile::otherSideName() const
{
    DDLogInfo(QStringLiteral("self.deviceTypeName %1").arg(m_deviceTypeName));
    // A null name is the only case that gives the generic phrase; a name outside the checks below
    // is returned as it stands.
    if (m_deviceTypeName.isNull())
        return QStringLiteral("the device");
    if (m_deviceTypeName.contains(QLatin1StringView("google")))
        return QStringLiteral("Google");
    if (m_deviceTypeName == QLatin1StringView("quillnest_devicetype"))
        return QStringLiteral("Quillnest");
    if (m_deviceTypeName == QLatin1StringView("android"))
        return QStringLiteral("Android");
    return m_deviceTypeName;
}

QVariantMap HMProfile::syncDeletionsDictionaryList() const
{
    // The same text fills the "%@" of whichever format is chosen below. E.g. device type "android"
    // gives "Android" in each label.
    const QString otherSide = otherSideName();
    const bool isOutlook =
        m_contactManager == HMContactManager::Outlook14 || m_contactManager == HMContactManager::Outlook15;
    // The two formats with "%@  will" carry two blanks in the localisation tables' keys.
    const std::array<QString, 3> formats =
        isOutlook
            ? std::array<QString, 3>{QStringLiteral("Records deleted in either Outlook or %@ will be synchronized"),
                                     QStringLiteral(
                                         "Outlook is the primary database, records deleted on %@  will be ignored"),
                                     QStringLiteral(
                                         "%@ is the primary database, records deleted in Outlook will be ignored")}
            : std::array<QString, 3>{
                  QStringLiteral("two_way_deletions_%@"),
                  QStringLiteral("Mac is the primary database, records deleted on %@  will be ignored"),
                  QStringLiteral("%@ is the primary database, records deleted on Mac will be ignored")};
    QVariantMap choices;
    // Each format is localised first and only then has its "%@" filled, so the tables' keys must
    // hold the placeholder.
    choices.insert(QStringLiteral("two_way"), localizedFormat(formats[0], otherSide));
    choices.insert(QStringLiteral("mac_to_device"), localizedFormat(formats[1], otherSide));
    choices.insert(QStringLiteral("device_to_mac"), localizedFormat(formats[2], otherSide));
    return choices;
}

QVariantMap HMProfile::conflictSettingsDictionaryList() const
{
    QVariantMap choices;
    for (const char *key : {"last_modified_wins", "apple_wins", "duplicate"})
        choices.insert(QString::fromLatin1(key), localized(QString::fromLatin1(key)));
    // The device type name is itself localised before it fills the format's "%@".
    choices.insert(QStringLiteral("device_wins"),
                   localizedFormat(QStringLiteral("device_%@_wins"), localized(m_deviceTypeName)));
    return choices;
}

std::shared_ptr<HMIdentifierGraph> HMProfile::identifierGraphForConduit(const QString &conduit) const
{
    // Both graph calls hand this profile to HMProfileManager, which picks the file from it and the
    // conduit name.
    return HMProfileManager::identifierGraphForProfile(*this, conduit);
}

bool HMProfile::saveIdentifierGraph(const HMIdentifierGraph &graph, const QString &conduit) const
{
    DDLogInfo(QStringLiteral("[400]"));
    return HMProfileManager::saveIdentifier(graph, *this, conduit);
}

QString HMProfile::archiveClassName() const
{
    return QStringLiteral("HMProfile");
}

// The table of stored keys: the data of the profile's file, in the order it is written. The conduits'
// settings stand between the profile-wide policy and the Apple stores' calendars.
const std::vector<HMProfile::StoredField> HMProfile::kStoredFields = HMProfile::makeStoredFields();

// Runs once, during static initialisation of kStoredFields; it uses only constexpr tables and
// string literals, which are ready by then.
std::vector<HMProfile::StoredField> HMProfile::makeStoredFields()
{
    std::vector<StoredField> fields = fieldsBeforeConduits();
    for (const HMProfileConduit conduit : kConduits) {
        const std::vector<StoredField> ofConduit = conduitFields(conduit);
        fields.insert(fields.end(), ofConduit.begin(), ofConduit.end());
    }
    const std::vector<StoredField> after = fieldsAfterConduits();
    fields.insert(fields.end(), after.begin(), after.end());
    return fields;
}

// Identity, device, accounts, transport bookkeeping and the profile-wide policy.
std::vector<HMProfile::StoredField> HMProfile::fieldsBeforeConduits()
{
    // The four lastPacketNumber rows store per-conduit members under profile-level keys, one
    // letter per conduit; the third element picks which conduit's settings the member reads.
    return {
        {QStringLiteral("name"), &HMProfile::m_name},
        {QStringLiteral("filename"), &HMProfile::m_filename},
        {QStringLiteral("identifier"), &HMProfile::m_identifier},
        {QStringLiteral("hmProfileVersion"), &HMProfile::m_hmProfileVersion},
        {QStringLiteral("deviceTypeName"), &HMProfile::m_deviceTypeName},
        {QStringLiteral("syncMethodName"), &HMProfile::m_syncMethodName},
        {QStringLiteral("contactManagerName"), &HMProfile::m_contactManagerName},
        {QStringLiteral("hhUserId"), &HMProfile::m_hhUserId},
        {QStringLiteral("hhPassword"), &HMProfile::m_hhPassword},
        {QStringLiteral("hhIpAddress"), &HMProfile::m_hhIpAddress},
        {QStringLiteral("quillnestPassword"), &HMProfile::m_quillnestPassword},
        {QStringLiteral("company"), &HMProfile::m_company},
        {QStringLiteral("googleDirectUsername"), &HMProfile::m_googleDirectUsername},
        {QStringLiteral("googleDirectPassword"), &HMProfile::m_googleDirectPassword},
        {QStringLiteral("googleDirectUserImage"), &HMProfile::m_googleDirectUserImage},
        {QStringLiteral("googleAccessToken"), &HMProfile::m_googleAccessToken},
        {QStringLiteral("googleRefreshToken"), &HMProfile::m_googleRefreshToken},
        {QStringLiteral("allGoogleCalendars"), &HMProfile::m_allGoogleCalendars},
        {QStringLiteral("googleCalendarIdentifiersToSync"), &HMProfile::m_googleCalendarIdentifiersToSync},
        {QStringLiteral("googleCalendarIdentifierToWriteTo"), &HMProfile::m_googleCalendarIdentifierToWriteTo},
        {QStringLiteral("pppDataPath"), &HMProfile::m_pppDataPath},
        {QStringLiteral("pppLastFileUpdateTime"), &HMProfile::m_pppLastFileUpdateTime},
        {QStringLiteral("lastUploadPacketNumber"), &HMProfile::m_lastUploadPacketNumber},
        {QStringLiteral("lastDownloadPacketNumber"), &HMProfile::m_lastDownloadPacketNumber},
        {QStringLiteral("lastPacketNumberA"), &HMProfileConduitSettings::lastPacketNumber, Contacts},
        {QStringLiteral("lastPacketNumberD"), &HMProfileConduitSettings::lastPacketNumber, Calendar},
        {QStringLiteral("lastPacketNumberT"), &HMProfileConduitSettings::lastPacketNumber, Tasks},
        {QStringLiteral("lastPacketNumberM"), &HMProfileConduitSettings::lastPacketNumber, Memos},
        {QStringLiteral("syncDeletionsName"), &HMProfile::m_syncDeletionsName},
        {QStringLiteral("conflictSettingName"), &HMProfile::m_conflictSettingName},
        {QStringLiteral("rereadAppleOnNextSync"), &HMProfile::m_rereadAppleOnNextSync},
        {QStringLiteral("rereadDeviceOnNextSync"), &HMProfile::m_rereadDeviceOnNextSync},
        {QStringLiteral("lastSyncDateWorkaround"), &HMProfile::m_lastSyncDateWorkaround},
    };
}

// A conduit's keys start with its word ("contact", ...); its record count has a key of its own.
std::vector<HMProfile::StoredField> HMProfile::conduitFields(HMProfileConduit conduit)
{
    // E.g. Calendar gives "calendarSyncEnabled", "calendarLastSyncDate" and so on, and
    // "eventCount" for its record count.
    const ConduitKeys &keys = kConduitKeys.at(static_cast<std::size_t>(conduit));
    const auto key = [&](const char *suffix) { return QLatin1StringView(keys.prefix) + QLatin1StringView(suffix); };
    return {
        {key("SyncEnabled"), &HMProfileConduitSettings::syncEnabled, conduit},
        {key("LastSyncDate"), &HMProfileConduitSettings::lastSyncDate, conduit},
        {key("SyncDirectionName"), &HMProfileConduitSettings::syncDirectionName, conduit},
        {key("SyncDeletionsName"), &HMProfileConduitSettings::syncDeletionsName, conduit},
        {key("ConflictSettingName"), &HMProfileConduitSettings::conflictSettingName, conduit},
        {key("PurgeOnNextSync"), &HMProfileConduitSettings::purgeOnNextSync, conduit},
        {QString::fromLatin1(keys.countKey), &HMProfileConduitSettings::count, conduit},
    };
}

// The Apple stores' calendars, automatic syncs and Outlook choices.
std::vector<HMProfile::StoredField> HMProfile::fieldsAfterConduits()
{
    // The last row passes Contacts only to reach its fourth argument: visitStoredField uses the
    // conduit only for conduit members, and LeftOut keeps an empty name out of the file.
    return {
        {QStringLiteral("eventCalendarIdentifiersToSync"), &HMProfile::m_eventCalendarIdentifiersToSync},
        {QStringLiteral("eventCalendarIdentifierToWriteTo"), &HMProfile::m_eventCalendarIdentifierToWriteTo},
        {QStringLiteral("taskCalendarIdentifiersToSync"), &HMProfile::m_taskCalendarIdentifiersToSync},
        {QStringLiteral("taskCalendarIdentifierToWriteTo"), &HMProfile::m_taskCalendarIdentifierToWriteTo},
        {QStringLiteral("backgroundSyncEnabled"), &HMProfile::m_backgroundSyncEnabled},
        {QStringLiteral("backgroundSyncInterval"), &HMProfile::m_backgroundSyncInterval},
        {QStringLiteral("pushNotificationsEnabled"), &HMProfile::m_pushNotificationsEnabled},
        {QStringLiteral("ignoreOutlookAutosyncCaching"), &HMProfile::m_ignoreOutlookAutosyncCaching},
        {QStringLiteral("useBlackoutPeriod"), &HMProfile::m_useBlackoutPeriod},
        {QStringLiteral("syncBetweenTheseTimesStartMinutes"), &HMProfile::m_syncBetweenTheseTimesStartMinutes},
        {QStringLiteral("syncBetweenTheseTimesEndMinutes"), &HMProfile::m_syncBetweenTheseTimesEndMinutes},
        {QStringLiteral("lastOutlookAutosyncDate"), &HMProfile::m_lastOutlookAutosyncDate},
        {QStringLiteral("lastQuillnestAutosyncCheck"), &HMProfile::m_lastQuillnestAutosyncCheck},
        {QStringLiteral("lastGoogleConnectorStatusCheck"), &HMProfile::m_lastGoogleConnectorStatusCheck},
        {QStringLiteral("outlookContactFolderSelection"), &HMProfile::m_outlookContactFolderSelection},
        {QStringLiteral("outlookCalendarFolderSelection"), &HMProfile::m_outlookCalendarFolderSelection},
        {QStringLiteral("outlookTaskFolderSelection"), &HMProfile::m_outlookTaskFolderSelection},
        {QStringLiteral("outlookMemoFolderSelection"), &HMProfile::m_outlookMemoFolderSelection},
        {QStringLiteral("useCustomOutlookApplicationPath"), &HMProfile::m_useCustomOutlookApplicationPath},
        {QStringLiteral("outlookApplicationPathSetting"), &HMProfile::m_outlookApplicationPathSetting},
        {QStringLiteral("dateRangeCalendarDaysBack"), &HMProfile::m_dateRangeCalendarDaysBack},
        {QStringLiteral("shouldSyncAttendees"), &HMProfile::m_shouldSyncAttendees},
        {QStringLiteral("shouldSyncCompletedTasks"), &HMProfile::m_shouldSyncCompletedTasks},
        {QStringLiteral("shouldSyncOrganizerMeetings"), &HMProfile::m_shouldSyncOrganizerMeetings},
        {QStringLiteral("shouldSyncPhotos"), &HMProfile::m_shouldSyncPhotos},
        {QStringLiteral("graphFilesSyncMethodName"), &HMProfile::m_graphFilesSyncMethodName, Contacts, EmptyText::LeftOut},
    };
}

template <typename Profile, typename Visit>
void HMProfile::visitStoredField(Profile &profile, const StoredField &field, Visit &&visit)
{
    // The member variant is visited by its alternative's type; the Profile template lets the const
    // encoder and digest and the mutable decoder share this one path.
    std::visit(
        [&](auto member) {
            if constexpr (std::is_same_v<typename MemberOwner<decltype(member)>::Type, HMProfileConduitSettings>)
                visit(profile.m_conduits.at(static_cast<std::size_t>(field.conduit)).*member);
            else
                visit(profile.*member);
        },
        field.member);
}

void HMProfile::encodeWithCoder(platform::KeyedArchiver &coder) const
{
    // Written before the table's fields, so it is the first key in every file.
    coder.encodeObject(QVariant(kReferenceText), kReferenceKey);
    for (const StoredField &field : kStoredFields) {
        visitStoredField(*this, field, [&](const auto &value) {
            using Value = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, bool>)
                coder.encodeBool(value, field.key);
            else if constexpr (std::is_same_v<Value, qint64>)
                coder.encodeInt64(value, field.key);
            else if constexpr (std::is_same_v<Value, qint32>)
                coder.encodeInt32(value, field.key);
            else if constexpr (std::is_same_v<Value, QVariant>)
                coder.encodeObject(value, field.key);
            else if constexpr (std::is_same_v<Value, QString>) {
                // Skipping an empty LeftOut text is harmless on load: an absent key decodes to an
                // empty string.
                if (!value.isEmpty() || field.emptyText == EmptyText::Written)
                    coder.encodeObject(QVariant(value), field.key);
            } else
                coder.encodeObject(QVariant(value), field.key);
        });
    }
    // Encoding also sets the process-wide default reminder calendar, so saving a profile changes
    // that global.
    publishDefaultReminderCalendar();
}

void HMProfile::publishDefaultReminderCalendar() const
{
    GlobalVariables::setDefaultReminderCalendarId(m_taskCalendarIdentifierToWriteTo);
}

QByteArray HMProfile::storedFieldsDigest() const
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // A fixed stream version keeps the bytes, and so the digest, the same across Qt versions.
    stream.setVersion(QDataStream::Qt_6_0);
    // Every field is hashed, empty texts included, in table order; the reference entry is not, so
    // it never changes the digest.
    for (const StoredField &field : kStoredFields)
        visitStoredField(*this, field, [&](const auto &value) { stream << value; });
    // A value the stream cannot hold gives no digest, so the profile is always written.
    if (stream.status() != QDataStream::Ok)
        return {};
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

void HMProfile::initWithCoder(platform::KeyedUnarchiver &coder)
{
    *this = blankProfile();
    // Keys are read in table order; each decodeField either sets the member or fails the coder and
    // leaves it.
    for (const StoredField &field : kStoredFields) {
        visitStoredField(*this, field, [&](auto &value) { decodeField(coder, field.key, value); });
        // The first failure stops decoding: later fields stay blank, and the numbers, check box
        // and global calendar are not updated.
        if (coder.hasFailed())
            return;
    }
    // Unlike the setters, unknown names here reset numbers to defaults, so the decoded numbers
    // depend only on the decoded names.
    deriveNumbersFromNames();
    // A loaded profile takes its check-box state from the contacts and calendar flags alone; every
    // later change of a purge flag applies the full rule.
    const bool purgesContacts = conduitSettings(Contacts).purgeOnNextSync;
    const bool purgesCalendar = conduitSettings(Calendar).purgeOnNextSync;
    if (purgesContacts && purgesCalendar)
        m_purgeAppleRecordsCheckboxState = 1;
    else if (purgesContacts || purgesCalendar)
        m_purgeAppleRecordsCheckboxState = -1;
    else
        m_purgeAppleRecordsCheckboxState = 0;
    // Decoding a profile sets the same global default reminder calendar that encoding does.
    publishDefaultReminderCalendar();
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, bool &value)
{
    value = coder.decodeBool(key);
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, qint64 &value)
{
    value = coder.decodeInt64(key);
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, qint32 &value)
{
    value = coder.decodeInt32(key);
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, QString &value)
{
    decodeTyped(coder, key, value, "a text");
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, QDateTime &value)
{
    decodeTyped(coder, key, value, "a date");
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, QVariant &value)
{
    const QVariant decoded = coder.decodeObject(key);
    // Any numeric QVariant is accepted as it stands; an absent key stores an invalid QVariant.
    if (decoded.isValid() && !platform::isNumber(decoded))
        return coder.failWithError(wrongType(key, "a number"));
    value = decoded;
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, QStringList &value)
{
    // An absent key gives an invalid QVariant, whose toList is empty, so the list decodes as
    // empty.
    const std::optional<QVariant> decoded = decodedOfType(coder, key, QMetaType::QVariantList, "a list of texts");
    if (!decoded)
        return;
    QStringList texts;
    for (const QVariant &item : decoded->toList()) {
        // A single non-text item fails the whole list and leaves the member as it was.
        if (item.typeId() != QMetaType::QString)
            return coder.failWithError(wrongType(key, "a list of texts"));
        texts.append(item.toString());
    }
    value = texts;
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, QVariantList &value)
{
    decodeTyped(coder, key, value, "a list");
}

void HMProfile::decodeField(platform::KeyedUnarchiver &coder, const QString &key, QByteArray &value)
{
    decodeTyped(coder, key, value, "data");
}

void HMProfile::deriveNumbersFromNames()
{
    // Unknown direction and deletion names fall back to two-way, and unknown conflict names to
    // last-modified-wins.
    const auto direction = [](const QString &name) {
        return syncDirectionForName(name).value_or(HMSyncDirection::TwoWay);
    };
    const auto conflict = [](const QString &name) {
        return conflictSettingForName(name).value_or(HMConflictSetting::LastModifiedWins);
    };
    m_syncDeletions = direction(m_syncDeletionsName);
    m_conflictSetting = conflict(m_conflictSettingName);
    for (HMProfileConduitSettings &conduit : m_conduits) {
        conduit.syncDirection = direction(conduit.syncDirectionName);
        conduit.syncDeletions = direction(conduit.syncDeletionsName);
        conduit.conflictSetting = conflict(conduit.conflictSettingName);
    }
    // These three fall back to None through their lookups, whatever number the blank profile held.
    m_syncMethod = syncMethodForName(m_syncMethodName);
    m_contactManager = contactManagerForName(m_contactManagerName);
    m_deviceType = deviceTypeForName(m_deviceTypeName);
}
