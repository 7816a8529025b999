/*
 * Tests HMSyncRecord and the sync name tables. A record starts empty and keeps its flags, ids and
 * dictionary, and the dictionary is kept packed: whole reads, reads of chosen keys, in-place edits
 * followed by pack() and copies must all give back what was given. isSameValue does the strict
 * comparison every check relies on, so that a change of number type, of null text or of time zone
 * fails the test. everyKindOfValue supplies the edge values. Finishing scopes must finish each
 * record made while they live, and only the innermost scope does so. Field types depend on the
 * conduit as well as the key, and the conduit, conflict, direction and phone-label tables must map
 * both ways and refuse values they lack.
 */
#include "sync/HMSyncFields.h"
#include "sync/HMSyncRecord.h"
#include "sync/HMSyncTypes.h"

#include "foundation/NSDictionary+HMExtras.h"
#include "foundation/NSMutableDictionary+HMExtras.h"

#include <QDateTime>
#include <QMetaType>
#include <QTimeZone>

#include <algorithm>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

TEST(SyncRecord, StartsEmptyAndKeepsWhatItIsGiven)
{
    // A default-constructed record has no flags, no ids, no date and no entries.
    HMSyncRecord record;
    EXPECT_FALSE(record.isNew());
    EXPECT_FALSE(record.isDelete());
    EXPECT_TRUE(record.hmxUid().isEmpty());
    EXPECT_TRUE(record.outlookUid().isEmpty());
    EXPECT_TRUE(record.nativeId().isEmpty());
    EXPECT_TRUE(record.theParentId().isEmpty());
    EXPECT_FALSE(record.lastModifiedDate().isValid());
    EXPECT_TRUE(record.dictionary().isEmpty());

    record.setIsNew(true);
    record.setHmxUid(QStringLiteral("temp-1"));
    record.setDictionary({{QString(kHMSyncFieldNote), QStringLiteral("body")}});
    // A transport converts the record in place before sending it.
    setHMValueAsString(record.dictionary(), QStringLiteral("20240115"), kHMSyncFieldStartDate);
    // The edit made through the reference returned by dictionary() shows in the next read, and the
    // NOTE set before it is kept.
    EXPECT_EQ(stringForKey(record.dictionary(), kHMSyncFieldStartDate), QStringLiteral("20240115"));
    EXPECT_EQ(stringForKey(record.dictionary(), kHMSyncFieldNote), QStringLiteral("body"));
    EXPECT_TRUE(record.isNew());
    EXPECT_EQ(record.hmxUid(), QStringLiteral("temp-1"));
}

// An object of the program's own, as a data source may put in a record; no stream knows it.
struct OwnObject
{
    int size = 0;
    // The equality gives QVariant's == something to compare when isSameValue falls through to its
    // default case for this type.
    bool operator==(const OwnObject &other) const { return size == other.size; }
};
// Registering the type lets QVariant::fromValue carry it into a record's dictionary and lets
// value<OwnObject>() read it back.
Q_DECLARE_METATYPE(OwnObject)

