// Outlook's event text read into the calendar record, worked out by hand: the zone block's offsets and
// daylight saving, the busy states, the alarm, the rule's "Z" and its count made an end date, the zone
// tables, and the escapes and weekdays of the script side.
#include "CalendarRecordTestSupport.h"
#include "datasources/calendar/HMCalendarData.h"

#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <ctime>

namespace {

using calendartest::DeviceZone;

// Zone block as Outlook writes it: DAYLIGHT from the second Sunday of March moves -0800 to -0700,
// and STANDARD from the first Sunday of November moves back to -0800, both with 1601 onsets. It
// opens the VCALENDAR and the VTIMEZONE, and pacificEvent appends the event text straight after
// it.
const char *const kPacificZone =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:US/Pacific\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010311T020000\r\nRRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\r\nTZOFFSETFROM:-0800\r\nTZOFFSETTO:-0700\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:16011104T020000\r\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\r\nTZOFFSETFROM:-0700\r\nTZOFFSETTO:-0800\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

// Builds an event whose start and end are local Pacific wall times given as yyyyMMddTHHmmss. Its
// summary, location and description carry the escapes \, \; and \n that the reader has to undo.
// The first attendee name has a doubled space, and the final CATEGORIES and OUTLOOKID lines are
// separated by bare newlines rather than CRLF.
QString pacificEvent(const char *start, const char *end)
{
    // arg runs before the tail is added, so only the %1 and %2 in the event part are replaced with
    // the two times.
    return QString::fromUtf8(kPacificZone)
        + QStringLiteral("BEGIN:VEVENT\r\nUID:0F3C\r\nSUMMARY:Planning\\, Q3\r\nLOCATION:Room 4\\; west wing\r\n"
                         "DESCRIPTION:Bring the figures\\, please\\n\\nand the plan\\n\r\n"
                         "DTSTART;TZID=\"US/Pacific\":%1\r\nDTEND;TZID=\"US/Pacific\":%2\r\n"
                         "X-MICROSOFT-CDO-ALLDAYEVENT:FALSE\r\nCLASS:PRIVATE\r\nX-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n"
                         "ATTENDEE;CN=\"Ann  Lee\";RSVP=TRUE:MAILTO:ann@example.com\r\n"
                         "ATTENDEE;CN=Bo:MAILTO:bo@example.com\r\n"
                         "CFTIMEZONE:US/Pacific\r\nBEGIN:VALARM\r\nTRIGGER;RELATED=START:-PT0H15M0S\r\nACTION:DISPLAY\r\n"
                         "DESCRIPTION:Reminder\r\nEND:VALARM\r\n")
              .arg(QLatin1String(start), QLatin1String(end))
        + QStringLiteral("\nCATEGORIES:Work\nOUTLOOKID:77");
}

// With a trailing Z, Qt::ISODate yields a UTC QDateTime, so the expected values below are instants
// that compare equal whatever the device zone.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QLatin1String(text), Qt::ISODate);
}

// gtest builds a new fixture for each test, so m_data starts fresh. Any state a call leaves in it,
// such as the instance count kept by fixOutlookRRule, lasts only within one test.
class OutlookEventText : public ::testing::Test
{
protected:
    void SetUp() override
    {
        platform::UserDefaults::standardUserDefaults().setObject(QStringLiteral("wifi"), QStringLiteral("SyncMethodSetting"));
    }
    HMCalendarData m_data;
};

} // namespace

