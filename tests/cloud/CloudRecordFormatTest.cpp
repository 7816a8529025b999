// The cloud's record format: the key maps, and records converted to the cloud's JSON and back, byte for
// byte against texts written by hand, in UTC, Europe/Berlin and America/Los_Angeles.

#include "CloudTestSupport.h"

#include "foundation/GlobalVariables.h"
#include "platform/foundation/TimeZone.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

// The zones every zone-looping test runs in: UTC with no offset, one east of it and one west of
// it. On 2024-03-05 that is +1 hour for Berlin and -8 for Los Angeles, so a conversion that must
// keep a wall-clock text is checked against both signs of offset.
const char *const kZones[] = {"UTC", "Europe/Berlin", "America/Los_Angeles"};

// A transport set up in the zone, without a peer: only its conversions are used.
class ZoneScope final
{
public:
    // The default zone is set before the transport is built, so anything the transport reads from
    // the default zone while being built is already the scope's. The destructor puts no zone back,
    // only clears it, so scopes must not be nested: an inner one ending would clear the outer
    // one's zone.
    explicit ZoneScope(const char *zone)
    {
        // The named zone is unwrapped with value(), so each entry of kZones must be a name the
        // platform knows, or the test stops here instead of running in some other zone.
        platform::TimeZone::setDefaultTimeZone(platform::TimeZone::named(QString::fromLatin1(zone)).value());
        // The address is only needed to build the transport. The tests call its conversions and
        // never start a sync. The delegate is passed in by reference, so it must outlive sync.
        sync = makeCloudSync(QStringLiteral("127.0.0.1:9"), QString(), delegate);
    }
    ~ZoneScope() { platform::TimeZone::setDefaultTimeZone(std::nullopt); }

    // The record's JSON as it goes to the cloud.
    QString outgoing(QVariantMap record, quint64 conduit)
    {
        // The record is taken by value, so the caller's map is left unchanged. Preparation runs on
        // the engine's keys first, then the conduit's map renames them. The memo test expects keys
        // outside that map to be absent from the JSON text.
        sync->prepareForQuillnestDictionary(record, conduit);
        return HMQuillnestSync::jsonStringFromDictionary(HMQuillnestSync::dictionaryWithKeysRenamed(
            record, sync->conduitHMSyncFieldToQuillnestKeyMappingDictionaries().at(conduit)));
    }
    // The record a cloud JSON object gives.
    QVariantMap incoming(const QString &json, quint64 conduit)
    {
        // Text that does not parse is not reported. value_or turns it into an empty map, which is
        // still renamed and prepared.
        QVariantMap record = HMQuillnestSync::dictionaryWithKeysRenamed(
            HMQuillnestSync::dictionaryForJsonString(json).value_or(QVariantMap()),
            sync->conduitQuillnestToHMSyncFieldKeyMappingDictionaries().at(conduit));
        // This is the reverse order of outgoing: keys are renamed to the engine's names first, so
        // preparation works on engine keys in both directions.
        sync->prepareForEngineDictionary(record, conduit);
        return record;
    }

    // Members are initialised in declaration order, so the temporary folder exists before the
    // environment is given its path. sync is declared last and is therefore destroyed first,
    // before the delegate and environment it was built with.
    QTemporaryDir home;
    TransportEnvironment environment{home.path()};
    RecordingClientDelegate delegate;
    std::unique_ptr<HMQuillnestSync> sync;
};

// Hour and minute default to zero, so utc(2024, 3, 5) is midnight UTC.
QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc());
}

// The time is a wall clock in the named zone. For example, local("Europe/Berlin", 2024, 3, 5) is
// 2024-03-04 23:00 UTC.
QDateTime local(const char *zone, int year, int month, int day, int hour = 0, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone(zone));
}

} // namespace