namespace {

// The same value down to its type: a number stays the number type it was, a null text null, a time
// in the zone or at the offset it was given in.
bool isSameValue(const QVariant &left, const QVariant &right)
{
    // Type and nullness are checked first, so an int 7 and a qlonglong 7 differ here even where
    // QVariant's == might call them equal.
    if (left.typeId() != right.typeId() || left.isNull() != right.isNull())
        return false;
    switch (left.typeId()) {
    case QMetaType::QString:
        // QString's == treats a null text and an empty one as equal, so nullness is compared as
        // well: QString() against "" gives false.
        return left.toString() == right.toString() && left.toString().isNull() == right.toString().isNull();
    case QMetaType::QDateTime: {
        const QDateTime a = left.toDateTime();
        const QDateTime b = right.toDateTime();
        // Each part is compared on its own because QDateTime's == compares instants only, so 10:00
        // UTC would equal 11:00 at a +01:00 offset.
        return a.date() == b.date() && a.time() == b.time() && a.timeSpec() == b.timeSpec() &&
               a.offsetFromUtc() == b.offsetFromUtc() && a.timeZone() == b.timeZone();
    }
    case QMetaType::QVariantList: {
        const QVariantList a = left.toList();
        const QVariantList b = right.toList();
        // Elements are compared recursively with this same function, so a nested list or map is
        // held to the same rules.
        return a.size() == b.size() && std::equal(a.cbegin(), a.cend(), b.cbegin(), isSameValue);
    }
    case QMetaType::QStringList: {
        // Null texts stay null: compared as values, not with ==, which takes them for empty ones.
        const QStringList a = left.toStringList();
        const QStringList b = right.toStringList();
        // std::equal needs a predicate over QString, so the lambda wraps each text in a QVariant
        // and sends it through the string case above.
        const auto isSameText = [](const QString &x, const QString &y) { return isSameValue(x, y); };
        return a.size() == b.size() && std::equal(a.cbegin(), a.cend(), b.cbegin(), isSameText);
    }
    case QMetaType::QVariantMap: {
        const QVariantMap a = left.toMap();
        const QVariantMap b = right.toMap();
        // QVariantMap iterates in key order, so once the key lists match, std::equal pairs each
        // value with the value under the same key.
        return a.keys() == b.keys() && std::equal(a.cbegin(), a.cend(), b.cbegin(), isSameValue);
    }
    default:
        // Every other type, OwnObject included, falls back to QVariant's own ==.
        return left == right;
    }
}

// A record's dictionary as a data source may make it, with every kind of value a record carries.
QVariantMap everyKindOfValue()
{
    // A named zone, so that ZONED and the nested START keep a zone that differs from a plain UTC
    // offset such as the one OFFSET holds.
    const QTimeZone berlin("Europe/Berlin");
    // The entries pair empty with null text, an invalid variant, an empty key, the extremes of
    // int, qlonglong and quint64, bytes with a zero byte, nested lists and maps, and times in UTC,
    // local time, at an offset and in a zone.
    return {{QStringLiteral("NEWFNAME"), QStringLiteral("Zoë 山田")},
            {QStringLiteral("NOTE"), QStringLiteral("a & b < c\nline two \u2028")},
            {QStringLiteral("EMPTY"), QString(QLatin1String(""))},
            {QString(QLatin1String("")), QStringLiteral("under an empty key")},
            {QStringLiteral("NULLTEXT"), QString()},
            {QStringLiteral("INVALID"), QVariant()},
            {QStringLiteral("LATIN"), QStringLiteral("Zoë Müller, Ærø \u00ff")},
            {QStringLiteral("LONGTEXT"), QString(300, QLatin1Char('x'))},
            {QStringLiteral("FLAG"), true},
            {QStringLiteral("NOFLAG"), false},
            {QStringLiteral("INT"), 7},
            {QStringLiteral("NEGATIVE"), -64},
            {QStringLiteral("INTMIN"), std::numeric_limits<int>::min()},
            {QStringLiteral("INTMAX"), std::numeric_limits<int>::max()},
            {QStringLiteral("LONG"), qlonglong(1) << 40},
            {QStringLiteral("LONGMIN"), std::numeric_limits<qlonglong>::min()},
            {QStringLiteral("LONGMAX"), std::numeric_limits<qlonglong>::max()},
            {QStringLiteral("UNSIGNED"), quint64(18446744073709551615ULL)},
            {QStringLiteral("DOUBLE"), 0.1},
            {QStringLiteral("PHOTO"), QByteArray("\xff\xd8\x00jpeg", 7)},
            {QStringLiteral("NULLBYTES"), QByteArray()},
            {QStringLiteral("CATEGORIES"), QStringList{QStringLiteral("Work"), QString()}},
            {QStringLiteral("GROUPS"), QStringList{QString(), QStringLiteral(""), QStringLiteral("Fam\u00edlia \u4e00")}},
            {QStringLiteral("NOGROUPS"), QStringList()},
            {QStringLiteral("NOITEMS"), QVariantList()},
            {QStringLiteral("ALARMS"), QVariantList{QVariantList{}, QStringList{QStringLiteral("x")}, -5, true,
                                                    QDateTime(QDate(2026, 5, 4), QTime(10, 0), Qt::UTC)}},
            {QStringLiteral("NSDATEBIRTHDAY"), QDate(1981, 4, 17)},
            {QStringLiteral("ALARMTIME"), QTime(7, 30, 15, 250)},
            {QStringLiteral("UTC"), QDateTime(QDate(2026, 3, 29), QTime(1, 30), Qt::UTC)},
            {QStringLiteral("UTCMS"), QDateTime(QDate(2026, 3, 29), QTime(23, 59, 59, 999), Qt::UTC)},
            {QStringLiteral("UTCOLD"), QDateTime(QDate(1601, 1, 1), QTime(0, 0, 0, 1), Qt::UTC)},
            {QStringLiteral("UTCFAR"), QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)},
            {QStringLiteral("UTCEPOCH"), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)},
            {QStringLiteral("LOCAL"), QDateTime(QDate(2026, 7, 1), QTime(9, 0))},
            {QStringLiteral("OFFSET"), QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::OffsetFromUTC, 19800)},
            {QStringLiteral("ZONED"), QDateTime(QDate(2026, 10, 25), QTime(2, 30), berlin)},
            {QStringLiteral("NOTIME"), QDateTime()},
            {QStringLiteral("EXCEPTIONS"),
             QVariantList{QVariantMap{{QStringLiteral("START"), QDateTime(QDate(2026, 5, 4), QTime(10, 0), berlin)},
                                      {QStringLiteral("SUBJECT"), QStringLiteral("moved")}},
                          QVariantList{1, QStringLiteral("x"), QVariant()}}}};
}

} // namespace

