// Calendar v3 pages written by hand, read into event records; the listing's request texts; the
// event bodies and zone texts written for Google. The expectations are moments (or local days for
// all-day events), so the cases hold in any zone; ctest also runs them in three named zones.
#include "GoogleEventPageReadings.h"
#include "google/GoogleEventList.h"
#include "google/HMGoogleSyncDriver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

// Parses the text and converts its top-level object to a map; Qt gives an empty map for malformed
// text or a top-level array, so a broken literal shows up as failed expectations rather than an
// exception.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object().toVariantMap();
}

// Converts to UTC after parsing, so an offset is folded into the moment; for example
// "2021-03-04T10:00:00-08:00" becomes 18:00Z, which is how t1's start is checked below.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

// Midnight of the given date in the system zone; all-day records are compared against this value
// for both their start and their end.
QDateTime localDay(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(0, 0), QTimeZone::systemTimeZone());
}

// Each item covers one case: t1 reads default reminders, an escaped comma, HTML, transparency and
// privacy; t2 has start and end offsets that differ; a1 and a2 are all-day; the s items and h1 are
// series; the s1_ items are occurrences of s1; old, gone and the s1 occurrence of 02-09 are
// updated before the list date; inv and inv2 are invitations; mine is our own write.
const char *kPage = R"({
 "summary": "Family", "nextPageToken": "ab=c",
 "defaultReminders": [{"method": "popup"}, {"method": "popup", "minutes": 30}],
 "items": [
  {"id": "t1", "updated": "2021-03-04T12:34:56.789Z", "summary": "Lunch \\, with Ann", "location": "Caf\u00e9",
   "description": "<b>Bring</b> cake", "transparency": "transparent", "visibility": "private",
   "start": {"dateTime": "2021-03-04T10:00:00-08:00"}, "end": {"dateTime": "2021-03-04T11:00:00-08:00"},
   "reminders": {"useDefault": true}},
  {"id": "t2", "updated": "2021-03-04T12:00:00.000Z", "summary": "Berlin",
   "start": {"dateTime": "2021-03-04T10:00:00+02:00"}, "end": {"dateTime": "2021-03-04T10:30:00+05:30"},
   "reminders": {"useDefault": false, "overrides": [{"method": "email"}, {"method": "popup", "minutes": 15}]}},
  {"id": "t3", "updated": "2021-03-04T12:00:00.000Z", "start": {"dateTime": "2021-03-04T10:00:00Z"},
   "end": {"dateTime": "2021-03-04T11:00:00Z"}},
  {"id": "a1", "updated": "2021-03-04T12:00:00.000Z", "summary": "Holiday",
   "start": {"date": "2021-03-04"}, "end": {"date": "2021-03-05"}},
  {"id": "a2", "updated": "2021-03-04T12:00:00.000Z", "start": {"date": "2021-03-04"}, "end": {"date": "2021-03-04"}},
  {"id": "s1", "updated": "2021-03-04T12:00:00.000Z", "summary": "Board",
   "start": {"dateTime": "2021-03-09T09:00:00Z"}, "end": {"dateTime": "2021-03-09T10:00:00Z"},
   "recurrence": ["EXDATE:20210316T090000Z", "RRULE:FREQ=MONTHLY;BYDAY=2TU"]},
  {"id": "s2", "updated": "2021-03-04T12:00:00.000Z", "start": {"dateTime": "2021-03-04T09:00:00Z"},
   "end": {"dateTime": "2021-03-04T10:00:00Z"}, "recurrence": ["RRULE:FREQ=MONTHLY;BYMONTHDAY=4"]},
  {"id": "s3", "updated": "2021-03-04T12:00:00.000Z", "start": {"date": "2021-03-04"}, "end": {"date": "2021-03-05"},
   "recurrence": ["RRULE:FREQ=YEARLY"]},
  {"id": "h1", "updated": "2021-03-04T12:00:00.000Z", "start": {"dateTime": "2021-03-04T09:00:00Z"},
   "end": {"dateTime": "2021-03-04T10:00:00Z"}, "recurrence": ["RRULE:FREQ=HOURLY"]},
  {"id": "s1_20210413T090000Z", "updated": "2021-03-04T12:00:00.000Z", "status": "cancelled",
   "recurringEventId": "s1", "originalStartTime": {"dateTime": "2021-04-13T09:00:00Z"}},
  {"id": "s1_20210511T090000Z", "updated": "2021-03-04T12:00:00.000Z", "recurringEventId": "s1",
   "originalStartTime": {"dateTime": "2021-05-11T09:00:00Z"},
   "start": {"dateTime": "2021-05-12T14:00:00Z"}, "end": {"dateTime": "2021-05-12T15:00:00Z"}},
  {"id": "old", "updated": "2021-03-01T00:00:00.000Z", "start": {"dateTime": "2021-03-04T09:00:00Z"},
   "end": {"dateTime": "2021-03-04T10:00:00Z"}},
  {"id": "gone", "updated": "2021-03-01T00:00:00.000Z", "status": "cancelled"},
  {"id": "s1_20210209T090000Z", "updated": "2021-03-01T00:00:00.000Z", "status": "cancelled",
   "recurringEventId": "s1", "originalStartTime": {"dateTime": "2021-02-09T09:00:00Z"}},
  {"id": "inv", "updated": "2021-03-04T12:30:00.000Z", "attendees": [{"email": "ME@Example.org"}],
   "start": {"dateTime": "2021-03-04T09:00:00Z"}, "end": {"dateTime": "2021-03-04T10:00:00Z"}},
  {"id": "inv2", "updated": "2021-03-04T10:00:00.000Z", "attendees": [3, {"name": "x"}, {"email": "me@example.org"}],
   "start": {"dateTime": "2021-03-04T09:00:00Z"}, "end": {"dateTime": "2021-03-04T10:00:00Z"}},
  {"id": "mine", "updated": "2021-03-04T12:00:00.000Z", "start": {"dateTime": "2021-03-04T09:00:00Z"},
   "end": {"dateTime": "2021-03-04T10:00:00Z"}}
 ]})";