// July 09:00 in Pacific daylight time (-0700) is 16:00Z, and December 09:00 in standard time
// (-0800) is 17:00Z, so the same zone block must yield both offsets by date.
TEST_F(OutlookEventText, AHandWrittenPacificEventInJulyAndInDecember)
{
    const DeviceZone zone("America/Los_Angeles");
    // The two QDateTime arguments carry the dates of an all-day event, as the all-day test shows;
    // a timed event passes them empty.
    const QVariantMap july = m_data.pppDictionaryForOutlookCalendarEvent(pacificEvent("20200715T090000", "20200715T100000"),
                                                                         {}, {}, QString());
    // Traced from pacificEvent: CLASS:PRIVATE gives PRIVATE true, TENTATIVE gives 1, and
    // -PT0H15M0S gives 15 minutes. Only the first attendee's name (its double space collapsed) and
    // address are kept. In NOTE the escaped double newline becomes one CRLF and the trailing
    // escaped newline is dropped. TZ_DATA is the standard offset in minutes (-0800 is -480), then
    // the daylight shift, 60 in July. The zone name US/Pacific is recorded as America/Los_Angeles.
    const QVariantMap expected{
        {"TYPENUMBER", false},
        {"NSDATESTARTDATE", utc("2020-07-15T16:00:00Z")},
        {"NSDATEENDDATE", utc("2020-07-15T17:00:00Z")},
        {"PRIVATE", true},
        {"BUSYSTATUS", qint64(1)},
        {"ATTENDEES", QStringLiteral("Ann Lee")},
        {"EMAILS", QStringLiteral("ann@example.com")},
        {"LOCATION", QStringLiteral("Room 4; west wing")},
        {"TZ_DATA", QStringLiteral("-480\t60")},
        {"EVENTTZ", QStringLiteral("America/Los_Angeles")},
        {"SUBJECT", QStringLiteral("Planning, Q3")},
        {"NOTE", QStringLiteral("Bring the figures, please\r\nand the plan")},
        {"HASALARM", true},
        {"NSNUMBERALARMTIME", qint64(15)},
        {"ISANEXCEPTION", false},
        {"NSARRAYCATEGORIES", QStringList{QStringLiteral("Work")}},
    };
    // QVariantMap keeps its keys sorted, so this checks the exact key set: UID, OUTLOOKID, CLASS
    // or any other extra key fails here.
    EXPECT_EQ(july.keys(), expected.keys());
    // Each value is checked on its own and its key is printed on failure, so a failure points at
    // the one field that went wrong.
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        EXPECT_EQ(july.value(it.key()), it.value()) << it.key().toStdString();

    const QVariantMap december =
        m_data.pppDictionaryForOutlookCalendarEvent(pacificEvent("20201215T090000", "20201215T100000"), {}, {}, QString());
    EXPECT_EQ(december.value("NSDATESTARTDATE"), utc("2020-12-15T17:00:00Z"));
    EXPECT_EQ(december.value("NSDATEENDDATE"), utc("2020-12-15T18:00:00Z"));
    // December is outside daylight saving, so the second field drops to 0 while the standard
    // offset stays -480.
    EXPECT_EQ(december.value("TZ_DATA"), QStringLiteral("-480\t0"));
}

TEST_F(OutlookEventText, BusyStatesAlarmsRulesAndTextsWithoutAZone)
{
    const DeviceZone zone("Europe/Berlin");
    // Every event read here starts and ends on 1 March 2020 with TZID UTC and has no VTIMEZONE
    // block; each check appends its own lines.
    const auto read = [this](const QString &lines) {
        return m_data.pppDictionaryForOutlookCalendarEvent(
            QStringLiteral("BEGIN:VEVENT\r\nDTSTART;TZID=\"UTC\":20200301T090000\r\nDTEND;TZID=\"UTC\":20200301T100000\r\n") + lines,
            {}, {}, QString());
    };
    // No zone block: offsets 0, the local text read as UTC.
    const QVariantMap plain = read(QString());
    // Read as Berlin time, the same 09:00 would be 08:00Z; without a zone block the text is taken
    // as UTC.
    EXPECT_EQ(plain.value("NSDATESTARTDATE"), utc("2020-03-01T09:00:00Z"));
    EXPECT_EQ(plain.value("TZ_DATA"), QStringLiteral("0\t0"));
    // With no busy line the state is -1, the same as for an unknown word such as AWAY below.
    EXPECT_EQ(plain.value("BUSYSTATUS"), qint64(-1));
    EXPECT_FALSE(plain.contains("NSNUMBERALARMTIME"));
    EXPECT_FALSE(plain.contains("RRULE"));
    EXPECT_EQ(plain.value("NOTE"), QString());
    // words and states are matched by index, and the loop bound 5 must stay equal to the length of
    // both arrays.
    const char *const words[] = {"FREE", "TENTATIVE", "BUSY", "OOF", "AWAY"};
    const qint64 states[] = {0, 1, 2, 3, -1};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read(QStringLiteral("X-MICROSOFT-CDO-BUSYSTATUS:%1\r\n").arg(QLatin1String(words[i]))).value("BUSYSTATUS"), states[i]);
    // A trigger in minutes only, or in days, gives 0; hours and minutes give their sum.
    const auto alarm = [&read](const char *trigger) {
        return read(QStringLiteral("BEGIN:VALARM\r\nTRIGGER;RELATED=START:%1\r\nEND:VALARM\r\n").arg(QLatin1String(trigger)))
            .value("NSNUMBERALARMTIME");
    };
    // One hour and 30 minutes gives 60 + 30 = 90.
    EXPECT_EQ(alarm("-PT1H30M0S"), qint64(90));
    EXPECT_EQ(alarm("-PT15M"), qint64(0));
    EXPECT_EQ(alarm("-P1D"), qint64(0));
    // An UNTIL part followed by another part gets its "Z"; at the rule's end it keeps its form.
    EXPECT_EQ(read(QStringLiteral("RRULE:FREQ=WEEKLY;UNTIL=20200401T090000;BYDAY=SU\r\n")).value("RRULE"),
              QStringLiteral("RRULE:FREQ=WEEKLY;UNTIL=20200401T090000Z;BYDAY=SU"));
    EXPECT_EQ(read(QStringLiteral("RRULE:FREQ=WEEKLY;BYDAY=SU;UNTIL=20200401T090000\r\n")).value("RRULE"),
              QStringLiteral("RRULE:FREQ=WEEKLY;BYDAY=SU;UNTIL=20200401T090000"));
    // One EXDATE line per date: the day Outlook wrote, and a UTC one in the device's zone.
    const QVariantMap excluded = read(QStringLiteral("RRULE:FREQ=DAILY;INTERVAL=1\r\nEXDATE;TZID=\"UTC\":20200303T090000\r\n"
                                                     "EXDATE;VALUE=DATE-TIME:20200304T233000Z\r\n"));
    // The TZID UTC date keeps its written day, 20200303. 23:30Z on 4 March is 00:30 on 5 March in
    // Berlin (+0100 in March), so the second date lands on 20200305.
    EXPECT_EQ(excluded.value("NSARRAYEXCEPTIONS").toStringList(), (QStringList{"20200303", "20200305"}));
}

