// A series' first occurrence in a window, found by a walk that may begin near the window instead of at
// the series' start, checked against the whole walk from the start; the whole walk, kept as runs of
// equal steps, checked against the list of its starts; and other programs' series walked as libical
// walks them.
#include "foundation/QtPrinters.h"
#include "platform/eventkit/ICalendarCodec.h"
#include "platform/eventkit/ICalendarFolder.h"
#include "platform/eventkit/support/CalendarFolderFixture.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using eventkittest::at;

namespace {

// A zone whose clocks go from 02:00 to 03:00 on the last Sunday of March and back on the last Sunday of
// October, and one that moves on half an hour at 02:00 on the first Sunday of October.
const QByteArray kZones = "BEGIN:VTIMEZONE\r\nTZID:Test/Hour\r\n"
                          "BEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
                          "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
                          "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
                          "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                          "BEGIN:VTIMEZONE\r\nTZID:Test/Half\r\n"
                          "BEGIN:DAYLIGHT\r\nDTSTART:20081005T020000\r\nTZOFFSETFROM:+1030\r\nTZOFFSETTO:+1100\r\n"
                          "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\r\nEND:DAYLIGHT\r\n"
                          "BEGIN:STANDARD\r\nDTSTART:20080406T020000\r\nTZOFFSETFROM:+1100\r\nTZOFFSETTO:+1030\r\n"
                          "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Series starts in UTC, floating, all day on a leap day, and at times of day that a zone's clocks skip
// (a whole hour, half an hour) or pass twice, or do not touch; rules with and without COUNT or UNTIL.
const QList<QByteArray> kStarts = {"DTSTART:20140310T090000Z",
                                  "DTSTART:20130131T080000",
                                  "DTSTART;VALUE=DATE:20120229",
                                  "DTSTART;TZID=Test/Hour:20140330T023000",
                                  "DTSTART;TZID=Test/Hour:20141026T023000",
                                  "DTSTART;TZID=Test/Hour:20131231T093000",
                                  "DTSTART;TZID=Test/Half:20121007T021500",
                                  "DTSTART;TZID=Test/Half:20120101T184500"};
const QList<QByteArray> kRules = {"FREQ=DAILY",
                                 "FREQ=DAILY;INTERVAL=3",
                                 "FREQ=DAILY;COUNT=3000",
                                 "FREQ=WEEKLY;INTERVAL=2;COUNT=300",
                                 "FREQ=WEEKLY;INTERVAL=5",
                                 "FREQ=WEEKLY;BYDAY=MO,WE,FR",
                                 "FREQ=WEEKLY;INTERVAL=3;UNTIL=20300101T000000Z",
                                 "FREQ=MONTHLY;BYDAY=-1FR",
                                 "FREQ=MONTHLY;BYMONTHDAY=31",
                                 "FREQ=MONTHLY;INTERVAL=5;COUNT=40",
                                 "FREQ=MONTHLY",
                                 "FREQ=YEARLY;COUNT=30",
                                 "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29",
                                 "FREQ=YEARLY;INTERVAL=3",
                                 "FREQ=DAILY;BYHOUR=1,2,3;INTERVAL=9"};

// The master of a series of the start and rule, with the further properties given.
std::shared_ptr<icalcomponent> seriesCalendar(const QByteArray &start, const QByteArray &rule,
                                              const QByteArray &more = "DURATION:PT1H\r\n")
{
    return platform::ICalendarFolder::parseCalendarText(eventkittest::calendarText(
        kZones + eventkittest::eventItem("walk", start + "\r\n" + more + "RRULE:" + rule + "\r\nSUMMARY:Walk\r\n")));
}

// The first start of the whole walk that overlaps the window.
std::optional<QDateTime> firstOfWholeWalk(icalcomponent *master, const QDateTime &windowStart,
                                          const QDateTime &windowEnd)
{
    const QList<QDateTime> starts = platform::icalcodec::occurrenceStarts(master, windowStart, windowEnd);
    return starts.isEmpty() ? std::nullopt : std::optional<QDateTime>(starts.first());
}

} // namespace