// listDate lies between the "old" items (03-01) and the rest (03-04); now is 13:00, thirty minutes
// after inv was updated and three hours after inv2. The ownWrites entry is keyed by id@calendar
// and holds exactly the "updated" text of item "mine", so that item is recognised as our own
// write.
googleeventlist::PageContext context()
{
    googleeventlist::PageContext page;
    page.listDate = utc("2021-03-02T00:00:00Z");
    page.outlookEmailAccounts = {QStringLiteral("me@example.org")};
    page.now = utc("2021-03-04T13:00:00Z");
    page.ownWrites.insert(QStringLiteral("mine@cal1"), QStringLiteral("2021-03-04T12:00:00.000Z"));
    return page;
}

// Linear search by the Google id the record keeps; returns an empty map when nothing matches, so
// the following value() checks fail instead of reading another record.
QVariantMap byId(const QList<QVariantMap> &records, const QString &id)
{
    for (const QVariantMap &record : records) {
        if (record.value(QStringLiteral("unalteredGoogleId")).toString() == id)
            return record;
    }
    return {};
}

} // namespace

TEST(GoogleEventList, AHandWrittenPageIsReadIntoItsRecordsAndFiled)
{
    // readPage takes the calendar id from the response itself, which is why every UID below ends
    // in "@cal1".
    QVariantMap response = json(kPage);
    response.insert(QStringLiteral("googleCalendarId"), QStringLiteral("cal1"));
    googleeventlist::Listing listing;
    googleeventlist::readPage(response, context(), listing);
    EXPECT_TRUE(listing.returnedAtLeastOneEvent);
    // The latest "updated" on the page is t1's 12:34:56.789, which is later than inv's 12:30, with
    // milliseconds kept.
    EXPECT_EQ(listing.mostRecent, utc("2021-03-04T12:34:56.789Z"));

    // finishListing decides the final order; the expected list shows that the hourly series h1 is
    // filed among the plain events, and that gone and inv2 come after them, ahead of the series.
    const QList<QVariantMap> all = googleeventlist::finishListing(listing);
    QStringList order;
    for (const QVariantMap &record : all)
        order << record.value(QStringLiteral("unalteredGoogleId")).toString();
    // Plain events, then series, then exceptions; the old event, the old cancelled occurrence, our own
    // write and the fresh own invitation are left out; the old cancelled event goes on.
    EXPECT_EQ(order.join(u' '), QStringLiteral("t1 t2 t3 a1 a2 h1 gone inv2 s1 s2 s3 s1_20210413T090000Z s1_20210511T090000Z"));

    const QVariantMap t1 = byId(all, QStringLiteral("t1"));
    EXPECT_EQ(t1.value(QStringLiteral("UID")).toString(), QStringLiteral("t1@cal1"));
    EXPECT_EQ(t1.value(QStringLiteral("NSDATELASTMODIFIEDGOOGLE")).toDateTime(), utc("2021-03-04T12:34:56.789Z"));
    // "transparent" gives busy status 0, while t2, which has no transparency field, gives 2.
    EXPECT_EQ(t1.value(QStringLiteral("BUSYSTATUS")).toInt(), 0);
    EXPECT_FALSE(t1.value(QStringLiteral("DELETED")).toBool());
    // The backslash before the comma is dropped; the JSON escape "\\," decodes to a backslash
    // followed by a comma.
    EXPECT_EQ(t1.value(QStringLiteral("SUBJECT")).toString(), QStringLiteral("Lunch , with Ann"));
    EXPECT_EQ(t1.value(QStringLiteral("LOCATION")).toString(), QString::fromUtf8("Caf\u00e9"));
    // The HTML tags are stripped from the description and their text is kept.
    EXPECT_EQ(t1.value(QStringLiteral("NOTE")).toString(), QStringLiteral("Bring cake"));
    EXPECT_TRUE(t1.value(QStringLiteral("PRIVATE")).toBool());
    EXPECT_FALSE(t1.value(QStringLiteral("TYPENUMBER")).toBool());
    EXPECT_EQ(t1.value(QStringLiteral("NSDATESTARTDATE")).toDateTime(), utc("2021-03-04T18:00:00Z"));
    EXPECT_EQ(t1.value(QStringLiteral("NSDATEENDDATE")).toDateTime(), utc("2021-03-04T19:00:00Z"));
    // Taken from the page's defaultReminders because useDefault is true; the popup without minutes
    // does not supply the alarm, and the one with 30 does.
    EXPECT_EQ(t1.value(QStringLiteral("NSNUMBERALARMTIME")).toInt(), 30);
    // The category is the calendar's own "summary", "Family".
    EXPECT_EQ(t1.value(QStringLiteral("NSARRAYCATEGORIES")).toStringList(), QStringList{QStringLiteral("Family")});
    EXPECT_FALSE(t1.value(QStringLiteral("isRecurringException")).toBool());

    const QVariantMap t2 = byId(all, QStringLiteral("t2"));
    EXPECT_EQ(t2.value(QStringLiteral("BUSYSTATUS")).toInt(), 2);
    EXPECT_FALSE(t2.contains(QStringLiteral("PRIVATE")));
    // 10:00+02:00 is 08:00Z, and the end, 10:30+05:30, is 05:00Z. The end is therefore earlier
    // than the start, and the test expects it to be kept that way.
    EXPECT_EQ(t2.value(QStringLiteral("NSDATESTARTDATE")).toDateTime(), utc("2021-03-04T08:00:00Z"));
    EXPECT_EQ(t2.value(QStringLiteral("NSDATEENDDATE")).toDateTime(), utc("2021-03-04T05:00:00Z"));
    // The override list skips the email reminder and takes the popup's 15 minutes.
    EXPECT_EQ(t2.value(QStringLiteral("NSNUMBERALARMTIME")).toInt(), 15);
    EXPECT_EQ(byId(all, QStringLiteral("t3")).value(QStringLiteral("NSDATESTARTDATE")).toDateTime(),
              utc("2021-03-04T10:00:00Z"));
    // An event with no reminders object gets no alarm key at all.
    EXPECT_FALSE(byId(all, QStringLiteral("t3")).contains(QStringLiteral("NSNUMBERALARMTIME")));

    const QVariantMap a1 = byId(all, QStringLiteral("a1"));
    EXPECT_TRUE(a1.value(QStringLiteral("TYPENUMBER")).toBool());
    EXPECT_EQ(a1.value(QStringLiteral("NSDATESTARTDATE")).toDateTime(), localDay(2021, 3, 4));
    // Google's all-day end date is exclusive, 03-05, and the record ends on 03-04. a2, whose end
    // equals its start, also ends on 03-04.
    EXPECT_EQ(a1.value(QStringLiteral("NSDATEENDDATE")).toDateTime(), localDay(2021, 3, 4));
    EXPECT_EQ(byId(all, QStringLiteral("a2")).value(QStringLiteral("NSDATEENDDATE")).toDateTime(), localDay(2021, 3, 4));

    const QVariantMap s1 = byId(all, QStringLiteral("s1"));
    // The RRULE line is picked out even though the EXDATE line comes before it in the recurrence
    // array.
    EXPECT_EQ(s1.value(QStringLiteral("RRULE")).toString(), QStringLiteral("RRULE:FREQ=MONTHLY;BYDAY=2TU"));
    // Each rule shape gets its own REPEAT code: monthly by weekday gives 3, monthly by day of
    // month gives 4, and yearly gives 5.
    EXPECT_EQ(s1.value(QStringLiteral("REPEAT")).toInt(), 3);
    EXPECT_EQ(byId(all, QStringLiteral("s2")).value(QStringLiteral("REPEAT")).toInt(), 4);
    EXPECT_EQ(byId(all, QStringLiteral("s3")).value(QStringLiteral("REPEAT")).toInt(), 5);
    EXPECT_EQ(byId(all, QStringLiteral("h1")).value(QStringLiteral("RRULE")).toString(), QStringLiteral("RRULE:FREQ=HOURLY"));
    // The hourly rule keeps its RRULE text but gets no REPEAT value.
    EXPECT_FALSE(byId(all, QStringLiteral("h1")).contains(QStringLiteral("REPEAT")));
    // Both occurrences leave the series at their original starts.
    const auto local = [](const char *moment) {
        // The exception texts are local wall times with no offset, so the expected values are
        // built in the test's own zone.
        return utc(moment).toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    };
    // The cancelled 04-13 occurrence and the moved 05-11 one are listed by their original starts;
    // the 02-09 cancellation is left out because it predates the list date, and the EXDATE does
    // not add an entry.
    EXPECT_EQ(s1.value(QStringLiteral("NSARRAYEXCEPTIONS")).toStringList(),
              (QStringList{local("2021-04-13T09:00:00Z"), local("2021-05-11T09:00:00Z")}));
    EXPECT_FALSE(byId(all, QStringLiteral("s2")).contains(QStringLiteral("NSARRAYEXCEPTIONS")));

    const QVariantMap cancelled = byId(all, QStringLiteral("s1_20210413T090000Z"));
    EXPECT_TRUE(cancelled.value(QStringLiteral("DELETED")).toBool());
    EXPECT_TRUE(cancelled.value(QStringLiteral("isRecurringException")).toBool());
    EXPECT_EQ(cancelled.value(QStringLiteral("parentEventId")).toString(), QStringLiteral("s1"));
    // originalStart is kept as the raw text Google sent, not as a converted date.
    EXPECT_EQ(cancelled.value(QStringLiteral("originalStart")).toString(), QStringLiteral("2021-04-13T09:00:00Z"));
    // An occurrence of a timed series is not marked all-day.
    EXPECT_FALSE(cancelled.value(QStringLiteral("TYPENUMBER")).toBool());
    const QVariantMap gone = byId(all, QStringLiteral("gone"));
    EXPECT_TRUE(gone.value(QStringLiteral("DELETED")).toBool());
    // A cancelled event that has no start gets no start key.
    EXPECT_FALSE(gone.contains(QStringLiteral("NSDATESTARTDATE")));
    // Only the records filed are left out of the Outlook upload.
    EXPECT_TRUE(listing.changedUids.contains(QStringLiteral("t1@cal1")));
    EXPECT_FALSE(listing.changedUids.contains(QStringLiteral("old@cal1")));
    EXPECT_FALSE(listing.changedUids.contains(QStringLiteral("mine@cal1")));
}

