/*
 * Maps the sync enumerations to and from the names used in files and windows, and gives each
 * record key its value type. Conduit names come from one four-row table that is searched linearly,
 * either by conduit or by letter. Conflict settings and directions use tables indexed by their
 * enumeration's number, through the header's nameInTable and valueInTable. Phone labels are a
 * twenty-entry table indexed from 1. Every function is pure and reads only constant tables.
 */
#include "sync/HMSyncTypes.h"

#include "sync/HMSyncFields.h"

#include <array>

namespace {

// One conduit's three names side by side, so each look-up scans a single table.
struct ConduitNames
{
    HMSyncConduit conduit;
    QLatin1StringView identifier;
    QLatin1StringView shortIdentifier;
    QLatin1StringView name;
};

// One row per conduit; None has no row, and that is how the getters tell it apart from the four.
constexpr std::array<ConduitNames, 4> kConduitNames{{
    {HMSyncConduit::Contacts, QLatin1StringView("Contact"), QLatin1StringView("A"), QLatin1StringView("Contacts")},
    {HMSyncConduit::Calendar, QLatin1StringView("Calendar"), QLatin1StringView("D"), QLatin1StringView("Calendar")},
    {HMSyncConduit::Tasks, QLatin1StringView("Todo"), QLatin1StringView("T"), QLatin1StringView("Tasks")},
    {HMSyncConduit::Memos, QLatin1StringView("Memo"), QLatin1StringView("M"), QLatin1StringView("Memos")},
}};

// A name's position is its HMConflictSetting number, so the order must follow the enumeration:
// index 2 is "device_wins" because DeviceWins is 2. Reordering changes which names are written and
// read.
constexpr std::array<QLatin1StringView, 4> kConflictSettingNames{
    QLatin1StringView("last_modified_wins"), QLatin1StringView("apple_wins"), QLatin1StringView("device_wins"),
    QLatin1StringView("duplicate")};

// Indexed by HMSyncDirection number, as above: "mac_to_device" sits at 1 because MacToDevice is 1.
constexpr std::array<QLatin1StringView, 3> kSyncDirectionNames{
    QLatin1StringView("two_way"), QLatin1StringView("mac_to_device"), QLatin1StringView("device_to_mac")};

// phoneLabelForIndex picks an entry by position, not by its index field, so entry n-1 must carry
// index n.
constexpr std::array<HMPhoneLabel, 20> kPhoneLabels{{
    {1, QLatin1StringView("home"), QLatin1StringView()},
    {2, QLatin1StringView("mobile"), QLatin1StringView()},
    {3, QLatin1StringView("work"), QLatin1StringView()},
    {4, QLatin1StringView("work fax"), QLatin1StringView()},
    {5, QLatin1StringView("home fax"), QLatin1StringView()},
    {6, QLatin1StringView("pager"), QLatin1StringView()},
    {7, QLatin1StringView("other"), QLatin1StringView()},
    {8, QLatin1StringView("callback"), QLatin1StringView("label_contact_callback_phone")},
    {9, QLatin1StringView("car"), QLatin1StringView("label_contact_car_phone")},
    {10, QLatin1StringView("main"), QLatin1StringView()},
    {11, QLatin1StringView("ISDN"), QLatin1StringView("label_contact_isdn_phone")},
    {12, QLatin1StringView("company"), QLatin1StringView("label_contact_company_phone")},
    {13, QLatin1StringView("other fax"), QLatin1StringView("label_contact_other_fax")},
    {14, QLatin1StringView("radio"), QLatin1StringView("label_contact_radio_phone")},
    {15, QLatin1StringView("telex"), QLatin1StringView("label_contact_telex_phone")},
    {16, QLatin1StringView("TTY/TDD"), QLatin1StringView("label_contact_ttytdd_phone")},
    {17, QLatin1StringView("work mobile"), QLatin1StringView("label_contact_work_mobile_phone")},
    {18, QLatin1StringView("work pager"), QLatin1StringView("label_contact_work_pager")},
    {19, QLatin1StringView("assistant"), QLatin1StringView("label_contact_assistant_phone")},
    {20, QLatin1StringView("MMS"), QLatin1StringView("label_contact_mms_phone")},
}};

// Linear search; returns nullptr for None or for any number without a row, such as
// HMSyncConduit(7).
const ConduitNames *namesOf(HMSyncConduit conduit)
{
    for (const ConduitNames &names : kConduitNames) {
        if (names.conduit == conduit)
            return &names;
    }
    return nullptr;
}

} // namespace