// Maps are indexed by the conduit number each conversion takes. The tests below use 1 for
// contacts, 2 for events, 3 for tasks and 4 for memos. Pinning every map's size makes an added or
// lost key fail here.
TEST(CloudRecordFormat, MapsAsManyKeysAsEachConduitHasAndSendsNoOther)
{
    ensureApplication();
    ZoneScope scope("UTC");
    const QList<QVariantMap> &maps = scope.sync->conduitHMSyncFieldToQuillnestKeyMappingDictionaries();
    // This is an assert rather than an expect, so the at() calls below never run past a shorter
    // list.
    ASSERT_EQ(maps.size(), 5);
    EXPECT_EQ(maps.at(0).size(), 4);
    EXPECT_EQ(maps.at(1).size(), 88);
    EXPECT_EQ(maps.at(2).size(), 27);
    EXPECT_EQ(maps.at(3).size(), 20);
    EXPECT_EQ(maps.at(4).size(), 8);
    // The calendar's two "Contacts" keys: linked contacts both ways.
    EXPECT_EQ(scope.sync->conduitQuillnestToHMSyncFieldKeyMappingDictionaries().at(2).value(QStringLiteral("Contacts")),
              QStringLiteral("NSARRAYLINKEDCONTACTS"));
    // FULLNAME and CATEGORY are engine keys that the memo map (index 4) does not carry.
    const QVariantMap memo{{QStringLiteral("UID"), QStringLiteral("m-1")},
                           {QStringLiteral("SUBJECT"), QStringLiteral("Note")},
                           {QStringLiteral("FULLNAME"), QStringLiteral("not sent")},
                           {QStringLiteral("CATEGORY"), QStringLiteral("not sent")}};
    // Keys appear in alphabetical order. CategoryColors is an empty text the memo never had, so
    // preparation adds it. The two keys outside the map are dropped.
    EXPECT_EQ(scope.outgoing(memo, 4).toStdString(), "{\"CategoryColors\":\"\",\"Id\":\"m-1\",\"Subject\":\"Note\"}");
    const QVariantMap event{{QStringLiteral("UID"), QStringLiteral("e-9")},
                            {QStringLiteral("ATTENDEES"), QStringLiteral("ann@x.com")},
                            {QStringLiteral("NSARRAYLINKEDCONTACTS"), QStringList{QStringLiteral("c-1"), QStringLiteral("c-2")}}};
    // The calendar's "Contacts" key maps both ways, so linked contacts survive a round trip as a
    // list. ATTENDEES has no calendar key and is lost on the way out.
    const QVariantMap back = scope.incoming(scope.outgoing(event, 2), 2);
    EXPECT_EQ(back.value(QStringLiteral("NSARRAYLINKEDCONTACTS")).toStringList(),
              QStringList({QStringLiteral("c-1"), QStringLiteral("c-2")}));
    EXPECT_FALSE(back.contains(QStringLiteral("ATTENDEES")));
}