// The page's items as parsed, with the events known unchanged passed over without being made maps,
// give the very records, order, counts and dates the page read as one map gives.
// An update whose answer may never come is noted by the mark of its body: Google's copy listed back
// holding it, with whatever fields Google adds, is the client's own write; a change of any field sent,
// and a cancellation above all, is Google's.
TEST(GoogleEventList, AnUpdateNotedByItsContentIsKnownWhenListedBack)
{
    // The minimal event record that the update body below is built from.
    const QVariantMap record{{"NSDATESTARTDATE", utc("2021-03-09T09:00:00Z")},
                             {"NSDATEENDDATE", utc("2021-03-09T10:00:00Z")},
                             {"SUBJECT", "Board"},
                             {"NOTE", "Agenda"},
                             {"NSNUMBERALARMTIME", 15}};
    const QVariantMap sent = HMGoogleSyncDriver::makeParameterDictionary(record, "update", "Calendar");
    // As Google keeps what it was sent: read from JSON, with fields of its own.
    QVariantMap kept = QJsonDocument(QJsonObject::fromVariantMap(sent)).object().toVariantMap();
    // The "updated" added here matches nothing in ownWrites, so these cases can only be told apart
    // by the content mark.
    kept.insert({{"kind", "calendar#event"},
                 {"id", "e1"},
                 {"status", "confirmed"},
                 {"etag", "\"3\""},
                 {"updated", "2021-03-05T00:00:00.000Z"},
                 {"created", "2021-03-01T00:00:00.000Z"}});
    struct Row
    {
        const char *name;
        const char *field;
        // This value is only an invalid QVariant when a field is meant to be removed.
        QVariant value; // invalid: the field taken out
        bool isOwnWrite;
    };
    const Row rows[] = {
        {"as Google keeps it", "kind", "calendar#event", true},
        {"renamed", "summary", "Board meeting", false},
        {"moved", "start", QVariantMap{{"dateTime", "2021-03-09T10:00:00+00:00"}}, false},
        {"without its alarm", "reminders", QVariant(), false},
        {"cancelled", "status", "cancelled", false},
    };
    googleeventlist::PageContext pageContext = context();
    // Here the own-write entry holds a content mark taken from the sent body instead of an
    // "updated" text.
    pageContext.ownWrites = {{"e1@cal1", googleeventlist::contentMark(sent)}};
    const QVariantMap response{{"googleCalendarId", "cal1"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh copy, so one row's edit never carries into the next.
        QVariantMap listed = kept;
        if (row.value.isValid())
            listed.insert(row.field, row.value);
        else
            listed.remove(row.field);
        googleeventlist::Listing listing;
        // No record is produced (nullopt) for our own write, and a record is produced for any
        // change made by Google.
        EXPECT_EQ(googleeventlist::recordOfEvent(listed, response, pageContext, listing).has_value(), !row.isOwnWrite);
    }
}

TEST(GoogleEventList, ParsedItemsAreReadAsTheWholePageIs)
{
    const QJsonObject page = QJsonDocument::fromJson(QByteArray(kPage)).object();
    // Run both with and without a list date, because the list date is what drops the old items;
    // both reading paths must agree in either mode.
    for (const bool withListDate : {true, false}) {
        SCOPED_TRACE(withListDate);
        googleeventlist::PageContext pageContext = context();
        // A default-constructed QDateTime is invalid, which stands for a listing with no list
        // date.
        if (!withListDate)
            pageContext.listDate = QDateTime();
        auto [fromMap, fromItems] = readEventPageBothWays(page, pageContext);
        EXPECT_EQ(fromItems.changedUids, fromMap.changedUids);
        EXPECT_EQ(fromItems.mostRecent, fromMap.mostRecent);
        EXPECT_EQ(fromItems.recordCounter, fromMap.recordCounter);
        EXPECT_EQ(fromItems.returnedAtLeastOneEvent, fromMap.returnedAtLeastOneEvent);
        // Compares the finished lists as a whole, so record order and every field must also match.
        EXPECT_EQ(googleeventlist::finishListing(fromItems), googleeventlist::finishListing(fromMap));
    }
}

TEST(GoogleEventList, CategoriesComeFromTheCalendarNameElseTheSummaryAndTheDefaultAlarmIsTen)
{
    // There is no calendarCategoryIdentifier and no defaultReminders, so the category falls back
    // to the calendar summary and the default alarm falls back to 10.
    QVariantMap response = json(R"({"summary": "me@example.org", "items": [{"id": "x", "reminders": {"useDefault": true},
        "start": {"dateTime": "2021-03-04T09:00:00Z"}, "end": {"dateTime": "2021-03-04T10:00:00Z"}}]})");
    response.insert(QStringLiteral("googleCalendarId"), QStringLiteral("primary"));
    googleeventlist::Listing listing;
    // An empty PageContext has no list date, no accounts and no own writes, so nothing is filtered
    // out.
    googleeventlist::readPage(response, {}, listing);
    // ASSERT ends the test here if the list is empty, before [0] is read.
    ASSERT_EQ(listing.nonRecurringEvents.size(), 1);
    EXPECT_EQ(listing.nonRecurringEvents[0].value(QStringLiteral("UID")).toString(), QStringLiteral("x@primary"));
    EXPECT_EQ(listing.nonRecurringEvents[0].value(QStringLiteral("NSNUMBERALARMTIME")).toInt(), 10);
    EXPECT_EQ(listing.nonRecurringEvents[0].value(QStringLiteral("NSARRAYCATEGORIES")).toStringList(),
              QStringList{QStringLiteral("me@example.org")});
    response.insert(QStringLiteral("calendarCategoryIdentifier"), QStringLiteral("Work"));
    // A second read into the same listing appends, so its record is at index 1; the category
    // identifier now takes precedence over the summary.
    googleeventlist::readPage(response, {}, listing);
    EXPECT_EQ(listing.nonRecurringEvents[1].value(QStringLiteral("NSARRAYCATEGORIES")).toStringList(),
              QStringList{QStringLiteral("Work")});
}