QString conduitIdentifierString(HMSyncConduit conduit)
{
    const ConduitNames *names = namesOf(conduit);
    return names != nullptr ? QString(names->identifier) : QString();
}

QString conduitShortIdentifierString(HMSyncConduit conduit)
{
    const ConduitNames *names = namesOf(conduit);
    // Gives "-" rather than an empty string when no row matches, for example for None.
    return names != nullptr ? QString(names->shortIdentifier) : QStringLiteral("-");
}

// Exact, case-sensitive comparison with each one-letter identifier, so "a", "AB" and "" all give
// none.
std::optional<HMSyncConduit> conduitForShortIdentifier(const QString &letter)
{
    for (const ConduitNames &names : kConduitNames) {
        if (letter == names.shortIdentifier)
            return names.conduit;
    }
    return std::nullopt;
}

QString conduitName(HMSyncConduit conduit)
{
    const ConduitNames *names = namesOf(conduit);
    return names != nullptr ? QString(names->name) : QString();
}

QString conflictSettingName(HMConflictSetting setting)
{
    return nameInTable(kConflictSettingNames, setting);
}

std::optional<HMConflictSetting> conflictSettingForName(const QString &name)
{
    return valueInTable<HMConflictSetting>(kConflictSettingNames, name);
}

QString syncDirectionName(HMSyncDirection direction)
{
    return nameInTable(kSyncDirectionNames, direction);
}

std::optional<HMSyncDirection> syncDirectionForName(const QString &name)
{
    return valueInTable<HMSyncDirection>(kSyncDirectionNames, name);
}

// The checks run in order and the first match wins. For example, a key starting "NSDATE" is a Date
// in every conduit. The completed key is Text outside Tasks and BooleanNumber in Tasks. Prefix
// tests are case-sensitive.
HMSyncFieldType syncFieldType(const QString &key, HMSyncConduit conduit)
{
    if (key == kHMSyncFieldEKRecurrenceRule)
        return HMSyncFieldType::Object;
    if (key.startsWith(QLatin1String("NSDATE")) || key == kHMSyncFieldDueDate)
        return HMSyncFieldType::Date;
    if (key.startsWith(QLatin1String("NSNUMBER")) || key == kHMSyncFieldAction || key == kHMSyncFieldPriority
        || key == kHMSyncFieldMaxPriority)
        return HMSyncFieldType::Number;
    if (key.startsWith(QLatin1String("NSARRAY")))
        return HMSyncFieldType::TextList;
    if (key == kHMSyncFieldTypeNumber || key == kHMSyncFieldHasDueDate)
        return HMSyncFieldType::BooleanNumber;
    // Events carry "COMPLETED" as the text "0"; the task stores write a flag.
    if (conduit == HMSyncConduit::Tasks && key == kHMSyncFieldCompleted)
        return HMSyncFieldType::BooleanNumber;
    // Outside Tasks this key falls through to Text.
    if (conduit == HMSyncConduit::Tasks && key == kHMSyncFieldPercentComplete)
        return HMSyncFieldType::TextOrNumber;
    return HMSyncFieldType::Text;
}

std::optional<HMPhoneLabel> phoneLabelForIndex(qint64 index)
{
    // The range check keeps index - 1 within 0 to 19: 1 gives "home", while 0, negatives and 21
    // give none.
    if (index < 1 || index > static_cast<qint64>(kPhoneLabels.size()))
        return std::nullopt;
    return kPhoneLabels[static_cast<std::size_t>(index - 1)];
}

bool sendsMacRecords(quint64 direction)
{
    // Takes the raw stored number, so unknown values need no conversion: 0 (two-way) and 1 (Mac to
    // device) give true, while 2 and any other number give false.
    return direction == quint64(HMSyncDirection::TwoWay) || direction == quint64(HMSyncDirection::MacToDevice);
}