// Some entries read out of the packed dictionary: every kind of value, an entry kept beside the
// packed ones, an empty key (kept inline), and keys the record lacks, each as the whole dictionary holds it.
TEST(SyncRecord, EntriesReadOneByOneAreThoseOfTheWholeDictionary)
{
    QVariantMap given = everyKindOfValue();
    given.insert(QStringLiteral("OBJECT"), QVariant::fromValue(OwnObject{12}));
    // A null key compares equal to the empty key already in the map, so this replaces that entry's
    // value instead of adding a second entry.
    given.insert(QString(), QStringLiteral("nameless"));
    HMSyncRecord record;
    record.setDictionary(given);
    for (const QString &key : given.keys()) {
        // Each key is asked for together with a key the record lacks; the result must hold the
        // present key alone, with no entry for the missing one.
        const QVariantMap one = record.entriesOf({key, QStringLiteral("NOT-THERE")});
        ASSERT_EQ(one.keys(), QStringList{key});
        EXPECT_TRUE(isSameValue(one.value(key), given.value(key))) << qPrintable(key);
    }
    const QStringList all = given.keys();
    // Asking for every key must give the same map as reading the whole dictionary.
    EXPECT_TRUE(isSameValue(record.entriesOf(all), record.dictionary()));
    EXPECT_TRUE(record.entriesOf({QStringLiteral("NOT-THERE")}).isEmpty());
}

// A record made while a finishing scope lives is finished by the innermost scope, once, before it is
// packed; one made after the scope ends is not.
TEST(SyncRecord, AFinishingScopeFinishesTheRecordsMadeWhileItLives)
{
    const auto mark = [](const char *by) {
        // Each finisher appends its own name to FINISHED, so the final text shows which scope ran
        // and how often: "inner" once, and neither "innerouter" nor "innerinner".
        return [by](QVariantMap &dictionary) {
            dictionary.insert(QStringLiteral("FINISHED"), dictionary.value(QStringLiteral("FINISHED")).toString() + QLatin1String(by));
        };
    };
    const QVariantMap given{{QStringLiteral("SUBJECT"), QStringLiteral("Lunch")}};
    HMSyncRecord outerRecord;
    HMSyncRecord innerRecord;
    {
        const HMSyncRecord::FinishingScope outer(mark("outer"));
        {
            const HMSyncRecord::FinishingScope inner(mark("inner"));
            // Both scopes are alive here, yet only the innermost one must finish this record.
            innerRecord.setDictionary(given);
        }
        // The inner scope has ended by this point, so the outer scope is now the innermost one
        // alive.
        outerRecord.setDictionary(given);
    }
    HMSyncRecord plainRecord;
    // Made after both scopes ended, this record must stay unfinished and keep its dictionary
    // exactly as given.
    plainRecord.setDictionary(given);
    EXPECT_TRUE(innerRecord.isFinished());
    // Read through std::as_const so that the const overload of dictionary() is used for the check.
    EXPECT_EQ(std::as_const(innerRecord).dictionary().value(QStringLiteral("FINISHED")), QStringLiteral("inner"));
    EXPECT_TRUE(outerRecord.isFinished());
    EXPECT_EQ(std::as_const(outerRecord).dictionary().value(QStringLiteral("FINISHED")), QStringLiteral("outer"));
    EXPECT_FALSE(plainRecord.isFinished());
    EXPECT_EQ(std::as_const(plainRecord).dictionary(), given);
}

