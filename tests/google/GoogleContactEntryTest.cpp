// The contact texts of a Google run, written by hand: the entries sent for contacts and groups, and a
// feed read into records.
#include "google/GoogleContactEntry.h"
#include "google/GoogleContactFeed.h"
#include "google/HMGoogleSyncDriver.h"
#include "google/XMLDictionaryParser.h"
#include "support/TestSupport.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

// The XML declaration, the Atom entry's opening tag with the gd and gContact namespaces, and the
// contact category that contactEntry is expected to put first in every contact entry. The gContact
// namespace is quoted with apostrophes and the others with double quotes, so an expected text must
// keep that mix exactly.
const QString kHead = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<atom:entry xmlns:atom=\"http://www.w3.org/2005/Atom\"\n"
    "xmlns:gd=\"http://schemas.google.com/g/2005\" xmlns:gContact='http://schemas.google.com/contact/2008'>\n"
    "<atom:category scheme=\"http://schemas.google.com/g/2005#kind\"\n"
    "term=\"http://schemas.google.com/contact/2008#contact\"/>\n");

// Three email elements (work marked primary, then home, then other), each with an empty address.
// The expected entries carry all three even for a record with no email, and they come before any
// phone, organization or address element.
const QString kNoEmails = QStringLiteral("<gd:email rel=\"http://schemas.google.com/g/2005#work\"\n"
                                         "primary=\"true\"\n"
                                         "address=\"\"/>\n"
                                         "<gd:email rel=\"http://schemas.google.com/g/2005#home\"\n"
                                         "address=\"\"/>\n"
                                         "<gd:email rel=\"http://schemas.google.com/g/2005#other\"\n"
                                         "address=\"\"/>\n");

// The membership in the group whose href ends "base/6", built from the account that entry() passes
// and the default contacts host. Every expected contact entry has it before the record's own
// category memberships.
const QString kMyContacts = QStringLiteral(
    "<gContact:groupMembershipInfo deleted='false' href=\"http://www.google.com/m8/feeds/groups/me@example.com/base/6\"/>\n");

QString entry(const QVariantMap &record, const QMap<QString, QString> &groups = {})
{
    return QString::fromUtf8(googlecontactentry::contactEntry(record, groups, QStringLiteral("me@example.com")));
}

// Records a failure in the running test when readFeed gives no page, but still returns an empty
// Page. The caller's later expectations then fail on their own instead of reading an empty
// optional.
googlecontactfeed::Page readPage(const QByteArray &text, const googlecontactfeed::Context &context)
{
    const std::optional<googlecontactfeed::Page> page = googlecontactfeed::readFeed(text, context);
    EXPECT_TRUE(page.has_value());
    return page.value_or(googlecontactfeed::Page());
}

} // namespace

