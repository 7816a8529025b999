/*
 * Tests the helpers that read, write and rename fields of a record held as a QVariantMap. The
 * readers turn whatever a key holds into text or a flag, and a non-text read logs a warning, which
 * LogCapture collects. The writers store values as text in the record's format, except dates and
 * real booleans. The key-map tests swap a map of record keys to transport names and rename a
 * record through it, showing which fields survive and in what order. Each test builds its own
 * maps, so no state carries between them.
 */
#include "foundation/NSDictionary+HMExtras.h"
#include "foundation/NSMutableDictionary+HMExtras.h"

#include "LogCapture.h"
#include "QtPrinters.h"
#include "foundation/Lumberjack/DDLog.h"

#include <QDateTime>
#include <QVariantList>

#include <gtest/gtest.h>

namespace {

// The one key of every single-entry map in the boolForKey table, so each row differs only in its
// value.
const QString kKey = QStringLiteral("NOTE");

} // namespace

TEST(RecordReaders, StringForKeyReadsOnlyTextAndWarnsAboutOtherValues)
{
    // One text, one number and one date, so a single record reaches each branch of stringForKey.
    const QVariantMap record{{QStringLiteral("NOTE"), QStringLiteral("  kept as is ")},
                             {QStringLiteral("INTERVAL"), 5},
                             {QStringLiteral("NSDATESTARTDATE"), QDateTime::currentDateTimeUtc()}};
    // Created before any read, so every warning the reads below log lands in it.
    LogCapture log(LOG_LEVEL_VERBOSE);

    // The reader keeps surrounding spaces as stored; only setHMValueAsString trims.
    EXPECT_EQ(stringForKey(record, QStringLiteral("NOTE")), QStringLiteral("  kept as is "));
    EXPECT_EQ(stringForKey(record, QStringLiteral("MISSING")), QString());
    EXPECT_TRUE(log.lines().isEmpty()) << "text and missing keys log nothing";

    // A non-text value gives an empty string and one warning line naming the key.
    EXPECT_EQ(stringForKey(record, QStringLiteral("INTERVAL")), QString()) << "a number is never turned into text";
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral(
                               "WARNING: value for dictionary key 'INTERVAL' retrieval is not a string, returning ''")});
    // The date is the second non-text read, so the captured lines grow from one to two rather than
    // resetting.
    EXPECT_EQ(stringForKey(record, QStringLiteral("NSDATESTARTDATE")), QString());
    EXPECT_EQ(log.lines().size(), 2);
}