TEST(CloudRecordFormat, ConvertsEventsBothWaysInEveryZone)
{
    ensureApplication();
    // The flag is set once, before the loop, so every zone row converts with it false.
    GlobalVariables::setIsOutlookSync(false);
    struct Times
    {
        const char *zone;
        const char *start;
        const char *end;
    };
    // These are the expected wall-clock texts for 10:00–11:30 UTC. Berlin at +1 gives 11:00–12:30,
    // and Los Angeles at -8 gives 02:00–03:30.
    const Times times[] = {{"UTC", "2024-03-05 10:00:00", "2024-03-05 11:30:00"},
                           {"Europe/Berlin", "2024-03-05 11:00:00", "2024-03-05 12:30:00"},
                           {"America/Los_Angeles", "2024-03-05 02:00:00", "2024-03-05 03:30:00"}};
    for (const Times &row : times) {
        SCOPED_TRACE(row.zone);
        ZoneScope scope(row.zone);
        const QVariantMap allDay{{QStringLiteral("UID"), QStringLiteral("ev-1")},
                                 {QStringLiteral("SUBJECT"), QStringLiteral("Fair")},
                                 {QStringLiteral("TYPENUMBER"), true},
                                 {QStringLiteral("NSDATESTARTDATE"), utc(2024, 3, 5)},
                                 {QStringLiteral("NSDATEENDDATE"), utc(2024, 3, 6)},
                                 {QStringLiteral("NSARRAYCATEGORIES"), QStringList{QStringLiteral("Work")}}};
        // An all-day day goes out as local midnight text in every zone, with the UTC members at
        // noon of the same dates and empty zone texts. With no alarm given, AlarmMins is sent as
        // -1.
        const QString allDayJson = scope.outgoing(allDay, 2);
        EXPECT_EQ(allDayJson.toStdString(),
                  "{\"AlarmMins\":-1,\"Allday\":true,\"Category\":\"Work\",\"CategoryColors\":\"\",\"EndTime\":"
                  "\"2024-03-06 00:00:00\",\"EndTimeUTC\":\"2024-03-06 12:00:00\",\"Id\":\"ev-1\",\"RecurrenceEnd\":\"\","
                  "\"StartTime\":\"2024-03-05 00:00:00\",\"StartTimeUTC\":\"2024-03-05 12:00:00\",\"Subject\":\"Fair\","
                  "\"TimeZone\":\"\",\"TimeZoneInfo\":\"\"}");
        const QVariantMap allDayBack = scope.incoming(allDayJson, 2);
        // The round trip is not the identity for all-day events: midnight UTC was sent, but noon
        // UTC of the same day comes back whatever the zone.
        EXPECT_EQ(allDayBack.value(QStringLiteral("NSDATESTARTDATE")).toDateTime(), utc(2024, 3, 5, 12));
        EXPECT_EQ(allDayBack.value(QStringLiteral("NSDATEENDDATE")).toDateTime(), utc(2024, 3, 6, 12));
        EXPECT_EQ(allDayBack.value(QStringLiteral("TYPENUMBER")), QVariant(true));
        // An AlarmMins of -1 and an empty RecurrenceEnd both come back as absent keys, not as
        // values.
        EXPECT_FALSE(allDayBack.contains(QStringLiteral("NSNUMBERALARMTIME")));
        EXPECT_FALSE(allDayBack.contains(QStringLiteral("NSDATEREPEATEND")));

        // The exceptions mix a date-time, a yyyyMMdd text and a bare number. Only the first two
        // reach Exdate.
        const QVariantMap timed{{QStringLiteral("UID"), QStringLiteral("ev-2")},
                                {QStringLiteral("SUBJECT"), QStringLiteral("Call")},
                                {QStringLiteral("TYPENUMBER"), false},
                                {QStringLiteral("NSDATESTARTDATE"), utc(2024, 3, 5, 10)},
                                {QStringLiteral("NSDATEENDDATE"), utc(2024, 3, 5, 11, 30)},
                                {QStringLiteral("NSNUMBERALARMTIME"), 15},
                                {QStringLiteral("NSARRAYEXCEPTIONS"),
                                 QVariantList{utc(2024, 3, 12, 10), QStringLiteral("20240319"), 7}}};
        const QString timedJson = scope.outgoing(timed, 2);
        // %1 is filled with the end and %2 with the start, matching the order of the arg() call.
        // Only the local members vary by row; the UTC members stay 10:00 and 11:30.
        EXPECT_EQ(timedJson.toStdString(),
                  QStringLiteral("{\"AlarmMins\":15,\"Allday\":false,\"CategoryColors\":\"\",\"EndTime\":\"%1\","
                                 "\"EndTimeUTC\":\"2024-03-05 11:30:00\",\"Exdate\":\"20240312,20240319\",\"Id\":\"ev-2\","
                                 "\"RecurrenceEnd\":\"\",\"StartTime\":\"%2\",\"StartTimeUTC\":\"2024-03-05 10:00:00\","
                                 "\"Subject\":\"Call\"}")
                      .arg(QString::fromLatin1(row.end), QString::fromLatin1(row.start))
                      .toStdString());
        const QVariantMap timedBack = scope.incoming(timedJson, 2);
        EXPECT_EQ(timedBack.value(QStringLiteral("NSDATESTARTDATE")).toDateTime(), utc(2024, 3, 5, 10));
        EXPECT_EQ(timedBack.value(QStringLiteral("NSNUMBERALARMTIME")).toLongLong(), 15);
        // Exceptions return as local midnight of each day in the scope's zone, not as the 10:00
        // UTC time that was sent.
        EXPECT_EQ(timedBack.value(QStringLiteral("NSARRAYEXCEPTIONS")).toList(),
                  QVariantList({local(row.zone, 2024, 3, 12), local(row.zone, 2024, 3, 19)}));
    }
}