// DTEND of an all-day event is exclusive: the text ends on 3 March, but the record ends at the
// start of 2 March.
TEST_F(OutlookEventText, AllDayEventsKeepTheirDayAndEndTheDayBefore)
{
    const DeviceZone zone("America/Los_Angeles");
    // Start and end are passed in as device-local midnights. They come back unchanged as the
    // record's start and, less one day, as its end.
    const QDateTime start(QDate(2020, 3, 1), QTime(0, 0), QTimeZone::systemTimeZone());
    const QDateTime end(QDate(2020, 3, 3), QTime(0, 0), QTimeZone::systemTimeZone());
    const QVariantMap record = m_data.pppDictionaryForOutlookCalendarEvent(
        QStringLiteral("BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20200301\r\nDTEND;VALUE=DATE:20200303\r\nX-MICROSOFT-CDO-ALLDAYEVENT:TRUE\r\n"),
        start, end, QString());
    EXPECT_EQ(record.value("TYPENUMBER"), true);
    EXPECT_EQ(record.value("NSDATESTARTDATE").toDateTime(), start);
    // 86400 seconds is one day, so 3 March 00:00 becomes 2 March 00:00 local.
    EXPECT_EQ(record.value("NSDATEENDDATE").toDateTime(), end.addSecs(-86400));
}