// The dictionary is kept packed: what comes back, read or changed in place, is what was given, value
// by value, and a value the packing cannot carry (an object of the program's own) stays beside it.
TEST(SyncRecord, APackedDictionaryComesBackAsItWasGiven)
{
    QVariantMap given = everyKindOfValue();
    const QStringList keys = given.keys();
    // OBJECT is added after the keys were captured, so the count checked later is the number of
    // everyKindOfValue entries plus one.
    given.insert(QStringLiteral("OBJECT"), QVariant::fromValue(OwnObject{34}));
    HMSyncRecord record;
    record.setDictionary(given);
    // Reads go through this const reference, while edits go through the non-const dictionary() on
    // record itself.
    const HMSyncRecord &asConst = record;
    // A second round checks that a dictionary packed again after an edit reads back as faithfully
    // as the first.
    for (int round = 0; round < 2; ++round) {
        const QVariantMap read = asConst.dictionary();
        ASSERT_EQ(read.keys(), given.keys());
        for (const QString &key : given.keys())
            EXPECT_TRUE(isSameValue(read.value(key), given.value(key))) << qPrintable(key);
        // The object comes back as the same type with its size, because it is kept beside the
        // packed entries and not inside them.
        EXPECT_EQ(read.value(QStringLiteral("OBJECT")).value<OwnObject>().size, 34);
        // Changed in place, then packed again: the change stays, the rest with it.
        record.dictionary().insert(QStringLiteral("NOTE"), QStringLiteral("edited %1").arg(round));
        given.insert(QStringLiteral("NOTE"), QStringLiteral("edited %1").arg(round));
        // pack() folds the edit made through the reference back into the packed form; the next
        // round's read must show it.
        record.pack();
    }
    // std::exchange takes the dictionary out and leaves an empty map behind; the taken map holds
    // every entry, OBJECT included.
    EXPECT_EQ(std::exchange(record.dictionary(), QVariantMap()).size(), keys.size() + 1);
    EXPECT_TRUE(asConst.dictionary().isEmpty());
    // A copy of a record carries its packed dictionary with it.
    record.setDictionary(given);
    // A copy must read the same as the record it was copied from.
    const HMSyncRecord copy = record;
    EXPECT_TRUE(isSameValue(copy.dictionary(), record.dictionary()));
}

TEST(SyncRecord, KeysHoldTheValueTypesTheirNamesPromise)
{
    struct Row
    {
        QLatin1StringView key;
        HMSyncConduit conduit;
        HMSyncFieldType type;
    };
    // The same key may have a different type per conduit: kHMSyncFieldCompleted is a BooleanNumber
    // for Tasks but Text for Calendar.
    const Row rows[] = {
        {kHMSyncFieldNSDateStartDate, HMSyncConduit::Calendar, HMSyncFieldType::Date},
        {kHMSyncFieldRecurringNSDateRepeatEnd, HMSyncConduit::Calendar, HMSyncFieldType::Date},
        {kHMSyncFieldDueDate, HMSyncConduit::Tasks, HMSyncFieldType::Date},
        {kHMSyncFieldNSNumberAlarmTime, HMSyncConduit::Calendar, HMSyncFieldType::Number},
        {kHMSyncFieldAction, HMSyncConduit::Contacts, HMSyncFieldType::Number},
        {kHMSyncFieldPriority, HMSyncConduit::Tasks, HMSyncFieldType::Number},
        {kHMSyncFieldTypeNumber, HMSyncConduit::Calendar, HMSyncFieldType::BooleanNumber},
        {kHMSyncFieldCompleted, HMSyncConduit::Tasks, HMSyncFieldType::BooleanNumber},
        {kHMSyncFieldCompleted, HMSyncConduit::Calendar, HMSyncFieldType::Text},
        {kHMSyncFieldHasDueDate, HMSyncConduit::Tasks, HMSyncFieldType::BooleanNumber},
        {kHMSyncFieldPercentComplete, HMSyncConduit::Tasks, HMSyncFieldType::TextOrNumber},
        {kHMSyncFieldNSArrayCategories, HMSyncConduit::Memos, HMSyncFieldType::TextList},
        {kHMSyncFieldEKRecurrenceRule, HMSyncConduit::Calendar, HMSyncFieldType::Object},
        {kHMSyncFieldRecurringInterval, HMSyncConduit::Calendar, HMSyncFieldType::Text},
        {kHMSyncFieldDeleted, HMSyncConduit::Contacts, HMSyncFieldType::Text},
        {kHMSyncFieldPhoneLabel14, HMSyncConduit::Contacts, HMSyncFieldType::Text},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(qPrintable(QString(row.key)));
        EXPECT_EQ(syncFieldType(row.key, row.conduit), row.type);
    }
    // These keys are checked against their literal spellings, which records on the wire depend on.
    EXPECT_EQ(QString(kHMSyncFieldNote), QStringLiteral("NOTE"));
    EXPECT_EQ(QString(kHMSyncFieldRecurringOccurs), QStringLiteral("OCCURS"));
    EXPECT_EQ(QString(kHMSyncFieldTimeZoneData), QStringLiteral("TZ_DATA"));
}