// A timed series recurs in the zone its start names, else in its calendar's (the page's "timeZone");
// a calendar in UTC, an all-day series and a single event get no zone.
TEST(GoogleEventList, ASeriesWithoutAZoneOfItsOwnRecursInItsCalendarsZone)
{
    // Builds a one-event page and returns its EVENTTZ; "none" means the key is absent and "?"
    // means the page did not yield exactly one record.
    const auto zoneOf = [](const char *calendarZone, const char *startZone, const char *day, bool repeats) {
        QVariantMap start{{QStringLiteral("dateTime"), QStringLiteral("2027-03-02T09:00:00Z")}};
        QVariantMap end{{QStringLiteral("dateTime"), QStringLiteral("2027-03-02T10:00:00Z")}};
        if (day != nullptr) {
            // A day replaces the timed start with a date and ends the event on 03-03.
            start = {{QStringLiteral("date"), QLatin1String(day)}};
            end = {{QStringLiteral("date"), QStringLiteral("2027-03-03")}};
        }
        if (startZone != nullptr)
            start.insert(QStringLiteral("timeZone"), QLatin1String(startZone));
        QVariantMap event{{QStringLiteral("id"), QStringLiteral("s")}, {QStringLiteral("start"), start}, {QStringLiteral("end"), end}};
        if (repeats)
            event.insert(QStringLiteral("recurrence"), QVariantList{QStringLiteral("RRULE:FREQ=WEEKLY")});
        QVariantMap response{{QStringLiteral("googleCalendarId"), QStringLiteral("primary")}, {QStringLiteral("items"), QVariantList{event}}};
        if (calendarZone != nullptr)
            response.insert(QStringLiteral("timeZone"), QLatin1String(calendarZone));
        googleeventlist::Listing listing;
        googleeventlist::readPage(response, {}, listing);
        const QList<QVariantMap> records = googleeventlist::finishListing(listing);
        return records.size() == 1 ? records[0].value(QStringLiteral("EVENTTZ"), QStringLiteral("none")).toString() : QStringLiteral("?");
    };
    EXPECT_EQ(zoneOf("America/New_York", nullptr, nullptr, true), "America/New_York");
    EXPECT_EQ(zoneOf("America/New_York", "Europe/London", nullptr, true), "Europe/London");
    // Both "UTC" and "Etc/UTC" count as UTC, so the series gets no zone.
    EXPECT_EQ(zoneOf("UTC", nullptr, nullptr, true), "none");
    EXPECT_EQ(zoneOf("Etc/UTC", nullptr, nullptr, true), "none");
    EXPECT_EQ(zoneOf(nullptr, nullptr, nullptr, true), "none");
    // An unknown zone name is dropped rather than copied into the record.
    EXPECT_EQ(zoneOf("Not/AZone", nullptr, nullptr, true), "none");
    EXPECT_EQ(zoneOf("America/New_York", nullptr, "2027-03-02", true), "none");
    EXPECT_EQ(zoneOf("America/New_York", nullptr, nullptr, false), "none");
}