TEST(RecordReaders, BoolForKeyIsTrueOnlyForNonZeroNumbersAndTheTextOne)
{
    // One table case: a label for SCOPED_TRACE, the stored value and the flag boolForKey must
    // give.
    struct Row
    {
        const char *name;
        QVariant value;
        bool expected;
    };
    // Numbers count as true whenever they are non-zero, so 0.5 and -1 are true. Text counts only
    // when it is exactly "1": " 1", "01", "true" and "YES" are false. Dates and lists are false.
    const Row rows[] = {
        {"number two", QVariant(qint64(2)), true},
        {"number zero", QVariant(qint64(0)), false},
        {"boolean true", QVariant(true), true},
        {"fraction", QVariant(0.5), true},
        {"negative", QVariant(-1), true},
        {"text one", QVariant(QStringLiteral("1")), true},
        {"text zero", QVariant(QStringLiteral("0")), false},
        {"the word true", QVariant(QStringLiteral("true")), false},
        {"the word YES", QVariant(QStringLiteral("YES")), false},
        {"space before the digit", QVariant(QStringLiteral(" 1")), false},
        {"leading zero", QVariant(QStringLiteral("01")), false},
        {"empty text", QVariant(QString()), false},
        {"a date", QVariant(QDateTime::currentDateTimeUtc()), false},
        {"a list", QVariant(QVariantList{1}), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh one-entry map, so no row can affect another.
        EXPECT_EQ(boolForKey(QVariantMap{{kKey, row.value}}, kKey), row.expected);
    }
    EXPECT_FALSE(boolForKey(QVariantMap(), kKey)) << "a missing key";
}

TEST(RecordWriters, StoreValuesAsTheRecordFormatWantsThem)
{
    // GONE is seeded so that setHMValue can show it removes a key.
    QVariantMap record{{QStringLiteral("GONE"), QStringLiteral("x")}};

    // With no value, setHMValueAsString writes an empty string and keeps the key, unlike
    // setHMValue.
    setHMValueAsString(record, QVariant(), QStringLiteral("EMPTY"));
    ASSERT_TRUE(record.contains(QStringLiteral("EMPTY"))) << "no value keeps the key present";
    EXPECT_EQ(record.value(QStringLiteral("EMPTY")), QVariant(QStringLiteral("")));

    // Leading and trailing tab, space and newline go, and the space inside stays.
    setHMValueAsString(record, QStringLiteral(" \t two words\n"), QStringLiteral("TRIMMED"));
    EXPECT_EQ(record.value(QStringLiteral("TRIMMED")), QVariant(QStringLiteral("two words")));

    // Numbers become their decimal text and true becomes "1", the one text boolForKey reads as
    // true.
    setHMValueAsString(record, 12, QStringLiteral("INT"));
    setHMValueAsString(record, qint64(-7), QStringLiteral("LONG"));
    setHMValueAsString(record, true, QStringLiteral("FLAG"));
    setHMValueAsString(record, 2.5, QStringLiteral("FRACTION"));
    EXPECT_EQ(record.value(QStringLiteral("INT")), QVariant(QStringLiteral("12")));
    EXPECT_EQ(record.value(QStringLiteral("LONG")), QVariant(QStringLiteral("-7")));
    EXPECT_EQ(record.value(QStringLiteral("FLAG")), QVariant(QStringLiteral("1")));
    EXPECT_EQ(record.value(QStringLiteral("FRACTION")), QVariant(QStringLiteral("2.5")));

    // A fixed date keeps the equality check independent of when the test runs.
    const QDateTime date(QDate(2024, 1, 15), QTime(12, 0), Qt::UTC);
    setHMValueAsString(record, date, QStringLiteral("NSDATESTARTDATE"));
    EXPECT_EQ(record.value(QStringLiteral("NSDATESTARTDATE")), QVariant(date)) << "a date is stored unchanged";

    // setHMValue drops the key for no value and otherwise stores the value as given, without
    // trimming.
    setHMValue(record, QVariant(), QStringLiteral("GONE"));
    EXPECT_FALSE(record.contains(QStringLiteral("GONE"))) << "no value removes the key";
    setHMValue(record, QStringLiteral(" untouched "), QStringLiteral("RAW"));
    EXPECT_EQ(record.value(QStringLiteral("RAW")), QVariant(QStringLiteral(" untouched ")));

    // setBool keeps a real bool type rather than text, and boolForKey still reads it as true.
    setBool(record, true, QStringLiteral("TYPENUMBER"));
    EXPECT_EQ(record.value(QStringLiteral("TYPENUMBER")).typeId(), QMetaType::Bool);
    EXPECT_TRUE(boolForKey(record, QStringLiteral("TYPENUMBER")));
}

TEST(KeyMaps, SwapAndRenameAsTheTransportsUseThem)
{
    // Record key to transport field name.
    const QVariantMap keyMap{{QStringLiteral("NOTE"), QStringLiteral("notes")},
                             {QStringLiteral("SUBJECT"), QStringLiteral("title")}};
    const QVariantMap swapped = dictionaryWithKeyValuesSwapped(keyMap);
    EXPECT_EQ(swapped, (QVariantMap{{QStringLiteral("notes"), QStringLiteral("NOTE")},
                                    {QStringLiteral("title"), QStringLiteral("SUBJECT")}}));

    // Only keys the renaming names are kept, so B, absent from it, is dropped.
    const QVariantMap record{{QStringLiteral("A"), 1}, {QStringLiteral("B"), 2}};
    EXPECT_EQ(mutableDictionaryWithKeysRenamedUsingDictionary(record, {{QStringLiteral("A"), QStringLiteral("X")}}),
              (QVariantMap{{QStringLiteral("X"), 1}}));

    // A phone row renamed back to record keys: fields the map does not know are dropped.
    const QVariantMap row{{QStringLiteral("notes"), QStringLiteral("n")},
                          {QStringLiteral("title"), QStringLiteral("t")},
                          {QStringLiteral("unknown"), QStringLiteral("u")}};
    // The swapped map renames a transport row back to record keys.
    EXPECT_EQ(mutableDictionaryWithKeysRenamedUsingDictionary(row, swapped),
              (QVariantMap{{QStringLiteral("NOTE"), QStringLiteral("n")}, {QStringLiteral("SUBJECT"), QStringLiteral("t")}}));
}

TEST(KeyMaps, RenamingKeepsEveryKnownFieldInTheOrderOfItsNewName)
{
    const auto text = [](const char *latin1) { return QString::fromLatin1(latin1); };
    // The renaming names fields before, between and after the record's, one of them by a number
    // (no new name), and gives two fields the same new name: the later field's value stays.
    const QVariantMap renaming{{text("AAA"), text("zz")},    {text("COMPANY"), text("b")},
                               {text("FIRST"), text("a")},   {text("LAST"), text("a")},
                               {text("MIDDLE"), 7},          {text("NOTE"), text("c")},
                               {text("ZZZ"), text("first")}, {text("Zz"), text("y")}};
    // NICK is not in the renaming and MIDDLE maps to a number, so both are dropped. FIRST and LAST
    // both map to "a"; the map iterates keys sorted, so LAST comes after FIRST and "Lee"
    // overwrites "Ann". AAA and ZZZ add nothing, since the record lacks them. Keys match by case,
    // so Zz becomes "y" and is not confused with ZZZ.
    const QVariantMap record{{text("COMPANY"), text("Acme")}, {text("FIRST"), text("Ann")},
                             {text("LAST"), text("Lee")},     {text("MIDDLE"), text("M")},
                             {text("NICK"), text("An")},      {text("NOTE"), QVariantList{1, 2}},
                             {text("Zz"), true}};
    const QVariantMap renamed = mutableDictionaryWithKeysRenamedUsingDictionary(record, renaming);
    EXPECT_EQ(renamed, (QVariantMap{{text("a"), text("Lee")},
                                    {text("b"), text("Acme")},
                                    {text("c"), QVariantList{1, 2}},
                                    {text("y"), true}}));
    // The result is ordered by new name because QVariantMap keeps its keys sorted.
    EXPECT_EQ(renamed.keys(), (QStringList{text("a"), text("b"), text("c"), text("y")}));
    // With an empty record or an empty renaming, nothing is kept.
    EXPECT_TRUE(mutableDictionaryWithKeysRenamedUsingDictionary({}, renaming).isEmpty());
    EXPECT_TRUE(mutableDictionaryWithKeysRenamedUsingDictionary(record, {}).isEmpty());
}
