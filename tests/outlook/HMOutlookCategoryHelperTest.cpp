// Outlook categories against the simulated Outlook: colour texts both ways, creation of missing
// categories with their palette colours, and names that try to leave their string literal.
#include "outlook/HMOutlookCategoryHelper.h"

#include "OutlookPeerProcess.h"
#include "outlook/HMAppleScriptText.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// Stores the sync method under the SyncMethodSetting key of the standard user defaults. The tests
// below expect colour byte order to follow this value, and an empty name resets it.
void setMethod(const char *method)
{
    platform::UserDefaults::standardUserDefaults().setObject(QString::fromLatin1(method), QStringLiteral("SyncMethodSetting"));
}

// Builds one peer category record with its colour as three 16-bit components. So 65535, 32896, 0
// is the Work colour that reads back as FF8000 or 0080FF, depending on the sync method.
QJsonObject category(int id, const char *name, int r, int g, int b)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("name"), QLatin1String(name)}, {QStringLiteral("color"), QJsonArray{r, g, b}}};
}

class CategoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp stops the test before its body runs, so no test body runs
        // against a peer that never became ready.
        ASSERT_TRUE(m_peer.isReady());
        testsupport::pointHomeAt(m_peer.home());
        // Seeds exactly two categories, ids 50 and 51. Tests count later creations from this base
        // of two, so new categories land at positions 2 and 3.
        m_peer.seed(QJsonObject{{QStringLiteral("categories"), QJsonArray{category(50, "Work", 65535, 32896, 0),
                                                                         category(51, "Blue", 0, 0, 65535)}}});
    }
    // Clears the sync method so the next test starts from the empty setting, not from whatever
    // this one chose.
    void TearDown() override { setMethod(""); }
    // Reads the peer's current category list, so a test can see what the helper really created
    // there.
    QJsonArray peerCategories() const { return m_peer.dump().value(QStringLiteral("categories")).toArray(); }

    OutlookPeerProcess m_peer;
};

TEST(CategoryColours, TextsBothWays)
{
    // An index of -1 with a colour uses that colour, read in blue, green, red order: 0000FF puts
    // FF in the first slot, giving 65535 red.
    EXPECT_EQ(HMOutlookCategoryHelper::RGBStringForCategoryIndex(QStringLiteral("-1:0000FF")), QStringLiteral("{65535, 0, 0}"));
    EXPECT_EQ(HMOutlookCategoryHelper::RGBStringForCategoryIndex(QStringLiteral("24")), QStringLiteral("{37779, 17219, 27756}"));
    EXPECT_EQ(HMOutlookCategoryHelper::RGBStringForCategoryIndex(QStringLiteral("25")), QStringLiteral("{60652, 37779, 38550}"));
    EXPECT_EQ(HMOutlookCategoryHelper::RGBStringForCategoryIndex(QStringLiteral("27")), QStringLiteral("{65535, 56026, 32125}"));
    // A colour part that is not six hex digits, and a negative index other than -1, both give a
    // null string rather than a fallback colour.
    EXPECT_TRUE(HMOutlookCategoryHelper::RGBStringForCategoryIndex(QStringLiteral("-1:00F")).isNull());
    EXPECT_TRUE(HMOutlookCategoryHelper::RGBStringForCategoryIndex(QStringLiteral("-3")).isNull());
    // A non-numeric index yields the same triple as 25, so bad input still produces a colour.
    EXPECT_EQ(HMOutlookCategoryHelper::RGBStringForCategoryIndex(QStringLiteral("x")), QStringLiteral("{60652, 37779, 38550}"));
    // Each 16-bit component becomes two hex digits: 65535 gives FF, 32896 gives 80 and 0 gives 00.
    // A null input gives 000000.
    EXPECT_EQ(HMOutlookCategoryHelper::hexStringForCategoryColorDecimalString(QStringLiteral("65535, 32896, 0")), QStringLiteral("FF8000"));
    EXPECT_EQ(HMOutlookCategoryHelper::hexStringForCategoryColorDecimalString(QString()), QStringLiteral("000000"));
    // Swaps the first and last byte pairs and keeps the middle one.
    EXPECT_EQ(HMOutlookCategoryHelper::bgrStringFromRgbString(QStringLiteral("AABBCC")), QStringLiteral("CCBBAA"));
    // The colour helper's variant does not pad each byte to two digits: 2560 comes out as A, so
    // the three parts make four characters.
    EXPECT_EQ(HMOutlookCategoryColorHelper::hexStringForCategoryColorDecimalString(QStringLiteral("2560, 65535, 0")), QStringLiteral("AFF0"));
    EXPECT_FALSE(HMOutlookCategoryColorHelper::getColorForIndex(3));
    // The first backslash is doubled and the first quote gains a backslash. The backslash pair
    // before the second quote, and the backslash before the newline, come out shortened as the
    // expected text pins.
    EXPECT_EQ(escapedString(QStringLiteral("a\\b\"c\\\\\"d\\\ne")), QStringLiteral("a\\\\b\\\"c\\\"d\ne"));
}