// Rules stepped here and walked by libical, from starts years before the windows.
TEST(ICalendarCodecWalk, FirstOccurrenceInAWindowIsTheWholeWalksFirst)
{
    const QList<std::pair<QDateTime, QDateTime>> windows = {
        {at("2023-12-10 00:00"), at("2027-12-10 00:00")}, {at("2026-03-29 00:00"), at("2026-03-30 00:00")},
        {at("2026-10-04 13:00"), at("2026-10-05 00:00")}, {at("2031-01-01 00:00"), at("2031-02-01 00:00")},
        {at("2040-06-01 00:00"), at("2045-01-01 00:00")}, {at("2010-01-01 00:00"), at("2014-01-01 00:00")}};
    qsizetype found = 0;
    for (const QByteArray &start : kStarts) {
        for (const QByteArray &rule : kRules) {
            SCOPED_TRACE((start + ' ' + rule).toStdString());
            const auto calendar = seriesCalendar(start, rule);
            ASSERT_TRUE(calendar);
            icalcomponent *master = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
            for (const auto &[windowStart, windowEnd] : windows) {
                const std::optional<QDateTime> expected = firstOfWholeWalk(master, windowStart, windowEnd);
                EXPECT_EQ(platform::icalcodec::firstOccurrence(master, windowStart, windowEnd, {}), expected)
                    << windowStart.toString(Qt::ISODate).toStdString();
                found += expected.has_value();
            }
        }
    }
    EXPECT_GT(found, 250);
}

// A walk keeps its starts as runs of equal steps. Every window asked of it gets the starts that overlap
// it, as a look through the whole list of starts finds them, and every start is found in it: for rules
// whose steps change with the month, the weekday and the zone's offset, with deleted occurrences that
// break the runs, and with occurrences of no length, which overlap a window they start in.
TEST(ICalendarCodecWalk, AWalkKeptAsRunsGivesEachWindowTheStartsTheWholeListGives)
{
    const QList<QByteArray> variants = {"DURATION:PT1H\r\n",
                                        "DURATION:PT0S\r\nEXDATE:20261031T090000Z,20261102T090000Z\r\n",
                                        "DURATION:P3D\r\nEXDATE;VALUE=DATE:20260301,20260302\r\n"};
    const QDateTime horizon = at("2046-01-01 00:00");
    qsizetype windowsWithStarts = 0;
    for (const QByteArray &start : kStarts) {
        for (const QByteArray &rule : kRules) {
            for (const QByteArray &more : variants) {
                SCOPED_TRACE((start + ' ' + rule + ' ' + more).toStdString());
                const auto calendar = seriesCalendar(start, rule, more);
                ASSERT_TRUE(calendar);
                icalcomponent *master = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
                const platform::ICalendarOccurrences walk = platform::icalcodec::expandOccurrences(master, horizon);
                const QList<qint64> all = walk.starts.all();
                ASSERT_EQ(all.size(), walk.starts.size());
                ASSERT_TRUE(std::adjacent_find(all.cbegin(), all.cend(), std::greater_equal<>()) == all.cend());
                for (qsizetype index = 0; index < all.size(); index += 7) {
                    EXPECT_TRUE(walk.starts.contains(all.at(index)));
                    EXPECT_FALSE(walk.starts.contains(all.at(index) + 1));
                }
                // Windows of every width, some of them beginning or ending on an occurrence's start.
                QList<std::pair<QDateTime, QDateTime>> windows = {{QDateTime(), at("2030-01-01 00:00")},
                                                                  {at("2025-06-01 00:00"), at("2025-06-02 00:00")},
                                                                  {at("2010-01-01 00:00"), horizon}};
                QList<QDateTime> occurrences;
                for (const qint64 startMs : all)
                    occurrences.append(QDateTime::fromMSecsSinceEpoch(startMs, Qt::UTC));
                for (qsizetype index = 0; index < all.size(); index += std::max<qsizetype>(1, all.size() / 12)) {
                    const QDateTime occurrence = QDateTime::fromMSecsSinceEpoch(all.at(index), Qt::UTC);
                    windows.append({occurrence, occurrence.addDays(40)});
                    windows.append({occurrence.addSecs(-7200), occurrence});
                    windows.append({occurrence.addSecs(1800), occurrence.addSecs(1801)});
                }
                for (const auto &[windowStart, windowEnd] : windows) {
                    QList<QDateTime> expected;
                    for (const QDateTime &occurrence : occurrences) {
                        if (platform::icalcodec::overlapsWindow(occurrence, walk.lengthSeconds, windowStart, windowEnd))
                            expected.append(occurrence);
                    }
                    EXPECT_EQ(platform::icalcodec::occurrencesOverlapping(walk, windowStart, windowEnd), expected)
                        << windowStart.toString(Qt::ISODate).toStdString() << " "
                        << windowEnd.toString(Qt::ISODate).toStdString();
                    windowsWithStarts += !expected.isEmpty();
                }
            }
        }
    }
    EXPECT_GT(windowsWithStarts, 1500);
}