TEST(GoogleEventList, TheRequestTextsAreWrittenAsGoogleReadsThem)
{
    const QDateTime date = utc("2021-03-04T12:34:57.789Z");
    // The '=' is percent-encoded as %3D.
    const QString token = googleeventlist::escapedPageToken(QStringLiteral("ab=c"));
    EXPECT_EQ(token, QStringLiteral("ab%3Dc"));
    // With a date, updatedMin comes before showDeleted=true, and the token comes last.
    EXPECT_EQ(googleeventlist::eventListPath(QStringLiteral("primary"), token, date),
              QStringLiteral("/calendar/v3/calendars/primary/events?maxResults=1000&updatedMin=2021-03-04T12:34:57.789Z"
                             "&showDeleted=true&pageToken=ab%3Dc"));
    // Without a date there is no updatedMin, and deleted events are not requested.
    EXPECT_EQ(googleeventlist::eventListPath(QStringLiteral("primary"), token, {}),
              QStringLiteral("/calendar/v3/calendars/primary/events?maxResults=1000&showDeleted=false&pageToken=ab%3Dc"));
    // An empty calendar id becomes "primary". Without a token the order changes: showDeleted comes
    // first, then updatedMin.
    EXPECT_EQ(googleeventlist::eventListPath(QString(), QString(), date),
              QStringLiteral("/calendar/v3/calendars/primary/events?maxResults=1000&showDeleted=true"
                             "&updatedMin=2021-03-04T12:34:57.789Z"));
    // Dots, underscores, hyphens and '@' are left unescaped in the calendar id.
    EXPECT_EQ(googleeventlist::eventListPath(QStringLiteral("a.b_c-d@group.calendar.google.com"), QString(), {}),
              QStringLiteral("/calendar/v3/calendars/a.b_c-d@group.calendar.google.com/events?maxResults=1000&showDeleted=false"));
    // A shared calendar's "#" would cut the path at a fragment.
    EXPECT_EQ(googleeventlist::calendarIdForPath(QStringLiteral("en.usa#holiday@group.v.calendar.google.com")),
              QStringLiteral("en.usa%23holiday@group.v.calendar.google.com"));
    const QDateTime now = utc("2021-03-18T12:00:00Z");
    // 1209600 seconds is 14 days; exactly 14 days counts as recent, one second more does not, and
    // an invalid date never does.
    EXPECT_TRUE(googleeventlist::listDateIsRecent(now.addSecs(-1209600), now));
    EXPECT_FALSE(googleeventlist::listDateIsRecent(now.addSecs(-1209601), now));
    EXPECT_FALSE(googleeventlist::listDateIsRecent({}, now));
}