// COUNT is replaced in place by an UNTIL at 23:59:59 of the last occurrence's day, and the other
// parts keep their order. For the last Friday monthly from 27 March 2020, the five dates are 27
// March, 24 April, 29 May, 26 June and 31 July, hence 20200731.
TEST_F(OutlookEventText, CountedRulesBecomeRulesWithAnEndDate)
{
    const DeviceZone zone("Europe/Berlin");
    const QDateTime start(QDate(2020, 3, 1), QTime(9, 0), QTimeZone::systemTimeZone());
    EXPECT_EQ(m_data.fixOutlookRRule(QStringLiteral("FREQ=DAILY;COUNT=3;INTERVAL=1"), start),
              QStringLiteral("FREQ=DAILY;UNTIL=20200303T235959;INTERVAL=1"));
    // The count of the last rule converted is kept on the object and read back here.
    EXPECT_EQ(m_data.numberOfInstancesForOutlookRecurringEvent(), 3);
    // Three yearly occurrences from 1 March 2020 fall in 2020, 2021 and 2022, so the last day is
    // 20220301.
    EXPECT_EQ(m_data.fixOutlookRRule(QStringLiteral("FREQ=YEARLY;COUNT=3;INTERVAL=1"), start),
              QStringLiteral("FREQ=YEARLY;UNTIL=20220301T235959;INTERVAL=1"));
    // The start counts as the first day, so the 500th day is 499 days after 1 March 2020.
    const QString day500 = QDate(2020, 3, 1).addDays(499).toString(QStringLiteral("yyyyMMdd"));
    EXPECT_EQ(m_data.fixOutlookRRule(QStringLiteral("FREQ=DAILY;COUNT=500;INTERVAL=1"), start),
              QStringLiteral("FREQ=DAILY;UNTIL=%1T235959;INTERVAL=1").arg(day500));
    // The count as the rule's last part, and no count at all, leave the rule as it is.
    EXPECT_EQ(m_data.fixOutlookRRule(QStringLiteral("FREQ=DAILY;COUNT=4"), start), QStringLiteral("FREQ=DAILY;COUNT=4"));
    // A rule left as it is because COUNT is its last part does not reset the stored count, which
    // still holds 500 from the call before.
    EXPECT_EQ(m_data.numberOfInstancesForOutlookRecurringEvent(), 500);
    EXPECT_EQ(m_data.fixOutlookRRule(QStringLiteral("FREQ=WEEKLY;BYDAY=TU"), start), QStringLiteral("FREQ=WEEKLY;BYDAY=TU"));
    // A rule with no COUNT at all resets the stored count to 0.
    EXPECT_EQ(m_data.numberOfInstancesForOutlookRecurringEvent(), 0);
    // Monthly on the last Friday, five times: the fifth last Friday.
    EXPECT_EQ(m_data.fixOutlookRRule(QStringLiteral("FREQ=MONTHLY;COUNT=5;BYDAY=-1FR;INTERVAL=1"),
                                     QDateTime(QDate(2020, 3, 27), QTime(9, 0), QTimeZone::systemTimeZone())),
              QStringLiteral("FREQ=MONTHLY;UNTIL=20200731T235959;BYDAY=-1FR;INTERVAL=1"));
}

// isDstFromStartDate takes the rules of the two zone blocks: the first starts daylight time and
// the second ends it.
TEST_F(OutlookEventText, DaylightSavingAndTheZoneTables)
{
    const DeviceZone zone("America/Los_Angeles");
    const QStringList north{QStringLiteral("RRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3"), QStringLiteral("RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11")};
    // 1 July lies between the second Sunday of March and the first Sunday of November; 1 December
    // does not.
    EXPECT_TRUE(m_data.isDstFromStartDate(utc("2021-07-01T12:00:00Z"), north));
    EXPECT_FALSE(m_data.isDstFromStartDate(utc("2021-12-01T12:00:00Z"), north));
    // With only one rule the answer is false, even in July.
    EXPECT_FALSE(m_data.isDstFromStartDate(utc("2021-07-01T12:00:00Z"), {north.first()}));
    // The same two rules in reverse order mark the months outside March to November as daylight
    // time, as in a southern zone.
    const QStringList south{north.at(1), north.at(0)};
    EXPECT_FALSE(m_data.isDstFromStartDate(utc("2021-07-01T12:00:00Z"), south));
    EXPECT_TRUE(m_data.isDstFromStartDate(utc("2021-12-01T12:00:00Z"), south));

    // Several zone names share one Outlook name: Kuching reads as Asia/Singapore, and Berlin as
    // Europe/Amsterdam.
    EXPECT_EQ(HMCalendarData::outlookTimezoneNameFromTimeZoneString(QStringLiteral("Asia/Kuching")), QStringLiteral("Asia/Singapore"));
    EXPECT_EQ(HMCalendarData::outlookTimezoneNameFromTimeZoneString(QStringLiteral("America/Los_Angeles")), QStringLiteral("US/Pacific"));
    EXPECT_EQ(HMCalendarData::outlookTimezoneNameFromTimeZoneString(QStringLiteral("Europe/Berlin")), QStringLiteral("Europe/Amsterdam"));
    // A name missing from the table gives an empty string, and so does a value that is not text.
    EXPECT_EQ(HMCalendarData::outlookTimezoneNameFromTimeZoneString(QStringLiteral("Mars/Base")), QString());
    EXPECT_EQ(HMCalendarData::outlookTimezoneNameFromTimeZoneString(42), QString());
    // Without an argument, the device zone's name is looked up.
    EXPECT_EQ(HMCalendarData::outlookTimezoneNameFromSysemTimezoneName(), QStringLiteral("US/Pacific"));
    {
        const DeviceZone kuching("Asia/Kuching");
        // For the device zone, Kuching gives an empty name, though the string form above maps it
        // to Asia/Singapore; the two lookups do not give the same answer.
        EXPECT_EQ(HMCalendarData::outlookTimezoneNameFromSysemTimezoneName(), QString());
    }
    // This is the reverse mapping, from Outlook's name to the zone name the records use.
    EXPECT_EQ(HMCalendarData::hmTimeZoneFromOutlookTimeZone(QStringLiteral("US/Eastern")), QStringLiteral("America/New_York"));
    // A zone named by its region keeps its name; Outlook's name of the desktop's own zone reads as the
    // desktop names it; the names Outlook alone uses go by the table.
    EXPECT_EQ(HMCalendarData::hmTimeZoneFromOutlookTimeZone(QStringLiteral("Europe/Amsterdam")), QStringLiteral("Europe/Amsterdam"));
    EXPECT_EQ(HMCalendarData::hmTimeZoneFromOutlookTimeZone(QStringLiteral("Asia/Santiago")), QStringLiteral("America/Santiago"));
    EXPECT_EQ(HMCalendarData::hmTimeZoneFromOutlookTimeZone(QStringLiteral("US/Pacific")), QStringLiteral("America/Los_Angeles"));
    {
        const DeviceZone berlin("Europe/Berlin");
        // With Berlin as the device zone, Europe/Amsterdam (Outlook's name for Berlin) comes back
        // as Europe/Berlin, while Europe/Brussels keeps its name.
        EXPECT_EQ(HMCalendarData::hmTimeZoneFromOutlookTimeZone(QStringLiteral("Europe/Amsterdam")), QStringLiteral("Europe/Berlin"));
        EXPECT_EQ(HMCalendarData::hmTimeZoneFromOutlookTimeZone(QStringLiteral("Europe/Berlin")), QStringLiteral("Europe/Berlin"));
        EXPECT_EQ(HMCalendarData::hmTimeZoneFromOutlookTimeZone(QStringLiteral("Europe/Brussels")), QStringLiteral("Europe/Brussels"));
    }
    // Unlike the forward lookup, an unknown name passes through unchanged instead of becoming
    // empty.
    EXPECT_EQ(HMCalendarData::hmTimeZoneFromOutlookTimeZone(QStringLiteral("Somewhere/Else")), QStringLiteral("Somewhere/Else"));
}