TEST(CategoryColours, ColorIndexReadsAsColourValues)
{
    // Wraps the static call so each case below reads as one short line.
    const auto values = [](const QVariantMap &record) {
        return HMOutlookCategoryHelper::colorValuesFromColorIndex(record);
    };
    const QString index = QStringLiteral("COLORINDEX");
    const QString colors = QStringLiteral("CATEGORYCOLOR");
    // A missing key, a non-string value and a list of only empty parts all give a null string.
    EXPECT_TRUE(values({}).isNull());
    EXPECT_TRUE(values({{index, 3}}).isNull());
    EXPECT_TRUE(values({{index, QStringLiteral(",,")}}).isNull());
    // Indexes are joined with tabs. A -1 index takes the colour at the same position and is
    // written as -1:colour, while 7 stays bare because its paired colour x is not used.
    EXPECT_EQ(values({{index, QStringLiteral("3,7")}}), QStringLiteral("3\t7"));
    EXPECT_EQ(values({{index, QStringLiteral("-1,7")}, {colors, QStringLiteral("0000FF,x")}}),
              QStringLiteral("-1:0000FF\t7"));
    // Colours that do not pair one to one with the indexes are not used.
    EXPECT_EQ(values({{index, QStringLiteral("-1,7")}, {colors, QStringLiteral("0000FF")}}), QStringLiteral("-1\t7"));
}

TEST_F(CategoryTest, ColourByteOrderFollowsSyncMethod)
{
    // wifi keeps red, green, blue order; quillnest gives blue, green, red, so the same Work colour
    // reads as 0080FF.
    setMethod("wifi");
    EXPECT_EQ(HMOutlookCategoryHelper().categoryColorHexStringForCategoryName(QStringLiteral("Work")), QStringLiteral("FF8000"));
    setMethod("quillnest");
    HMOutlookCategoryHelper cloud;
    EXPECT_EQ(cloud.categoryColorHexStringForCategoryName(QStringLiteral("Work")), QStringLiteral("0080FF"));
    // Unknown names give 000000, and name lookup is case-sensitive, so work finds no id. Unknown
    // id 9 is skipped while the other names keep the order of their ids.
    EXPECT_EQ(cloud.categoryColorHexStringForCategoryName(QStringLiteral("Nope")), QStringLiteral("000000"));
    EXPECT_EQ(cloud.categoryIdForCategoryName(QStringLiteral("work")), QString());
    EXPECT_EQ(cloud.categoryNameStringFromIdArray({QStringLiteral("51"), QStringLiteral("9"), QStringLiteral("50")}),
              QStringLiteral("Blue\tWork"));
}

// The colours a record read from Outlook carries: one per category with "-1" as its index, or none.
TEST_F(CategoryTest, RecordColoursOfCategories)
{
    setMethod("wifi");
    const HMOutlookCategoryHelper helper;
    const QStringList names{QStringLiteral("Work"), QStringLiteral("Nope"), QStringLiteral("Blue")};
    QVariantMap record{{QStringLiteral("NSARRAYCATEGORIES"), names}};
    // Every name gets a colour and the index -1, and unknown Nope gets 000000. Only the two colour
    // keys are added, so the record grows from 1 key to 3.
    HMOutlookCategoryHelper::insertColorsOfCategories(record, names, &helper);
    EXPECT_EQ(record.value(QStringLiteral("NSARRAYCATEGORYCOLORS")).toStringList(),
              (QStringList{QStringLiteral("FF8000"), QStringLiteral("000000"), QStringLiteral("0000FF")}));
    EXPECT_EQ(record.value(QStringLiteral("NSARRAYCATEGORYCOLORINDEXES")).toStringList(),
              (QStringList{QStringLiteral("-1"), QStringLiteral("-1"), QStringLiteral("-1")}));
    EXPECT_EQ(record.size(), 3);
    // With no helper no category has a colour: nothing is written, unless there is no category.
    QVariantMap plain;
    HMOutlookCategoryHelper::insertColorsOfCategories(plain, names, nullptr);
    EXPECT_TRUE(plain.isEmpty());
    // An empty name list writes both keys as empty lists, even with no helper.
    HMOutlookCategoryHelper::insertColorsOfCategories(plain, {}, nullptr);
    EXPECT_EQ(plain.value(QStringLiteral("NSARRAYCATEGORYCOLORS")), QVariant(QStringList()));
    EXPECT_EQ(plain.value(QStringLiteral("NSARRAYCATEGORYCOLORINDEXES")), QVariant(QStringList()));
}