// The contact CATEGORY text, trailing tab included, is sent unchanged. The colour indexes and
// names are paired as index:colour and joined by tabs. The birthday is sent as its local
// wall-clock midnight, and Anniversary goes out empty although none was given.
TEST(CloudRecordFormat, ConvertsContactsWithCategoriesAndColoursBothWays)
{
    ensureApplication();
    for (const char *zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneScope scope(zone);
        const QVariantMap contact{{QStringLiteral("UID"), QStringLiteral("c-1")},
                                  {QStringLiteral("NEWFNAME"), QStringLiteral("Ada")},
                                  {QStringLiteral("NEWLNAME"), QStringLiteral("Lovelace")},
                                  {QStringLiteral("FULLNAME"), QStringLiteral("Ada Lovelace")},
                                  {QStringLiteral("CATEGORY"), QStringLiteral("Work\tHome\t")},
                                  {QStringLiteral("NSARRAYCATEGORYCOLORINDEXES"), QStringList{"3", "5"}},
                                  {QStringLiteral("NSARRAYCATEGORYCOLORS"), QStringList{"red", "blue"}},
                                  {QStringLiteral("NSDATEBIRTHDAY"), local(zone, 1985, 12, 10)},
                                  {QStringLiteral("PHONE1"), QStringLiteral("+44 20 7946 0000")},
                                  {QStringLiteral("PHONELABEL1"), QStringLiteral("2")}};
        const QString json = scope.outgoing(contact, 1);
        EXPECT_EQ(json.toStdString(),
                  "{\"Anniversary\":\"\",\"Birthday\":\"1985-12-10 00:00:00\",\"Category\":\"Work\\tHome\\t\","
                  "\"CategoryColors\":\"3:red\\t5:blue\",\"First\":\"Ada\",\"Id\":\"c-1\",\"Last\":\"Lovelace\","
                  "\"Phone1\":\"+44 20 7946 0000\",\"PhoneLabel1\":\"2\"}");
        QString received = json;
        // The JSON is flat, so its only brace is the closing one, and two members are appended
        // inside it.
        received.replace(QStringLiteral("}"), QStringLiteral(",\"Phone2\":\"555\",\"PhoneLabel2\":\"0\"}"));
        const QVariantMap back = scope.incoming(received, 1);
        EXPECT_EQ(back.value(QStringLiteral("CATEGORY")).toString(), QStringLiteral("Work\tHome\t"));
        EXPECT_EQ(back.value(QStringLiteral("NSARRAYCATEGORYCOLORINDEXES")).toStringList(), QStringList({"3", "5"}));
        EXPECT_EQ(back.value(QStringLiteral("NSARRAYCATEGORYCOLORS")).toStringList(), QStringList({"red", "blue"}));
        EXPECT_EQ(back.value(QStringLiteral("NSDATEBIRTHDAY")).toDateTime(), local(zone, 1985, 12, 10));
        // The empty Anniversary text yields no key at all.
        EXPECT_FALSE(back.contains(QStringLiteral("NSDATEANNIVERSARY")));
        EXPECT_EQ(back.value(QStringLiteral("PHONE1")).toString(), QStringLiteral("+44 20 7946 0000"));
        // The second phone, sent with label "0", does not come back, and neither does its label.
        EXPECT_FALSE(back.contains(QStringLiteral("PHONE2")));
        EXPECT_FALSE(back.contains(QStringLiteral("PHONELABEL2")));
        EXPECT_FALSE(back.contains(QStringLiteral("FULLNAME")));
    }
}