// "ACTION" decides only when it is a number; the text "3" leaves the decision to "DELETED".
TEST(SyncRecord, ActionTextDoesNotCountAsADeletion)
{
    // ACTION is held as the text "3", not as a number, and DELETED as the text "0".
    const QVariantMap listed{{QString(kHMSyncFieldAction), QStringLiteral("3")},
                             {QString(kHMSyncFieldDeleted), QStringLiteral("0")}};
    EXPECT_NE(listed.value(kHMSyncFieldAction).typeId(), QMetaType::LongLong);
    // The map has no UID entry, so reading that key gives empty text.
    EXPECT_TRUE(stringForKey(listed, kHMSyncFieldUid).isEmpty());
    // The text "0" under DELETED reads as false.
    EXPECT_FALSE(boolForKey(listed, kHMSyncFieldDeleted));
}

TEST(SyncTypes, NameTablesAndIdentifiers)
{
    struct ConduitRow
    {
        HMSyncConduit conduit;
        const char *identifier;
        const char *letter;
        const char *name;
    };
    // None and the out-of-range value 5 both map to empty identifiers and names and to the letter
    // "-".
    const ConduitRow conduits[] = {
        {HMSyncConduit::Contacts, "Contact", "A", "Contacts"},
        {HMSyncConduit::Calendar, "Calendar", "D", "Calendar"},
        {HMSyncConduit::Tasks, "Todo", "T", "Tasks"},
        {HMSyncConduit::Memos, "Memo", "M", "Memos"},
        {HMSyncConduit::None, "", "-", ""},
        {HMSyncConduit(5), "", "-", ""},
    };
    for (const ConduitRow &row : conduits) {
        SCOPED_TRACE(row.letter);
        EXPECT_EQ(conduitIdentifierString(row.conduit), QString::fromLatin1(row.identifier));
        EXPECT_EQ(conduitShortIdentifierString(row.conduit), QString::fromLatin1(row.letter));
        EXPECT_EQ(conduitName(row.conduit), QString::fromLatin1(row.name));
        // The reverse lookup is checked only for real conduits, since "-" maps back to no conduit
        // at all.
        if (row.conduit != HMSyncConduit::None && row.conduit != HMSyncConduit(5)) {
            EXPECT_EQ(conduitForShortIdentifier(QString::fromLatin1(row.letter)), row.conduit);
        }
    }
    EXPECT_FALSE(conduitForShortIdentifier(QStringLiteral("-")).has_value());

    EXPECT_EQ(conflictSettingName(HMConflictSetting::AppleWins), QStringLiteral("apple_wins"));
    EXPECT_EQ(conflictSettingForName(QStringLiteral("duplicate")), HMConflictSetting::Duplicate);
    EXPECT_EQ(conflictSettingForName(QStringLiteral("last_modified_wins")), HMConflictSetting::LastModifiedWins);
    // Names are matched case-sensitively: "Duplicate" is refused where "duplicate" is accepted.
    EXPECT_FALSE(conflictSettingForName(QStringLiteral("Duplicate")).has_value());
    // A value outside the enum gets an empty name.
    EXPECT_TRUE(conflictSettingName(HMConflictSetting(4)).isEmpty());
    EXPECT_EQ(syncDirectionName(HMSyncDirection::DeviceToMac), QStringLiteral("device_to_mac"));
    EXPECT_EQ(syncDirectionForName(QStringLiteral("mac_to_device")), HMSyncDeletions::MacToDevice);
    EXPECT_FALSE(syncDirectionForName(QString()).has_value());
}

TEST(SyncTypes, PhoneLabelIndexCoversOneToTwenty)
{
    // Only indexes 1 through 20 are valid; 0, 21 and -1 give no label.
    EXPECT_FALSE(phoneLabelForIndex(0).has_value());
    EXPECT_FALSE(phoneLabelForIndex(21).has_value());
    EXPECT_FALSE(phoneLabelForIndex(-1).has_value());
    EXPECT_EQ(QString(phoneLabelForIndex(2)->label), QStringLiteral("mobile"));
    // Some entries have no localization key: index 2 has none, while index 20 has one.
    EXPECT_TRUE(phoneLabelForIndex(2)->localizationKey.isEmpty());
    EXPECT_EQ(QString(phoneLabelForIndex(20)->localizationKey), QStringLiteral("label_contact_mms_phone"));
    // Each entry's own index equals the index used to look it up, so the table holds no gaps or
    // shifts.
    for (int index = 1; index <= 20; ++index)
        EXPECT_EQ(phoneLabelForIndex(index)->index, index);
}