TEST(GoogleEventList, EventBodiesAndZoneTextsAreWrittenByteForByte)
{
    // "-480\t60" is -480 minutes plus 60 minutes, -420 minutes in all, which is -25200 seconds and
    // written as "-07:00".
    EXPECT_EQ(HMGoogleSyncDriver::offsetSecondsFromTzData(QStringLiteral("-480\t60")), -25200);
    EXPECT_EQ(HMGoogleSyncDriver::timeZoneOffsetStringFromTzData(QStringLiteral("-480\t60")), QStringLiteral("-07:00"));
    // 60 plus 60 minutes is 120 minutes, 7200 seconds, "+02:00"; 330 minutes is 19800 seconds,
    // "+05:30".
    EXPECT_EQ(HMGoogleSyncDriver::offsetSecondsFromTzData(QStringLiteral("60\t60")), 7200);
    EXPECT_EQ(HMGoogleSyncDriver::timeZoneOffsetStringFromTzData(QStringLiteral("60\t60")), QStringLiteral("+02:00"));
    EXPECT_EQ(HMGoogleSyncDriver::offsetSecondsFromTzData(QStringLiteral("330\t0")), 19800);
    EXPECT_EQ(HMGoogleSyncDriver::timeZoneOffsetStringFromTzData(QStringLiteral("330\t0")), QStringLiteral("+05:30"));
    EXPECT_EQ(HMGoogleSyncDriver::offsetSecondsFromTzData(QStringLiteral("0\t0")), 0);
    EXPECT_EQ(HMGoogleSyncDriver::timeZoneOffsetStringFromTzData(QStringLiteral("0\t0")), QStringLiteral("+00:00"));
    // Empty zone data gives an offset of zero.
    EXPECT_EQ(HMGoogleSyncDriver::offsetSecondsFromTzData(QString()), 0);

    QVariantMap record{{QStringLiteral("Id"), QStringLiteral("8C9D1E2F0A1B4C5D9E8F7A6B5C4D3E2F")},
                       {QStringLiteral("TZ_DATA"), QStringLiteral("-480\t60")},
                       {QStringLiteral("NSDATESTARTDATE"), utc("2021-03-04T16:00:00Z")},
                       {QStringLiteral("NSDATEENDDATE"), utc("2021-03-04T17:30:00Z")},
                       {QStringLiteral("SUBJECT"), QStringLiteral("Plan \\, \"review\"")},
                       {QStringLiteral("NSNUMBERALARMTIME"), 15},
                       {QStringLiteral("RRULE"), QStringLiteral("RRULE:FREQ=WEEKLY;BYDAY=TH")},
                       {QStringLiteral("PRIVATE"), true}};
    const auto body = [](const QVariantMap &fields, const char *type) {
        return HMGoogleSyncDriver::jsonStringFromDictionary(
            HMGoogleSyncDriver::makeParameterDictionary(fields, QString::fromLatin1(type), QStringLiteral("Calendar")));
    };
    // Keys are written in alphabetical order. 16:00Z at -07:00 is written as 09:00-07:00 and
    // 17:30Z as 10:30-07:00. The backslash is dropped from the subject while its quotes are
    // JSON-escaped, the alarm becomes one popup override, and the absence of transparency is
    // written as "opaque".
    EXPECT_EQ(body(record, "insert"),
              QStringLiteral(R"({"end":{"dateTime":"2021-03-04T10:30:00-07:00"},"id":"8C9D1E2F0A1B4C5D9E8F7A6B5C4D3E2F",)"
                             R"("recurrence":["RRULE:FREQ=WEEKLY;BYDAY=TH"],"reminders":{"overrides":[{"method":"popup",)"
                             R"("minutes":15}],"useDefault":false},"start":{"dateTime":"2021-03-04T09:00:00-07:00"},)"
                             R"("summary":"Plan , \"review\"","transparency":"opaque","visibility":"private"})"));
    // An update carries no id; without zone data the time is UTC's.
    record.remove(QStringLiteral("TZ_DATA"));
    // A transparency of 1 is written as "transparent", which the check below confirms.
    record.insert(QStringLiteral("transparency"), 1);
    // Without an id, "recurrence" follows "end" directly, and the end is written at +00:00.
    EXPECT_TRUE(body(record, "update").startsWith(
        QStringLiteral(R"({"end":{"dateTime":"2021-03-04T17:30:00+00:00"},"recurrence":["RRULE:FREQ=WEEKLY;BYDAY=TH"],"r)")))
        << body(record, "update").toStdString();
    EXPECT_TRUE(body(record, "update").contains(QStringLiteral(R"("transparency":"transparent")")));
    // For an all-day record, each end carries a date only plus the record's EVENTTZ. The end date
    // is written as given, 03-05. Without PRIVATE, visibility is "default".
    const QVariantMap allDay{{QStringLiteral("TYPENUMBER"), true},
                             {QStringLiteral("NSDATESTARTDATE"), localDay(2021, 3, 4)},
                             {QStringLiteral("NSDATEENDDATE"), localDay(2021, 3, 5)},
                             {QStringLiteral("EVENTTZ"), QStringLiteral("Europe/Berlin")}};
    EXPECT_EQ(body(allDay, "insert"),
              QStringLiteral(R"({"end":{"date":"2021-03-05","timeZone":"Europe/Berlin"},"start":{"date":"2021-03-04",)"
                             R"("timeZone":"Europe/Berlin"},"transparency":"opaque","visibility":"default"})"));
    // A task goes to the Tasks body, with its local due day written as UTC midnight of the same
    // date, "completed" status and the title taken from SUBJECT.
    const QVariantMap task{{QStringLiteral("Id"), QStringLiteral("t")}, {QStringLiteral("SUBJECT"), QStringLiteral("Buy")},
                           {QStringLiteral("COMPLETED"), true}, {QStringLiteral("DUEDATE"), localDay(2021, 3, 4)}};
    EXPECT_EQ(HMGoogleSyncDriver::jsonStringFromDictionary(
                  HMGoogleSyncDriver::makeParameterDictionary(task, QStringLiteral("insert"), QStringLiteral("Tasks"))),
              QStringLiteral(R"({"due":"2021-03-04T00:00:00.000Z","id":"t","kind":"tasks#task","status":"completed","title":"Buy"})"));
}

// A write's answer is read for its top-level "updated" alone: members of nested objects, keys with
// escapes and strings holding brackets do not mislead the scan, and a text it cannot read plainly
// (cut, no object, an escaped value) gives nothing, so the caller parses it whole.
// Google's times name their moments: with Z, with an offset and fraction, without a zone (the
// system's); dates before 1600 too; a day or hour no calendar has is no date.
TEST(GoogleEventList, GoogleTimesReadAsTheMomentsTheyName)
{
    using googleeventlist::dateOfDateTime;
    // This local lambda shadows the file's text-based utc() inside this test.
    const auto utc = [](int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc()); };
    EXPECT_EQ(dateOfDateTime(QStringLiteral("2026-06-01T10:20:30Z")), utc(2026, 6, 1, 10, 20, 30));
    EXPECT_EQ(dateOfDateTime(QStringLiteral("2026-06-01T10:20:30.123+02:00")), utc(2026, 6, 1, 8, 20, 30));
    // 23:59:59 on a leap day at -05:30 is 05:29:59 UTC on March 1, so the moment crosses both a
    // day and a month boundary.
    EXPECT_EQ(dateOfDateTime(QStringLiteral("2024-02-29T23:59:59-05:30")), utc(2024, 3, 1, 5, 29, 59));
    // A time without a zone is read in the system zone, so this case depends on the zone the test
    // runs in.
    EXPECT_EQ(dateOfDateTime(QStringLiteral("2026-06-01T10:20:30")),
              QDateTime(QDate(2026, 6, 1), QTime(10, 20, 30), QTimeZone::systemTimeZone()));
    EXPECT_EQ(dateOfDateTime(QStringLiteral("1500-03-01T00:00:00Z")), utc(1500, 3, 1, 0, 0, 0));
    // 30 February, hour 24, month 13 and minute 60 are all rejected rather than rolled over.
    for (const char *text : {"2026-02-30T10:00:00Z", "2026-06-01T24:00:00Z", "2026-13-01T10:00:00Z", "2026-06-01T10:60:00Z"})
        EXPECT_FALSE(dateOfDateTime(QString::fromLatin1(text)).isValid()) << text;
}

TEST(GoogleEventList, readsTheTopLevelMemberOfAnAnswerOnly)
{
    using googleeventlist::topLevelText;
    // "updated" appears as a nested member, inside an escaped string that also holds brackets, and
    // inside an array before the top-level member, which has a space before its colon.
    const QByteArray answer = R"( {"kind": "calendar#event", "extendedProperties": {"private": {"updated": "mine"}},
        "description": "a \"updated\": \"no\" {[", "attendees": [{"updated": "x"}],
        "updated" : "2027-05-11T09:00:00.123Z", "start": {"dateTime": "2027-05-11T09:00:00Z"}}
)";
    EXPECT_EQ(topLevelText(answer, "updated"), QStringLiteral("2027-05-11T09:00:00.123Z"));
    // The key "a\"updated" only ends with the name, so it must not match.
    EXPECT_EQ(topLevelText(R"({"a\"updated": "x", "updated": "y"})", "updated"), QStringLiteral("y"));
    // A value with an escape is not read plainly, so it gives nothing.
    EXPECT_EQ(topLevelText(R"({"updated": "caf\u00e9"})", "updated"), std::nullopt);
    // A number is not a string value, so it gives nothing.
    EXPECT_EQ(topLevelText(R"({"updated": 5})", "updated"), std::nullopt);
    EXPECT_EQ(topLevelText(R"({"summary": "x"})", "updated"), std::nullopt);
    // Cutting off the last four characters drops the closing braces, and the result is nothing.
    EXPECT_EQ(topLevelText(answer.left(answer.size() - 4), "updated"), std::nullopt);
    // Text after the closing brace also gives nothing.
    EXPECT_EQ(topLevelText(R"({"updated": "y"} tail)", "updated"), std::nullopt);
    EXPECT_EQ(topLevelText(R"(["updated", "y"])", "updated"), std::nullopt);
    // An unterminated string gives nothing.
    EXPECT_EQ(topLevelText(R"({"updated": "y)", "updated"), std::nullopt);
    EXPECT_EQ(topLevelText("", "updated"), std::nullopt);
}