// A daily series in UTC is one run however many years it is walked; in a zone with daylight saving,
// a run for each change of the offset.
TEST(ICalendarCodecWalk, AWalkOfARegularRuleTakesAFewBytes)
{
    const QDateTime horizon = at("2046-01-01 00:00");
    const auto utc = seriesCalendar("DTSTART:20140310T090000Z", "FREQ=DAILY");
    const auto zoned = seriesCalendar("DTSTART;TZID=Test/Hour:20131231T093000", "FREQ=DAILY");
    ASSERT_TRUE(utc && zoned);
    const platform::ICalendarOccurrences utcWalk = platform::icalcodec::expandOccurrences(
        icalcomponent_get_first_component(utc.get(), ICAL_VEVENT_COMPONENT), horizon);
    const platform::ICalendarOccurrences zonedWalk = platform::icalcodec::expandOccurrences(
        icalcomponent_get_first_component(zoned.get(), ICAL_VEVENT_COMPONENT), horizon);
    EXPECT_GT(utcWalk.starts.size(), 11000);
    EXPECT_LE(utcWalk.starts.runs().size(), 16);
    EXPECT_GT(zonedWalk.starts.size(), 11000);
    // Three runs a year (to spring, to autumn, to the year's end across its change), a few bytes each.
    EXPECT_LE(zonedWalk.starts.runs().size(), 33 * 3 * 10);
}

namespace {

// The rule with parts added that change none of its starts but make libical walk it: every month named
// for a rule of days, weeks or months; for a yearly one its start's month and hour, or for a day's
// start its day of the month on any weekday.
icalrecurrencetype walkedByLibical(icalrecurrencetype rule, const icaltimetype &start)
{
    const auto setOnly = [](short *part, std::initializer_list<short> values) {
        short *at = part;
        for (const short value : values)
            *at++ = value;
        *at = ICAL_RECURRENCE_ARRAY_MAX;
    };
    if (rule.freq != ICAL_YEARLY_RECURRENCE) {
        setOnly(rule.by_month, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        return rule;
    }
    if (rule.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX)
        setOnly(rule.by_month, {short(start.month)});
    if (!start.is_date) {
        setOnly(rule.by_hour, {short(start.hour)});
        return rule;
    }
    if (rule.by_month_day[0] == ICAL_RECURRENCE_ARRAY_MAX)
        setOnly(rule.by_month_day, {short(start.day)});
    setOnly(rule.by_day, {1, 2, 3, 4, 5, 6, 7});
    return rule;
}

} // namespace

// Every series in other programs' calendars walks to the starts libical's own walk of its rule gives:
// each rule as it stands (stepped here where it only repeats its start, UNTIL and COUNT included), and
// with parts added that make libical walk it.
TEST(ICalendarCodecWalk, OtherProgramsSeriesWalkAsLibicalWalksThem)
{
    const QDir corpus(QStringLiteral(HM_INTEROP_CORPUS "/calendar"));
    if (!corpus.exists())
        GTEST_SKIP() << "no interop corpus";
    const QDateTime horizon = at("2036-01-01 00:00");
    qsizetype compared = 0;
    qsizetype withUntil = 0;
    for (const QString &name : corpus.entryList({QStringLiteral("*.ics")}, QDir::Files)) {
        QFile file(corpus.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const auto calendar = platform::ICalendarFolder::parseCalendarText(file.readAll());
        for (icalcomponent *event = calendar ? icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT)
                                             : nullptr;
             event; event = icalcomponent_get_next_component(calendar.get(), ICAL_VEVENT_COMPONENT)) {
            icalproperty *property = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
            const icaltimetype start = icalcomponent_get_dtstart(event);
            if (!property || icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) ||
                icaltime_is_null_time(start))
                continue;
            const icalrecurrencetype rule = icalproperty_get_rrule(property);
            // A rule of another calendar scale means other months by the same parts.
            if (rule.freq < ICAL_DAILY_RECURRENCE || rule.freq > ICAL_YEARLY_RECURRENCE || rule.rscale ||
                (rule.freq != ICAL_YEARLY_RECURRENCE && rule.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX))
                continue;
            SCOPED_TRACE(name.toStdString() + ' ' + icalproperty_get_value_as_string(property));
            const QList<qint64> walked = platform::icalcodec::expandOccurrences(event, horizon).starts.all();
            icalproperty_set_rrule(property, walkedByLibical(rule, start));
            EXPECT_EQ(walked, platform::icalcodec::expandOccurrences(event, horizon).starts.all());
            ++compared;
            withUntil += !icaltime_is_null_time(rule.until);
        }
    }
    EXPECT_GT(compared, 60) << compared;
    EXPECT_GT(withUntil, 20) << withUntil;
}