// Task dates go out as local wall-clock texts. Unlike the contact's CATEGORY text, the category
// list is joined with no trailing tab. Priority and PercentComplete are sent as JSON numbers.
TEST(CloudRecordFormat, ConvertsTasksWithDatesBothWays)
{
    ensureApplication();
    for (const char *zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneScope scope(zone);
        const QVariantMap task{{QStringLiteral("UID"), QStringLiteral("t-1")},
                               {QStringLiteral("SUBJECT"), QStringLiteral("File taxes")},
                               {QStringLiteral("NSDATESTARTDATE"), local(zone, 2024, 3, 5)},
                               {QStringLiteral("DUEDATE"), local(zone, 2024, 3, 8)},
                               {QStringLiteral("NSDATEALARMDATE"), local(zone, 2024, 3, 7, 9, 30)},
                               {QStringLiteral("PRIORITY"), qint64(2)},
                               {QStringLiteral("PERCENTCOMPLETE"), qint64(50)},
                               {QStringLiteral("NSARRAYCATEGORIES"), QStringList{"Work", "Home"}},
                               {QStringLiteral("NSARRAYCATEGORYCOLORINDEXES"), QStringList{"3", "5"}},
                               {QStringLiteral("NSARRAYCATEGORYCOLORS"), QStringList{"red", "blue"}}};
        const QString json = scope.outgoing(task, 3);
        EXPECT_EQ(json.toStdString(),
                  "{\"AlarmTime\":\"2024-03-07 09:30:00\",\"Category\":\"Work\\tHome\",\"CategoryColors\":"
                  "\"3:red\\t5:blue\",\"DueDate\":\"2024-03-08 00:00:00\",\"Id\":\"t-1\",\"PercentComplete\":50,"
                  "\"Priority\":2,\"StartDate\":\"2024-03-05 00:00:00\",\"Subject\":\"File taxes\"}");
        const QVariantMap back = scope.incoming(json, 3);
        // Each key sent comes back equal as a QVariant, so the qint64 numbers and the local
        // date-times keep both their value and their type.
        for (const char *key : {"NSDATESTARTDATE", "DUEDATE", "NSDATEALARMDATE", "PRIORITY", "PERCENTCOMPLETE",
                                "NSARRAYCATEGORIES", "NSARRAYCATEGORYCOLORINDEXES", "NSARRAYCATEGORYCOLORS", "SUBJECT"}) {
            EXPECT_EQ(back.value(QString::fromLatin1(key)), task.value(QString::fromLatin1(key))) << key;
        }
        // The cloud's own form of a day, and an alarm it cannot read.
        const QVariantMap written = scope.incoming(
            QStringLiteral("{\"Id\":\"t-2\",\"DueDate\":\"2024-03-08\",\"AlarmTime\":\"soon\",\"Priority\":\"1\"}"), 3);
        // A date with no time reads as local midnight in the scope's zone. An alarm text that
        // cannot be read drops the key. A priority given as text comes back as qint64.
        EXPECT_EQ(written.value(QStringLiteral("DUEDATE")).toDateTime(), local(zone, 2024, 3, 8));
        EXPECT_FALSE(written.contains(QStringLiteral("NSDATEALARMDATE")));
        EXPECT_EQ(written.value(QStringLiteral("PRIORITY")), QVariant(qint64(1)));
    }
}

