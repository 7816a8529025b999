// The expansion of a record's recurrence keys into occurrence dates, checked against libical's and
// python-dateutil's expansion of the same rule written as an RRULE.
#include "datasources/calendar/HMCalendarData.h"
#include "foundation/QtPrinters.h"
#include "platform/eventkit/ICalendarCodec.h"
#include "platform/eventkit/ICalendarFolder.h"
#include "platform/eventkit/support/CalendarFolderFixture.h"

#include <QProcess>

#include <gtest/gtest.h>

using eventkittest::at;

namespace {

// How a row's walk lines up with its RRULE. For OneExtra, the test drops the walk's last date
// before comparing the walk with libical's dates.
enum class Relation {
    Same,     // the record's walk gives the rule's dates
    OneExtra, // ... and one date more, a step past the last (a counted daily, weekly or monthly walk)
};

// Each date is written in UTC as "yyyy-MM-dd HH:mm", the same form the dateutil script prints, so
// the three expansions compare as plain string lists.
QStringList texts(const QList<QDateTime> &dates)
{
    QStringList result;
    for (const QDateTime &date : dates)
        result.append(date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    return result;
}

// Expands the rule with libical. The rule is wrapped in a one-event calendar whose DTSTART is the
// start in the "Z" form, and the event's occurrence starts up to windowEnd are formatted like the
// walk's dates.
QStringList libicalDates(const QDateTime &start, const QString &rule, const QDateTime &windowEnd)
{
    // iCalendar lines end in CRLF; the UID only has to be present for the event to parse.
    const QByteArray text = QStringLiteral("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\n"
                                           "DTSTART:%1\r\nRRULE:%2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
                                .arg(start.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")), rule)
                                .toUtf8();
    const auto calendar = platform::ICalendarFolder::parseCalendarText(text);
    // This is EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
    // returning void. A text that does not parse fails the test and yields an empty list.
    EXPECT_TRUE(calendar);
    if (!calendar)
        return {};
    icalcomponent *event = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
    return texts(platform::icalcodec::occurrenceStarts(event, start, windowEnd));
}

// Expands the rule with python-dateutil in a child python3 process: start, rule and end go in as
// arguments, and each occurrence comes back as one printed line.
QStringList dateutilDates(const QDateTime &start, const QString &rule, const QDateTime &windowEnd)
{
    // between(..., inc=True) keeps both bounds, so the caller passes the window end less one
    // second to leave the end itself out.
    const QString script =
        QStringLiteral("import sys, datetime\nfrom dateutil.rrule import rrulestr\nfrom dateutil.tz import UTC\n"
                       "start = datetime.datetime.fromisoformat(sys.argv[1]).replace(tzinfo=UTC)\n"
                       "end = datetime.datetime.fromisoformat(sys.argv[3]).replace(tzinfo=UTC)\n"
                       "for d in rrulestr(sys.argv[2], dtstart=start).between(start, end, inc=True):\n"
                       "    print(d.strftime('%Y-%m-%d %H:%M'))\n");
    // chopped(1) drops the last character of each ISO string (the "Z" of a UTC time); the script
    // attaches UTC itself.
    const QString output = eventkittest::runTool(QStringLiteral("/usr/bin/python3"),
                                                 {QStringLiteral("-c"), script, start.toString(Qt::ISODate).chopped(1),
                                                  rule, windowEnd.addSecs(-1).toString(Qt::ISODate).chopped(1)});
    return output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// Each row holds a record's recurrence keys, the equivalent RRULE, the dates the walk must give
// and how the two relate. The walk must give its expected dates, libical and dateutil must agree
// on the rule, and the walk must then match them.
TEST(HMBaseCalendarDataRecurrence, WalksAgreeWithLibicalAndDateutil)
{
    struct Row
    {
        const char *name;
        const char *start;
        QVariantMap keys;
        const char *rule;
        QStringList expected;
        Relation relation;
    };
    // An end date at midnight covers its whole day, as the UNTIL of 23:59:59 on 4 June shows. With
    // 2-day steps from 1 June, the walk gives 1 and 3 June, and 5 June falls past the end.
    const QVariant end4June = at("2026-06-04 00:00");
    // DAYMASK sets bit 1 << (weekday - 1) with Sunday as 1: 34 is Monday and Friday, 42 adds
    // Wednesday, 4 is Tuesday, 8 Wednesday and 16 Thursday. DAYOCCUR 5 matches BYDAY=-1, the last
    // such weekday of a month. A month without the day of month is skipped: from 31 January with
    // OCCURS 4, the walk gives January, March, May, July and August.
    const Row rows[] = {
        {"daily every 2 days, 3 times",
         "2026-06-01 09:00",
         {{"REPEAT", 1}, {"INTERVAL", 2}, {"OCCURS", 3}},
         "FREQ=DAILY;INTERVAL=2;COUNT=3",
         {"2026-06-01 09:00", "2026-06-03 09:00", "2026-06-05 09:00", "2026-06-07 09:00"},
         Relation::OneExtra},
        {"daily every 2 days until 4 June",
         "2026-06-01 09:00",
         {{"REPEAT", "1"}, {"INTERVAL", "2"}, {"NSDATEREPEATEND", end4June}},
         "FREQ=DAILY;INTERVAL=2;UNTIL=20260604T235959Z",
         {"2026-06-01 09:00", "2026-06-03 09:00"},
         Relation::Same},
        {"weekly on Monday and Friday, 4 times",
         "2026-06-01 09:00",
         {{"REPEAT", 2}, {"INTERVAL", 1}, {"DAYMASK", 34}, {"OCCURS", 4}},
         "FREQ=WEEKLY;BYDAY=MO,FR;COUNT=4",
         {"2026-06-01 09:00", "2026-06-05 09:00", "2026-06-08 09:00", "2026-06-12 09:00", "2026-06-15 09:00"},
         Relation::OneExtra},
        {"every 2 weeks on Monday, Wednesday and Friday until 30 June",
         "2026-06-01 09:00",
         {{"REPEAT", 2}, {"INTERVAL", 2}, {"DAYMASK", 42}, {"NSDATEREPEATEND", at("2026-06-30 00:00")}},
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;UNTIL=20260630T235959Z",
         {"2026-06-01 09:00", "2026-06-03 09:00", "2026-06-05 09:00", "2026-06-15 09:00", "2026-06-17 09:00",
          "2026-06-19 09:00", "2026-06-29 09:00"},
         Relation::Same},
        {"monthly on the 15th, 3 times",
         "2026-06-15 09:00",
         {{"REPEAT", 3}, {"INTERVAL", 1}, {"DAYOFMONTH", 15}, {"OCCURS", 3}},
         "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=3",
         {"2026-06-15 09:00", "2026-07-15 09:00", "2026-08-15 09:00", "2026-09-15 09:00"},
         Relation::OneExtra},
        {"monthly on the second Tuesday, 4 times",
         "2026-06-09 09:00",
         {{"REPEAT", 3}, {"INTERVAL", 1}, {"REPTDAYOPT", 1}, {"DAYMASK", 4}, {"DAYOCCUR", 2}, {"OCCURS", 4}},
         "FREQ=MONTHLY;BYDAY=2TU;COUNT=4",
         {"2026-06-09 09:00", "2026-07-14 09:00", "2026-08-11 09:00", "2026-09-08 09:00", "2026-10-13 09:00"},
         Relation::OneExtra},
        {"monthly on the last Wednesday up to the window's end",
         "2026-06-24 09:00",
         {{"REPEAT", 3}, {"INTERVAL", 1}, {"REPTDAYOPT", 1}, {"DAYMASK", 8}, {"DAYOCCUR", 5}},
         "FREQ=MONTHLY;BYDAY=-1WE",
         {"2026-06-24 09:00", "2026-07-29 09:00", "2026-08-26 09:00", "2026-09-30 09:00", "2026-10-28 09:00",
          "2026-11-25 09:00", "2026-12-30 09:00"},
         Relation::Same},
        {"every 3 months on the 1st, 2 times",
         "2026-06-01 09:00",
         {{"REPEAT", 3}, {"INTERVAL", 3}, {"DAYOFMONTH", 1}, {"OCCURS", 2}},
         "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=1;COUNT=2",
         {"2026-06-01 09:00", "2026-09-01 09:00", "2026-12-01 09:00"},
         Relation::OneExtra},
        {"yearly on 10 March, 3 times",
         "2026-03-10 09:00",
         {{"REPEAT", 4}, {"INTERVAL", 1}, {"MONTH", 3}, {"DAYOFMONTH", 10}, {"OCCURS", 3}},
         "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=10;COUNT=3",
         {"2026-03-10 09:00", "2027-03-10 09:00", "2028-03-10 09:00"},
         Relation::Same},
        {"yearly on 15 November without a month, 3 times",
         "2026-11-15 09:00",
         {{"REPEAT", 4}, {"INTERVAL", 1}, {"DAYOFMONTH", 15}, {"OCCURS", 3}},
         "FREQ=YEARLY;COUNT=3",
         {"2026-11-15 09:00", "2027-11-15 09:00", "2028-11-15 09:00"},
         Relation::Same},
        {"yearly on the fourth Thursday of November, 3 times",
         "2026-11-26 09:00",
         {{"REPEAT", 4},
          {"INTERVAL", 1},
          {"MONTH", 11},
          {"REPTDAYOPT", 1},
          {"DAYMASK", 16},
          {"DAYOCCUR", 4},
          {"OCCURS", 3}},
         "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH;COUNT=3",
         {"2026-11-26 09:00", "2027-11-25 09:00", "2028-11-23 09:00"},
         Relation::Same},
        {"monthly on the 31st from 31 January",
         "2026-01-31 09:00",
         {{"REPEAT", 3}, {"INTERVAL", 1}, {"DAYOFMONTH", 31}, {"OCCURS", 4}},
         "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=4",
         {"2026-01-31 09:00", "2026-03-31 09:00", "2026-05-31 09:00", "2026-07-31 09:00", "2026-08-31 09:00"},
         Relation::OneExtra},
        {"every second month on the 29th from 29 December, over a February without it",
         "2025-12-29 09:00",
         {{"REPEAT", 3}, {"INTERVAL", 2}, {"DAYOFMONTH", 29}},
         "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=29",
         {"2025-12-29 09:00", "2026-04-29 09:00", "2026-06-29 09:00", "2026-08-29 09:00", "2026-10-29 09:00",
          "2026-12-29 09:00"},
         Relation::Same},
        {"monthly on the 30th from 30 January, to a date",
         "2026-01-30 09:00",
         {{"REPEAT", 3}, {"INTERVAL", 1}, {"DAYOFMONTH", 30}, {"NSDATEREPEATEND", at("2026-04-30 00:00")}},
         "FREQ=MONTHLY;BYMONTHDAY=30;UNTIL=20260430T235959Z",
         {"2026-01-30 09:00", "2026-03-30 09:00", "2026-04-30 09:00"},
         Relation::Same},
    };
    // One data object, with its range ending 1 January 2027, serves every row. Walks without a
    // count or end date stop there, as the last-Wednesday row ending on 30 December shows.
    HMCalendarData data;
    const QDateTime windowEnd = at("2027-01-01 00:00");
    data.setCalendarDateRangeEnd(windowEnd);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QDateTime start = at(row.start);
        QVariantMap keys = row.keys;
        std::optional<QList<QDateTime>> dates;
        // The REPEAT key picks the walk: 1 is daily, 2 weekly, 3 monthly, and any other value
        // yearly.
        switch (keys.value(QStringLiteral("REPEAT")).toInt()) {
        case 1:
            dates = data.instancesForDailyRecurrenceStartingOn(start, keys, false);
            break;
        case 2:
            dates = data.instancesForWeeklyRecurrenceStartingOn(start, keys, false);
            break;
        case 3:
            dates = data.instancesForMonthlyRecurrenceStartingOn(start, keys, false);
            break;
        default:
            dates = data.instancesForYearlyRecurrenceStartingOn(start, keys, false);
        }
        // A walk that returns no list ends the test here.
        ASSERT_TRUE(dates);
        const QStringList walked = texts(*dates);
        EXPECT_EQ(walked, row.expected);

        // Without a count or an end date the walk stops at the window's end; the rule is cut there too.
        const bool open = !keys.contains(QStringLiteral("OCCURS")) && !keys.contains(QStringLiteral("NSDATEREPEATEND"));
        // For an open walk, libical gets the window end plus a second, and dateutil, after its
        // one-second cut, gets the window end itself as an inclusive bound. Otherwise the bound in
        // 2031 lies beyond every row's count or end date, so the rule ends by itself.
        const QDateTime ruleEnd = open ? windowEnd.addSecs(1) : at("2031-01-01 00:00");
        const QStringList fromLibical = libicalDates(start, QString::fromLatin1(row.rule), ruleEnd);
        // The two libraries must agree before either is taken as the measure of the walk.
        EXPECT_EQ(fromLibical, dateutilDates(start, QString::fromLatin1(row.rule), ruleEnd));
        QStringList comparable = walked;
        // The walk's extra date is one step past the rule's last. For example, daily every 2 days
        // with OCCURS 3 gives 1, 3, 5 and 7 June, against COUNT=3's first three.
        if (row.relation == Relation::OneExtra)
            comparable.removeLast();
        EXPECT_EQ(comparable, fromLibical);
    }
}

// Covers walks given keys that do not fit them, empty or zero keys, and the final-date-only mode,
// all from Wednesday 3 June under a range ending 1 August 2026.
TEST(HMBaseCalendarDataRecurrence, EdgeCasesOfTheWalks)
{
    HMCalendarData data;
    data.setCalendarDateRangeEnd(at("2026-08-01 00:00"));
    const QDateTime wednesday = at("2026-06-03 09:00");
    // A daily walk refuses REPEAT 0 or 2, and a yearly walk refuses empty keys: each returns no
    // list.
    EXPECT_FALSE(data.instancesForDailyRecurrenceStartingOn(wednesday, {{"REPEAT", 0}}, false));
    EXPECT_FALSE(data.instancesForDailyRecurrenceStartingOn(wednesday, {{"REPEAT", 2}}, false));
    EXPECT_FALSE(data.instancesForYearlyRecurrenceStartingOn(wednesday, {}, false));
    // The expected dates keep the mask's spacing from the start rather than its weekdays. Monday
    // to Friday is four days and Friday to Monday three, so from Wednesday 3 June they are 7, 10
    // and 14 June.
    EXPECT_EQ(texts(*data.instancesForWeeklyRecurrenceStartingOn(
                  wednesday, {{"REPEAT", 2}, {"INTERVAL", 1}, {"DAYMASK", 34}, {"OCCURS", 3}}, false)),
              (QStringList{"2026-06-03 09:00", "2026-06-07 09:00", "2026-06-10 09:00", "2026-06-14 09:00"}));
    // An empty mask repeats on the start's weekday: every two weeks from 3 June gives 17 June and
    // 1 July, again one date past OCCURS 2.
    EXPECT_EQ(texts(*data.instancesForWeeklyRecurrenceStartingOn(
                  wednesday, {{"REPEAT", 2}, {"INTERVAL", 2}, {"DAYMASK", 0}, {"OCCURS", 2}}, false)),
              (QStringList{"2026-06-03 09:00", "2026-06-17 09:00", "2026-07-01 09:00"}));
    // Without INTERVAL or a count, the monthly walk gives 3 June and 3 July, the dates before the
    // range end.
    EXPECT_EQ(
        data.instancesForMonthlyRecurrenceStartingOn(wednesday, {{"REPEAT", 3}, {"DAYOFMONTH", 3}}, false)->size(), 2);
    // The yearly walk without a count or end date is not held to the range end of 1 August: it is
    // expected to give 120 dates.
    EXPECT_EQ(
        data.instancesForYearlyRecurrenceStartingOn(wednesday, {{"REPEAT", 4}, {"MONTH", 6}, {"DAYOFMONTH", 3}}, false)
            ->size(),
        120);
    // An INTERVAL of 0 steps by one day, the same as an INTERVAL of 1.
    EXPECT_EQ(texts(*data.instancesForDailyRecurrenceStartingOn(
                  wednesday, {{"REPEAT", 1}, {"INTERVAL", 0}, {"OCCURS", 2}}, false)),
              (QStringList{"2026-06-03 09:00", "2026-06-04 09:00", "2026-06-05 09:00"}));
    // With the last argument true, only the walk's final date comes back: 3 June plus OCCURS 5
    // days is 8 June.
    EXPECT_EQ(texts(*data.instancesForDailyRecurrenceStartingOn(wednesday,
                                                                {{"REPEAT", 1}, {"INTERVAL", 1}, {"OCCURS", 5}}, true)),
              QStringList{"2026-06-08 09:00"});
}

// Checks the conversions between the HM day mask, one bit per weekday from Sunday as 1, and single
// weekday numbers from 1 (Sunday) to 7 (Saturday).
TEST(HMBaseCalendarDataRecurrence, WeekdayConversions)
{
    // A rule on the nth weekday takes the highest weekday of its mask; Sunday when the mask names none.
    for (const qint64 mask : {0, -4, 128})
        EXPECT_EQ(HMBaseCalendarData::appleDayFromHmMonthDay(mask), 1) << mask;
    // A single bit maps to its weekday: 4 is the third bit, Tuesday. 34 has the bits for Monday
    // and Friday and gives Friday.
    EXPECT_EQ(HMBaseCalendarData::appleDayFromHmMonthDay(4), 3);
    EXPECT_EQ(HMBaseCalendarData::appleDayFromHmMonthDay(64), 7);
    EXPECT_EQ(HMBaseCalendarData::appleDayFromHmMonthDay(34), 6);
    // Weekday numbers outside 1 to 7 give an empty mask; inside that range, day n gives 1 << (n -
    // 1).
    for (const qint64 day : {0, 8})
        EXPECT_EQ(HMBaseCalendarData::hmMonthDayFromAppleDay(day), 0) << day;
    EXPECT_EQ(HMBaseCalendarData::hmMonthDayFromAppleDay(1), 1);
    EXPECT_EQ(HMBaseCalendarData::hmMonthDayFromAppleDay(3), 4);
    EXPECT_EQ(HMBaseCalendarData::hmMonthDayFromAppleDay(7), 64);
    // 65 is bits 1 and 64, Sunday and Saturday. A zero or negative mask names no day, and {2, 6}
    // packs back to 34.
    EXPECT_EQ(HMBaseCalendarData::appleDaysFromHmDayMask(65), (QList<int>{1, 7}));
    EXPECT_EQ(HMBaseCalendarData::appleDaysFromHmDayMask(0), QList<int>{});
    EXPECT_EQ(HMBaseCalendarData::appleDaysFromHmDayMask(-3), QList<int>{});
    EXPECT_EQ(HMBaseCalendarData::hmDayMaskFromAppleDays({2, 6}), 34);
}