// The test uses static helpers only, so it needs no fixture and no sync method setting.
TEST(OutlookScriptText, EscapesWeekdaysAndCorrectedStrings)
{
    // A bare double quote gets a backslash; one that is already escaped is left alone.
    EXPECT_EQ(HMCalendarData::escapedString(QStringLiteral("say \"hi\"")), QStringLiteral("say \\\"hi\\\""));
    EXPECT_EQ(HMCalendarData::escapedString(QStringLiteral("a \\\"b")), QStringLiteral("a \\\"b"));
    // A backslash before a newline is dropped and the newline kept; any other lone backslash is
    // doubled.
    EXPECT_EQ(HMCalendarData::escapedString(QStringLiteral("x\\\ny\\z")), QStringLiteral("x\ny\\\\z"));
    // Despite its name, this leaves the double quote as it is; the backslash is doubled and the
    // newline becomes backslash-n.
    EXPECT_EQ(HMCalendarData::escapeDoubleQuotesAndBackslashes(QStringLiteral("a\"b\\c\nd")), QStringLiteral("a\"b\\\\c\\nd"));
    EXPECT_EQ(HMCalendarData::escapeDoubleQuotes(QStringLiteral("a\\\"b\"c")), QStringLiteral("a\\\"b\\\"c"));
    // 29 February 2024 is a Thursday and 1 January 1601 a Monday, so Monday counts as 1 and
    // Thursday as 4.
    EXPECT_EQ(HMCalendarData::dayOfTheWeekFromYear(2024, 2, 29), 4);
    EXPECT_EQ(HMCalendarData::dayOfTheWeekFromYear(1601, 1, 1), 1);
    // Escaped commas, semicolons and backslashes are undone, and a trailing escaped newline is
    // dropped.
    EXPECT_EQ(HMCalendarData::correctedString(QStringLiteral("a\\, b\\; c\\\\d\\n")), QStringLiteral("a, b; c\\d"));
    // A pair of escaped newlines becomes one CRLF; a single escaped newline inside the text stays
    // as the two characters.
    EXPECT_EQ(HMCalendarData::correctedString(QStringLiteral("one\\n\\ntwo\\nthree")), QStringLiteral("one\r\ntwo\\nthree"));
    // A value that is not text gives an empty string.
    EXPECT_EQ(HMCalendarData::correctedString(42), QString());
}