// A listed record is the client's own write when it carries what was sent, however the service spells
// a flag or a number and whatever members of its own it adds; any change of a carried member, a note's
// trailing blank included, makes it a change.
TEST(CloudRecordFormat, AListingOfWhatWasSentHashesAsItUnlessACarriedMemberChanged)
{
    ensureApplication();
    ZoneScope scope("UTC");
    const QString sentEvent = QStringLiteral(
        R"({"Id":"e-1","Subject":"Review","Note":"Bring notes","Location":"","Allday":false,"AlarmMins":-1,)"
        R"("StartTimeUTC":"2026-12-01 09:00:00","EndTimeUTC":"2026-12-01 10:00:00"})");
    const QString wire = QStringLiteral(R"({"Table":"Calendar","Inserts":[%1],"Updates":[],"Deletes":[]})").arg(sentEvent);
    // sentContents reads the body of a sync request for the conduit and gives each inserted
    // record's content by Id. A listed record is matched to it through cloudContentHash.
    const QString sent = scope.sync->sentContents(wire, 2).value(QStringLiteral("e-1"));
    ASSERT_FALSE(sent.isEmpty());
    struct Row
    {
        const char *name;
        const char *listed;
        bool isOwnWrite;
    };
    // Members the service adds (Modified, Deleted, Owner) are ignored. "0" and "-1" as texts equal
    // false and -1, and a missing Location equals an empty one. A trailing blank, a non-empty
    // Location or a flipped Allday each change the hash.
    const Row rows[] = {
        {"as sent, with the service's own members",
         R"({"Id":"e-1","Modified":"2026-12-01 01:00:00","Deleted":"0","Owner":"u","Subject":"Review","Note":"Bring notes",)"
         R"("Location":"","Allday":false,"AlarmMins":-1,"StartTimeUTC":"2026-12-01 09:00:00","EndTimeUTC":"2026-12-01 10:00:00"})",
         true},
        {"flags and numbers as texts, empty members left out",
         R"({"Id":"e-1","Subject":"Review","Note":"Bring notes","Allday":"0","AlarmMins":"-1",)"
         R"("StartTimeUTC":"2026-12-01 09:00:00","EndTimeUTC":"2026-12-01 10:00:00"})",
         true},
        {"the note changed",
         R"({"Id":"e-1","Subject":"Review","Note":"Bring the notes","Location":"","Allday":false,"AlarmMins":-1,)"
         R"("StartTimeUTC":"2026-12-01 09:00:00","EndTimeUTC":"2026-12-01 10:00:00"})",
         false},
        {"a blank after the note",
         R"({"Id":"e-1","Subject":"Review","Note":"Bring notes ","Location":"","Allday":false,"AlarmMins":-1,)"
         R"("StartTimeUTC":"2026-12-01 09:00:00","EndTimeUTC":"2026-12-01 10:00:00"})",
         false},
        {"a location given",
         R"({"Id":"e-1","Subject":"Review","Note":"Bring notes","Location":"Room 4","Allday":false,"AlarmMins":-1,)"
         R"("StartTimeUTC":"2026-12-01 09:00:00","EndTimeUTC":"2026-12-01 10:00:00"})",
         false},
        {"made all-day",
         R"({"Id":"e-1","Subject":"Review","Note":"Bring notes","Location":"","Allday":true,"AlarmMins":-1,)"
         R"("StartTimeUTC":"2026-12-01 09:00:00","EndTimeUTC":"2026-12-01 10:00:00"})",
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap listed =
            HMQuillnestSync::dictionaryForJsonString(QString::fromUtf8(row.listed)).value_or(QVariantMap());
        // This asserts the parse so that a typo in a raw text fails here instead of hashing an
        // empty map.
        ASSERT_FALSE(listed.isEmpty());
        // The result is compared with the row's flag, so each row checks both a match and a
        // mismatch.
        EXPECT_EQ(scope.sync->cloudContentHash(listed, 2) == sent, row.isOwnWrite);
    }
}