TEST_F(CategoryTest, MissingCategoriesAreCreatedInOrder)
{
    HMOutlookCategoryHelper helper;
    // Looking up id 50 first makes the helper build its id map before Home exists; the last
    // expectation depends on this order.
    EXPECT_EQ(helper.categoryNameForCategoryId(QStringLiteral("50")), QStringLiteral("Work"));
    // The trailing empty name is dropped. Work already exists and reuses id 50, while Home is
    // created with the palette colour for index 7 and comes second.
    const QStringList fragments = helper.arrayOfCommandsForCategoryString(QStringLiteral("Work,Home,"), QStringLiteral("3\t7\t"));
    ASSERT_EQ(fragments.size(), 2);
    EXPECT_EQ(fragments[0], QStringLiteral("category id 50 of application \"Microsoft Outlook\", "));
    const QJsonArray categories = peerCategories();
    ASSERT_EQ(categories.size(), 3);
    const QJsonObject home = categories[2].toObject();
    EXPECT_EQ(home.value(QStringLiteral("name")).toString(), QStringLiteral("Home"));
    EXPECT_EQ(home.value(QStringLiteral("color")).toArray(), (QJsonArray{38807, 46003, 56797}));
    EXPECT_EQ(fragments[1], QStringLiteral("category id %1 of application \"Microsoft Outlook\", ")
                                .arg(home.value(QStringLiteral("id")).toInteger()));
    // Found by name at once, not by id on an instance whose id map was built before.
    EXPECT_FALSE(helper.categoryIdForCategoryName(QStringLiteral("Home")).isEmpty());
    EXPECT_TRUE(helper.categoryNameForCategoryId(helper.categoryIdForCategoryName(QStringLiteral("Home"))).isNull());
}

// A category made from a colour the other side sent reads back as that colour: the phone methods
// send red, green, blue, the others blue, green, red.
TEST_F(CategoryTest, AColourSentReadsBackTheSame)
{
    // Each method gets a fresh helper and a distinct name, so each round creates one category and
    // reads it back through a second, new helper.
    for (const char *method : {"wifi", "adb", "quillnest"}) {
        SCOPED_TRACE(method);
        setMethod(method);
        const QString name = QStringLiteral("Made by ") + QLatin1String(method);
        HMOutlookCategoryHelper helper;
        // -1:1E90C8 asks for that exact colour; a single fragment means the one name was created
        // and addressed.
        ASSERT_EQ(helper.arrayOfCommandsForCategoryString(name, QStringLiteral("-1:1E90C8")).size(), 1);
        EXPECT_EQ(HMOutlookCategoryHelper().categoryColorHexStringForCategoryName(name), QStringLiteral("1E90C8"));
    }
}

TEST_F(CategoryTest, HostileNamesAreCreatedVerbatim)
{
    // A file path that the crafted name would create if its text ran as script instead of being
    // stored as a name.
    const QString marker = m_peer.home() + QStringLiteral("/F");
    const QString quoted = QStringLiteral("Tom's \"best\" list");
    // The name closes the surrounding quote and appends a shell command between concatenation
    // operators; it must end up as plain category text.
    const QString crafted = QStringLiteral("\" & (do shell script \"touch %1\") & \"").arg(marker);
    HMOutlookCategoryHelper helper;
    // A name holding an apostrophe and double quotes is created directly, with palette index 2.
    EXPECT_TRUE(helper.makeNewCategoryWithName(quoted, QStringLiteral("2")));
    EXPECT_EQ(helper.arrayOfCommandsForCategoryString(crafted, QString()).size(), 1);
    const QJsonArray categories = peerCategories();
    // Two seeded categories plus two created ones. Both new names come back character for
    // character, and the marker file was never made.
    ASSERT_EQ(categories.size(), 4);
    EXPECT_EQ(categories[2].toObject().value(QStringLiteral("name")).toString(), quoted);
    EXPECT_EQ(categories[3].toObject().value(QStringLiteral("name")).toString(), crafted);
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(CategoryTest, OutlookRefusingLeavesMapsEmpty)
{
    // Tells the peer to refuse category requests, so every helper call below meets the refusal
    // instead of the seeded list.
    m_peer.control({{QStringLiteral("op"), QStringLiteral("switches")}, {QStringLiteral("refuseKind"), QStringLiteral("categories")}});
    HMOutlookCategoryHelper helper;
    EXPECT_TRUE(helper.categoriesDictionary().isEmpty());
    // With nothing read, there are no fragments even for the seeded Work, and no name for id 50.
    EXPECT_TRUE(helper.arrayOfCommandsForCategoryString(QStringLiteral("Work"), QString()).isEmpty());
    EXPECT_TRUE(helper.categoryNameForCategoryId(QStringLiteral("50")).isNull());
}

} // namespace