// Every expectation here compares exact text, so the order of elements and each line end are part
// of what is checked.
TEST(GoogleContactEntry, EntriesAreWrittenPieceByPiece)
{
    // No names at all: five empty name elements and a full name of one blank; no address, no phone.
    EXPECT_EQ(entry({}), kHead + QStringLiteral("<gd:name>\n<gd:givenName></gd:givenName>\n<gd:familyName></gd:familyName>\n"
                                                "<gd:additionalName></gd:additionalName>\n<gd:namePrefix></gd:namePrefix>\n"
                                                "<gd:nameSuffix></gd:nameSuffix>\n<gd:fullName> </gd:fullName>\n</gd:name>\n"
                                                "<atom:content type=\"text\"></atom:content>\n") +
                             kNoEmails + kMyContacts + QStringLiteral("</atom:entry>"));

    // Each special character escaped once; a note cannot end the entry.
    const QString note = entry({{"NOTE", "a & b < c </atom:entry> \"q\""}});
    // The note holds an entry's closing tag. Escaping < and > turns it into text, and & becomes
    // &amp; once, not &amp;amp;.
    EXPECT_TRUE(note.contains("<atom:content type=\"text\">a &amp; b &lt; c &lt;/atom:entry&gt; &quot;q&quot;</atom:content>\n"))
        << note.toStdString();

    // Texts beyond ASCII go in as UTF-8, a character outside the basic plane whole, escapes beside them.
    const QByteArray wide = googlecontactentry::contactEntry({{"NOTE", QString::fromUtf8("n\u00e9&\U0001F600<\u00e9")}}, {},
                                                             QStringLiteral("me@example.com"));
    // Bytes are compared, not a decoded QString, so this checks the encoding itself: é becomes two
    // bytes, and the emoji, a surrogate pair inside QString, becomes four bytes, with the escapes
    // on both sides intact.
    EXPECT_TRUE(wide.contains("<atom:content type=\"text\">n\xc3\xa9&amp;\xf0\x9f\x98\x80&lt;\xc3\xa9</atom:content>\n"))
        << wide.toStdString();

    // Names: the full name from prefix, given, middle, family and suffix, double blanks made one.
    const QString names = entry({{"SALUTATION", "Dr."}, {"NEWFNAME", "Ann"}, {"NEWLNAME", "Lee"}, {"SUFFIX", "Jr."}});
    // With no middle name, the join leaves two blanks between Ann and Lee. They are collapsed,
    // giving "Dr. Ann Lee Jr.".
    EXPECT_TRUE(names.contains("<gd:fullName>Dr. Ann Lee Jr.</gd:fullName>\n")) << names.toStdString();

    // A phone past label slot 10 is found; a phone labelled "7" only is an "other" one.
    const QString phone12 = entry({{"PHONE12", "555 12"}, {"PHONELABEL12", "3"}, {"PHONE2", "777"}, {"PHONELABEL2", "7"}});
    // Label 3 in slot 12 is expected as a work phone and label 7 in slot 2 as an other phone. Both
    // follow the three empty emails directly and precede the My Contacts membership, and the work
    // number comes first although its slot number is higher.
    EXPECT_TRUE(phone12.contains(kNoEmails + "<gd:phoneNumber rel=\"http://schemas.google.com/g/2005#work\">\n555 12\n"
                                             "</gd:phoneNumber>\n<gd:phoneNumber rel=\"http://schemas.google.com/g/2005#other\">\n"
                                             "777\n</gd:phoneNumber>\n" + kMyContacts))
        << phone12.toStdString();
    // The number is found through the slot whose label is 3, slot 12 included, giving "5".
    EXPECT_EQ(googlecontactentry::phoneNumberForLabel("WORKPHONE", {{"PHONE12", "5"}, {"PHONELABEL12", "3"}}), "5");
    // A matching label whose slot has no number gives a null string, not just an empty one.
    EXPECT_TRUE(googlecontactentry::phoneNumberForLabel("WORKPHONE", {{"PHONELABEL3", "3"}}).isNull());
    // A label-3 slot answers WORKPHONE only, so asking for SPOUSE finds nothing and gives null.
    EXPECT_TRUE(googlecontactentry::phoneNumberForLabel("SPOUSE", {{"PHONE1", "5"}, {"PHONELABEL1", "3"}}).isNull());

    // Organization, both addresses, the known categories, the birthday.
    const QMap<QString, QString> groups{{"http://www.google.com/m8/feeds/groups/me@example.com/base/77", "Work"},
                                        {"http://www.google.com/m8/feeds/groups/me@example.com/base/a&b", "Friends"}};
    // The record has a company with an ampersand, both addresses (the home street wrapped in line
    // ends), a city outside ASCII, a category "None" that names no group, and a leap-day birthday
    // at local midnight.
    const QVariantMap full{{"COMPANY", "A & Co"},       {"PROFESSION", "Boss"},     {"ADDRESS1", "1 Main St"},
                           {"ADDRESS2", "Floor 2"},     {"CITY", "Springfield"},   {"STATE", "IL"},
                           {"ZIP", "62701"},            {"COUNTRY", "USA"},         {"HOMEADDR1", "\n9 Elm\n"},
                           {"HOMECITY", "東京"},        {"NSARRAYCATEGORIES", QStringList{"Work", "Friends", "None"}},
                           {"NSDATEBIRTHDAY", QDateTime(QDate(1980, 2, 29), QTime(0, 0), QTimeZone::systemTimeZone())}};
    // The slice starts where "<gd:email" stands in the empty entry. That index fits the full entry
    // too, because neither record has names or a note, so both texts are the same up to the
    // emails. The expected text shows that the street lines are joined by a line end while the
    // formatted address separates lines with CR, that the home street loses its outer line ends,
    // and that "None" adds no membership. It also shows the href with & escaped and the birthday
    // written as a date only.
    EXPECT_EQ(entry(full, groups).mid(entry({}).indexOf("<gd:email")),
              kNoEmails +
                  "<gd:organization rel=\"http://schemas.google.com/g/2005#other\">\n<gd:orgName>A &amp; Co</gd:orgName>\n"
                  "<gd:orgTitle>Boss</gd:orgTitle>\n</gd:organization>"
                  "<gd:structuredPostalAddress\nrel=\"http://schemas.google.com/g/2005#work\">\n<gd:city>Springfield</gd:city>\n"
                  "<gd:street>1 Main St\nFloor 2</gd:street>\n<gd:region>IL</gd:region>\n<gd:postcode>62701</gd:postcode>\n"
                  "<gd:country>USA</gd:country>\n<gd:formattedAddress>1 Main St Floor 2\r Springfield, IL 62701\r USA"
                  "</gd:formattedAddress>\n</gd:structuredPostalAddress>\n"
                  "<gd:structuredPostalAddress\nrel=\"http://schemas.google.com/g/2005#home\">\n<gd:city>東京</gd:city>\n"
                  "<gd:street>9 Elm</gd:street>\n<gd:region></gd:region>\n<gd:postcode></gd:postcode>\n"
                  "<gd:country></gd:country>\n<gd:formattedAddress>9 Elm\r 東京,  \r</gd:formattedAddress>\n"
                  "</gd:structuredPostalAddress>\n" +
                  kMyContacts +
                  "<gContact:groupMembershipInfo deleted='false' href=\"http://www.google.com/m8/feeds/groups/me@example.com/base/77\"/>\n"
                  "<gContact:groupMembershipInfo deleted='false' href=\"http://www.google.com/m8/feeds/groups/me@example.com/base/a&amp;b\"/>\n"
                  "<gContact:birthday when='1980-02-29'/>\n</atom:entry>");

    // An address of blanks, commas and line ends only is left out; a country alone makes one.
    const QString blankAddress = entry({{"ADDRESS1", "\n , \n"}, {"CITY", " "}, {"HOMEZIP", ","}, {"HOMECNTRY", ""}});
    // After trimming, each part is only blanks, commas or line ends, so neither the work nor the
    // home address element is written.
    EXPECT_FALSE(blankAddress.contains("structuredPostalAddress")) << blankAddress.toStdString();
    // A country alone still makes a work address. The formatted address keeps its empty
    // separators, giving "\r ,  \r Peru".
    EXPECT_TRUE(entry({{"COUNTRY", "Peru"}})
                    .contains("<gd:structuredPostalAddress\nrel=\"http://schemas.google.com/g/2005#work\">\n<gd:city></gd:city>\n"
                              "<gd:street></gd:street>\n<gd:region></gd:region>\n<gd:postcode></gd:postcode>\n"
                              "<gd:country>Peru</gd:country>\n<gd:formattedAddress>\r ,  \r Peru</gd:formattedAddress>\n"
                              "</gd:structuredPostalAddress>\n"));

    // The group entry: five lines, CR LF between them.
    EXPECT_EQ(googlecontactentry::groupEntry("Kids & <Pets>"),
              "<atom:entry xmlns:atom='http://www.w3.org/2005/Atom' xmlns:gd='http://schemas.google.com/g/2005'>\r\n"
              "  <atom:category scheme='http://schemas.google.com/g/2005#kind'\r\n"
              "    term='http://schemas.google.com/contact/2008#group'/>\r\n"
              "  <atom:title type='text'>Kids &amp; &lt;Pets&gt;</atom:title>\r\n"
              "</atom:entry>");
    // A nested map becomes a nested element with each tag on its own line. The keys come out in
    // QVariantMap's sorted order, a then b, and the declaration names utf-8 in lower case.
    EXPECT_EQ(googlecontactentry::convertDictionaryToXML({{"a", "x&y"}, {"b", QVariantMap{{"c", "1"}}}}, "root"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n<a>x&amp;y</a>\n<b>\n<c>1</c>\n</b>\n</root>\n");
}

// The My Contacts membership names the contacts host that is set, in the plain http scheme, its port
// kept unless it is the https default; Google's own host gives Google's own group id.
// An update whose answer may never come is noted by the mark of the entry sent: listed back in a feed
// with Google's id, date and links, the entry is the client's own write; a changed name is Google's
// change, and a removal from My Contacts is a deletion, never an echo.
TEST(GoogleContactEntry, AnUpdateNotedByItsContentIsKnownWhenListedBack)
{
    // The id as Google lists it, with the account's @ percent-encoded.
    const QString id = QStringLiteral("http://www.google.com/m8/feeds/contacts/me%40example.com/base/c1");
    // The bytes the client sends. Its mark is taken from them below, and the same bytes are then
    // dressed as a listed entry for each row.
    const QByteArray sent = googlecontactentry::contactEntry(
        {{"NEWFNAME", "Ann"}, {"NEWLNAME", "Lee"}, {"NOTE", "Met at the fair"}, {"EMAIL1", "ann@example.org"}}, {},
        QStringLiteral("me@example.com"));
    googlecontactfeed::Context context;
    context.comparisonDate = googlecontactfeed::defaultDate();
    // ownWrites maps an id to what the client expects to see back. Here the value is the content
    // mark of the sent entry rather than an updated stamp; the assertion below checks that the
    // mark starts with '#'.
    context.ownWrites = {{id, googlecontactfeed::contentMarkOfWrittenEntry(sent, {})}};
    // An assertion, so no row runs when the mark has another form.
    ASSERT_TRUE(context.ownWrites.value(id).startsWith(u'#'));
    // A row edits the sent text by replacing from with to; the first row leaves both empty, so the
    // entry is listed exactly as sent.
    struct Row
    {
        const char *name;
        const char *from; // the text of the entry sent changed, as Google lists it
        const char *to;
        bool isOwnWrite;
        bool isDeletion;
    };
    const Row rows[] = {{"as Google lists it", "", "", true, false},
                        {"renamed", "<gd:familyName>Lee<", "<gd:familyName>Lee-Smith<", false, false},
                        {"out of My Contacts", "deleted='false'", "deleted='true'", false, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Drops everything up to and including the XML declaration, so the entry can sit inside a
        // feed element.
        QByteArray listed = sent.mid(sent.indexOf("?>") + 2);
        listed.replace(row.from, row.to);
        // Adds an id, a stamp and an edit link that the client never sent. The mark must therefore
        // pass over these additions for the first row to count as an own write. The stamp falls
        // after the default date set as comparisonDate, so the entry is not skipped as unchanged.
        listed.replace("</atom:entry>", "<atom:id>" + id.toUtf8() +
                                            "</atom:id><atom:updated>2021-03-05T00:00:00.000Z</atom:updated>"
                                            "<atom:link rel='edit' href='" +
                                            id.toUtf8() + "'/></atom:entry>");
        const googlecontactfeed::Page page =
            readPage("<feed xmlns='http://www.w3.org/2005/Atom'>" + listed + "</feed>", context);
        // An own write is only reported in ownWritesSeen. A rename yields one record and no
        // deletion, and a removal from My Contacts yields a deletion and no record.
        EXPECT_EQ(page.ownWritesSeen, row.isOwnWrite ? QStringList{id} : QStringList());
        EXPECT_EQ(page.records.size(), row.isOwnWrite || row.isDeletion ? 0 : 1);
        EXPECT_EQ(page.deletions, row.isDeletion ? QStringList{id} : QStringList());
    }
}

TEST(GoogleContactEntry, TheMyContactsGroupNamesTheContactsHostThatIsSet)
{
    const testsupport::SavedEnvironment saved({"HM_GOOGLE_CONTACTS_HOST"});
    struct Row { const char *host; const char *href; };
    // An empty host gives Google's own www host. An https host turns into http, port 8443 is kept
    // while 443 is dropped, and a path given with the host goes before /m8/feeds without a doubled
    // slash.
    const Row rows[] = {{"", "http://www.google.com/m8/feeds/groups/me@example.com/base/6"},
                        {"https://contacts.example.net", "http://contacts.example.net/m8/feeds/groups/me@example.com/base/6"},
                        {"https://127.0.0.1:8443/", "http://127.0.0.1:8443/m8/feeds/groups/me@example.com/base/6"},
                        {"https://example.org:443/gdata/", "http://example.org/gdata/m8/feeds/groups/me@example.com/base/6"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        // The first row sets the variable to an empty value, which is expected to act like no host
        // at all.
        qputenv("HM_GOOGLE_CONTACTS_HOST", row.host);
        const QString written = entry({{"NEWLNAME", "Lee"}});
        EXPECT_TRUE(written.contains(QStringLiteral("<gContact:groupMembershipInfo deleted='false' href=\"%1\"/>\n")
                                         .arg(QLatin1String(row.href))))
            << written.toStdString();
    }
}

TEST(GoogleContactEntry, ACorrectedStringUndoesCalendarEscapes)
{
    // Backslash-escaped commas and semicolons become plain, and a trailing escaped \n is dropped
    // rather than turned into a line end.
    EXPECT_EQ(HMGoogleSyncDriver::correctedString(QStringLiteral("Lunch\\, then\\; coffee\\n")), "Lunch, then; coffee");
    // An inner \n and a <br> each become CR LF, and a doubled backslash becomes one.
    EXPECT_EQ(HMGoogleSyncDriver::correctedString(QStringLiteral("a\\nb<br>c\\\\d")), "a\r\nb\r\nc\\d");
    // A value that is not a string gives an empty string.
    EXPECT_EQ(HMGoogleSyncDriver::correctedString(42), "");
    // Returns the text between the named element's opening and closing tags. Without a closing tag
    // the result is empty.
    EXPECT_EQ(HMGoogleSyncDriver::getSubstringFromXML("<a><id>x</id></a>", "id"), "x");
    EXPECT_EQ(HMGoogleSyncDriver::getSubstringFromXML("<id>x", "id"), "");
}

TEST(GoogleContactFeed, AHandWrittenFeedIsReadIntoItsRecords)
{
    // The first entry covers every field: two work emails where the later one is primary, an email
    // without rel, two home phones, a street with a blank line, two children and three
    // memberships. The other entries are a removal from My Contacts, a contact with no membership
    // at all, and an entry stamped exactly at the comparison date.
    const QByteArray feed = R"(<?xml version='1.0' encoding='UTF-8'?>
<feed xmlns='http://www.w3.org/2005/Atom' xmlns:gd='http://schemas.google.com/g/2005' xmlns:gContact='http://schemas.google.com/contact/2008'>
<entry><id>http://www.google.com/m8/feeds/contacts/me%40example.com/base/a1</id><updated>2026-12-01T10:00:00.123Z</updated>
<link rel='http://schemas.google.com/contacts/2008/rel#photo' type='image/*' href='x' gd:etag='"e1"'/>
<gd:name><gd:givenName>Ann</gd:givenName><gd:familyName>Lee</gd:familyName></gd:name>
<content type='text'>Line one
&amp; two</content>
<gd:email rel='http://schemas.google.com/g/2005#work' address='first@w.com'/>
<gd:email rel='http://schemas.google.com/g/2005#work' address='primary@w.com' primary='true'/>
<gd:email rel='http://schemas.google.com/g/2005#home' address='h@h.com'/>
<gd:email address='norel@x.com'/>
<gd:phoneNumber rel='http://schemas.google.com/g/2005#home'>111</gd:phoneNumber>
<gd:phoneNumber rel='http://schemas.google.com/g/2005#home'>222</gd:phoneNumber>
<gd:phoneNumber rel='http://schemas.google.com/g/2005#work_fax'>333</gd:phoneNumber>
<gd:structuredPostalAddress rel='http://schemas.google.com/g/2005#other'><gd:street>1 A St

Apt 2</gd:street><gd:city>Oslo</gd:city><gd:country code='NO'>Norway</gd:country></gd:structuredPostalAddress>
<gd:organization rel='http://schemas.google.com/g/2005#other'><gd:orgName>Acme</gd:orgName><gd:orgTitle>CEO</gd:orgTitle></gd:organization>
<gContact:birthday when='1970-05-06'/>
<gContact:relation rel='child'>Kim</gContact:relation><gContact:relation rel='child'>Lou</gContact:relation>
<gContact:groupMembershipInfo deleted='false' href='http://www.google.com/m8/feeds/groups/me%40example.com/base/6'/>
<gContact:groupMembershipInfo deleted='false' href='G1'/>
<gContact:groupMembershipInfo deleted='false' href='G2'/>
</entry>
<entry><id>http://x/base/gone</id><updated>2026-12-01T11:00:00.000Z</updated>
<gContact:groupMembershipInfo deleted='true' href='http://www.google.com/m8/feeds/groups/me%40example.com/base/6'/></entry>
<entry><id>http://x/base/other</id><updated>2026-12-01T09:00:00.000Z</updated><title>Other contact</title></entry>
<entry><id>http://x/base/old</id><updated>2026-11-01T09:00:00.000Z</updated>
<gContact:groupMembershipInfo deleted='false' href='G1'/></entry>
</feed>)";
    googlecontactfeed::Context context;
    context.groups = {{"G1", "Work"}, {"G2", "Friends"}};
    // The old entry's stamp equals this date, and only later stamps count, so that entry gives
    // nothing, while the other contact at 09:00 on 1 December is later.
    context.comparisonDate = QDateTime(QDate(2026, 11, 1), QTime(9, 0), Qt::UTC);
    const googlecontactfeed::Page page = readPage(feed, context);
    ASSERT_EQ(page.records.size(), 1);
    // Expected mapping: the primary work email wins, the email without rel is skipped, and the
    // first of the two home phones is kept. The blank street line is removed, so Apt 2 becomes
    // ADDRESS2, and the other address takes the work keys because there is no work address.
    // Children are joined with ", ", and the groups are joined by a tab without My Contacts. The
    // birthday is local midnight, and the note's entity is decoded with its line end kept.
    const QVariantMap expected{{"UID", "http://www.google.com/m8/feeds/contacts/me%40example.com/base/a1"},
                               {"LASTMODIFIED", "2026-12-01T10:00:00.123Z"},
                               {"NEWFNAME", "Ann"},
                               {"NEWLNAME", "Lee"},
                               {"NOTE", "Line one\n& two"},
                               {"EMAIL", "primary@w.com"},
                               {"EMAIL2", "h@h.com"},
                               {"HOMEPHONE", "111"},
                               {"WORKFAX", "333"},
                               {"ADDRESS1", "1 A St"},
                               {"ADDRESS2", "Apt 2"},
                               {"CITY", "Oslo"},
                               {"COUNTRY", "Norway"},
                               {"COMPANY", "Acme"},
                               {"TITLE", "CEO"},
                               {"CHILDREN", "Kim, Lou"},
                               {"NSDATEBIRTHDAY", QDateTime(QDate(1970, 5, 6), QTime(0, 0), QTimeZone::systemTimeZone())},
                               {"CATEGORY", "Work\tFriends"}};
    // A whole-map comparison, so any extra key, an empty CATEGORY included, would fail it.
    EXPECT_EQ(page.records.first(), expected);
    // Only the entry whose My Contacts membership is marked deleted is a deletion.
    EXPECT_EQ(page.deletions, QStringList{"http://x/base/gone"});
    // The other contact is no record, but it was read as changed.
    EXPECT_EQ(page.changedIds, QStringList({"http://www.google.com/m8/feeds/contacts/me%40example.com/base/a1", "http://x/base/other"}));
    // Only a1 has an image link carrying an etag.
    EXPECT_EQ(page.photoIds, QStringList{"http://www.google.com/m8/feeds/contacts/me%40example.com/base/a1"});
    // The latest stamp read is the deleted entry's 11:00, so deletions still advance mostRecent.
    EXPECT_EQ(page.mostRecent, QDateTime(QDate(2026, 12, 1), QTime(11, 0), Qt::UTC));
    // Entries that give no record still count, so all four are counted.
    EXPECT_EQ(page.entryCount, 4);

    // Deletions only when allowed; our own write coming back is passed over; a lone entry is one entry.
    context.allowDeletesFromGoogle = false;
    // Keyed by id with a1's exact updated text, so a1 now reads as the client's own write and
    // yields no record.
    context.ownWrites.insert("http://www.google.com/m8/feeds/contacts/me%40example.com/base/a1", "2026-12-01T10:00:00.123Z");
    const googlecontactfeed::Page second = readPage(feed, context);
    // With deletions not allowed, the gone entry is not listed.
    EXPECT_TRUE(second.deletions.isEmpty());
    EXPECT_TRUE(second.records.isEmpty());
    EXPECT_EQ(second.ownWritesSeen.size(), 1);
    // A feed holding one entry, read with a default Context. The phone's rel only has to contain
    // "#home", and the lone membership names no known group.
    const googlecontactfeed::Page lone = readPage(
        QByteArray("<feed><entry><id>i</id><updated>2026-12-02T00:00:00.000Z</updated><gd:phoneNumber rel='x#home'>9</gd:phoneNumber>"
               "<gContact:groupMembershipInfo deleted='false' href='h/base/6'/></entry></feed>"),
        {});
    ASSERT_EQ(lone.records.size(), 1);
    EXPECT_EQ(lone.records.first().value("HOMEPHONE"), "9");
    // CATEGORY is written even when empty.
    EXPECT_EQ(lone.records.first().value("CATEGORY"), "");
    // A deleted entry marked the other way a server may mark it.
    const googlecontactfeed::Page marked = readPage(
        QByteArray("<feed><entry><id>d</id><updated>2026-12-02T00:00:00.000Z</updated><gd:deleted/></entry></feed>"), {});
    // With a default Context the gd:deleted entry is listed as a deletion, so a default Context
    // allows deletions.
    EXPECT_EQ(marked.deletions, QStringList{"d"});
    EXPECT_TRUE(marked.records.isEmpty());
}
