// Files other programs wrote, synced to the phone, edited there and synced back: the edit changes the
// property the phone changed and the stamps, and every other line of the file stays as it was, byte
// for byte, in every time zone.
#include "CalendarSyncSupport.h"
#include "WiFiSyncTestSupport.h"

#include "foundation/QtPrinters.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using phonepeer::Conduit;

namespace {

// A meeting as another program writes it: its own zone, an organizer and attendees, a sound alarm,
// properties of its own, a line libical cannot read, and LF line ends.
const QByteArray kMeeting = "BEGIN:VCALENDAR\n"
                            "VERSION:2.0\n"
                            "PRODID:-//Other Program//Calendar 1.0//EN\n"
                            "X-WR-CALNAME:Team\n"
                            "BEGIN:VTIMEZONE\n"
                            "TZID:Europe/Berlin\n"
                            "BEGIN:STANDARD\n"
                            "DTSTART:19701025T030000\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\n"
                            "TZOFFSETFROM:+0200\n"
                            "TZOFFSETTO:+0100\n"
                            "TZNAME:CET\n"
                            "END:STANDARD\n"
                            "BEGIN:DAYLIGHT\n"
                            "DTSTART:19700329T020000\n"
                            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\n"
                            "TZOFFSETFROM:+0100\n"
                            "TZOFFSETTO:+0200\n"
                            "TZNAME:CEST\n"
                            "END:DAYLIGHT\n"
                            "END:VTIMEZONE\n"
                            "BEGIN:VEVENT\n"
                            "UID:planning-2027@other.example\n"
                            "DTSTAMP:20261201T100000Z\n"
                            "CREATED:20261201T100000Z\n"
                            "DTSTART;TZID=Europe/Berlin:20270112T100000\n"
                            "DTEND;TZID=Europe/Berlin:20270112T113000\n"
                            "SUMMARY:Planning\n"
                            "LOCATION:Room 4\n"
                            "ORGANIZER;CN=\"Ana, Lead\":mailto:ana@other.example\n"
                            "ATTENDEE;PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;CN=Bo:mailto:bo@other.ex\n"
                            " ample\n"
                            "X-OTHER-COLOUR;X-SCHEME=rgb:#336699\n"
                            "CATEGORIES:\n"
                            "CLASS:PRIVATE\n"
                            "BEGIN:VALARM\n"
                            "ACTION:AUDIO\n"
                            "TRIGGER:-PT10M\n"
                            "X-OTHER-SOUND:bell\n"
                            "END:VALARM\n"
                            "END:VEVENT\n"
                            "END:VCALENDAR\n";

// A floating all-day-less task a to-do program wrote, CRLF line ends, a property of its own.
const QByteArray kTask = "BEGIN:VCALENDAR\r\n"
                         "VERSION:2.0\r\n"
                         "PRODID:-//Other Program//Tasks 2.0//EN\r\n"
                         "BEGIN:VTODO\r\n"
                         "UID:task-2027@other.example\r\n"
                         "DTSTAMP:20261201T100000Z\r\n"
                         "SUMMARY:Water the plants\r\n"
                         "DUE;VALUE=DATE:20270115\r\n"
                         "X-OTHER-LIST:home\r\n"
                         "STATUS:NEEDS-ACTION\r\n"
                         "END:VTODO\r\n"
                         "END:VCALENDAR\r\n";

// A weekly series of another program since 2026, one occurrence removed and one moved, and a yearly
// all-day event since 2020: edits keep their history, overrides and dates.
const QByteArray kSeries = "BEGIN:VCALENDAR\r\n"
                           "VERSION:2.0\r\n"
                           "PRODID:-//Other Program//Calendar 1.0//EN\r\n"
                           "BEGIN:VEVENT\r\n"
                           "UID:weekly-2026@other.example\r\n"
                           "DTSTAMP:20261001T100000Z\r\n"
                           "DTSTART:20261005T080000Z\r\n"
                           "DTEND:20261005T090000Z\r\n"
                           "RRULE:FREQ=WEEKLY;COUNT=30\r\n"
                           "EXDATE:20270111T080000Z\r\n"
                           "SUMMARY:Weekly review\r\n"
                           "X-OTHER-ID:77\r\n"
                           "END:VEVENT\r\n"
                           "BEGIN:VEVENT\r\n"
                           "UID:weekly-2026@other.example\r\n"
                           "RECURRENCE-ID:20270118T080000Z\r\n"
                           "DTSTAMP:20261001T100000Z\r\n"
                           "DTSTART:20270119T130000Z\r\n"
                           "DTEND:20270119T140000Z\r\n"
                           "SUMMARY:Weekly review (Tuesday)\r\n"
                           "END:VEVENT\r\n"
                           "END:VCALENDAR\r\n";
const QByteArray kBirthday = "BEGIN:VCALENDAR\r\n"
                             "VERSION:2.0\r\n"
                             "PRODID:-//Other Program//Calendar 1.0//EN\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:birthday@other.example\r\n"
                             "DTSTAMP:20200101T100000Z\r\n"
                             "DTSTART;VALUE=DATE:20200125\r\n"
                             "DTEND;VALUE=DATE:20200126\r\n"
                             "RRULE:FREQ=YEARLY\r\n"
                             "SUMMARY:Birthday\r\n"
                             "TRANSP:TRANSPARENT\r\n"
                             "END:VEVENT\r\n"
                             "END:VCALENDAR\r\n";

// An invitation to one occurrence of a series whose master is not here.
const QByteArray kInvitation = "BEGIN:VCALENDAR\r\n"
                               "VERSION:2.0\r\n"
                               "PRODID:-//Other Program//Mail 3.1//EN\r\n"
                               "METHOD:REQUEST\r\n"
                               "BEGIN:VEVENT\r\n"
                               "UID:board-series@other.example\r\n"
                               "RECURRENCE-ID:20270114T150000Z\r\n"
                               "SEQUENCE:3\r\n"
                               "DTSTAMP:20261201T100000Z\r\n"
                               "DTSTART:20270114T160000Z\r\n"
                               "DTEND:20270114T170000Z\r\n"
                               "SUMMARY:Board meeting\r\n"
                               "ORGANIZER;CN=Chair:mailto:chair@other.example\r\n"
                               "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:me@other.example\r\n"
                               "END:VEVENT\r\n"
                               "END:VCALENDAR\r\n";
// Floating times, a zone libical does not know by name (its VTIMEZONE given), and lines libical
// cannot read: an empty RRULE and CATEGORIES, a period RDATE (an event the phone cannot hold), a LINK.
const QByteArray kOddities = "BEGIN:VCALENDAR\r\n"
                             "VERSION:2.0\r\n"
                             "PRODID:-//Other Program//Exporter//EN\r\n"
                             "BEGIN:VTIMEZONE\r\n"
                             "TZID:W. Europe Standard Time\r\n"
                             "BEGIN:STANDARD\r\n"
                             "DTSTART:16011028T030000\r\n"
                             "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
                             "TZOFFSETFROM:+0200\r\n"
                             "TZOFFSETTO:+0100\r\n"
                             "END:STANDARD\r\n"
                             "BEGIN:DAYLIGHT\r\n"
                             "DTSTART:16010325T020000\r\n"
                             "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
                             "TZOFFSETFROM:+0100\r\n"
                             "TZOFFSETTO:+0200\r\n"
                             "END:DAYLIGHT\r\n"
                             "END:VTIMEZONE\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:floating@other.example\r\n"
                             "DTSTAMP:20261201T100000Z\r\n"
                             "DTSTART:20270115T090000\r\n"
                             "DTEND:20270115T100000\r\n"
                             "SUMMARY:Yoga\r\n"
                             "RRULE:\r\n"
                             "CATEGORIES:\r\n"
                             "LINK;LINKREL=related;VALUE=URI:https://other.example/yoga\r\n"
                             "END:VEVENT\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:zoned@other.example\r\n"
                             "DTSTAMP:20261201T100000Z\r\n"
                             "DTSTART;TZID=W. Europe Standard Time:20270116T100000\r\n"
                             "DTEND;TZID=W. Europe Standard Time:20270116T113000\r\n"
                             "SUMMARY:Dentist\r\n"
                             "END:VEVENT\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:periods@other.example\r\n"
                             "DTSTAMP:20261201T100000Z\r\n"
                             "DTSTART:20270118T090000Z\r\n"
                             "DURATION:PT1H\r\n"
                             "RDATE;VALUE=PERIOD:20270120T090000Z/20270120T100000Z\r\n"
                             "SUMMARY:Courses\r\n"
                             "END:VEVENT\r\n"
                             "END:VCALENDAR\r\n";

// An event of another program with two alarms nothing tells apart but their place, and a second event
// of its own UID after it in the file, each with lines of the other program's own.
const QByteArray kTwoAlarmsAndAnEvent = "BEGIN:VCALENDAR\r\n"
                                        "VERSION:2.0\r\n"
                                        "PRODID:-//Other Program//Calendar 1.0//EN\r\n"
                                        "BEGIN:VEVENT\r\n"
                                        "UID:dentist-2027@other.example\r\n"
                                        "DTSTAMP:20261201T100000Z\r\n"
                                        "DTSTART:20270113T080000Z\r\n"
                                        "DTEND:20270113T090000Z\r\n"
                                        "SUMMARY:Dentist\r\n"
                                        "X-OTHER-ID:12\r\n"
                                        "BEGIN:VALARM\r\n"
                                        "ACTION:DISPLAY\r\n"
                                        "DESCRIPTION:Dentist tomorrow\r\n"
                                        "TRIGGER:-P1D\r\n"
                                        "X-OTHER-SNOOZE:0\r\n"
                                        "END:VALARM\r\n"
                                        "BEGIN:VALARM\r\n"
                                        "ACTION:DISPLAY\r\n"
                                        "DESCRIPTION:Dentist soon\r\n"
                                        "TRIGGER:-PT30M\r\n"
                                        "X-OTHER-SNOOZE:1\r\n"
                                        "END:VALARM\r\n"
                                        "END:VEVENT\r\n"
                                        "BEGIN:VEVENT\r\n"
                                        "UID:pharmacy-2027@other.example\r\n"
                                        "DTSTAMP:20261201T100000Z\r\n"
                                        "DTSTART:20270114T080000Z\r\n"
                                        "DTEND:20270114T083000Z\r\n"
                                        "SUMMARY:Pharmacy\r\n"
                                        "X-OTHER-ID:13\r\n"
                                        "END:VEVENT\r\n"
                                        "END:VCALENDAR\r\n";

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

bool isStamp(const QByteArray &line)
{
    return line.startsWith("DTSTAMP") || line.startsWith("LAST-MODIFIED") || line.startsWith("SEQUENCE");
}

// The text's physical lines, the stamps left out: what an edit may change beyond its own property
// shows as a difference here.
std::string linesWithoutStamps(const QByteArray &text)
{
    QList<QByteArray> lines;
    bool isInStamp = false;
    for (const QByteArray &line : text.split('\n')) {
        const bool continues = line.startsWith(' ') || line.startsWith('\t');
        isInStamp = continues ? isInStamp : isStamp(line);
        if (!isInStamp)
            lines.append(line);
    }
    return lines.join('\n').toStdString();
}

class ForeignFileSyncTest : public ::testing::TestWithParam<const char *>
{
};

// Both files reach the phone; a new title for the meeting and a new note for the task come back;
// each file then differs from what the other program wrote in that property and the stamps only.
TEST_P(ForeignFileSyncTest, PhoneEditChangesOnlyWhatThePhoneChanged)
{
    CalendarSyncRun run(GetParam());
    const QString meetingPath = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/planning.ics");
    const QString taskPath = run.calendarFolder(QStringLiteral("todo")) + QStringLiteral("/plants.ics");
    writeFile(meetingPath, kMeeting);
    writeFile(taskPath, kTask);
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    EXPECT_EQ(readFile(meetingPath), kMeeting) << "the first sync rewrote the meeting";
    EXPECT_EQ(readFile(taskPath), kTask) << "the first sync rewrote the task";
    const auto meeting = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Planning"));
    const auto task = run.phoneRecord(Conduit::Tasks, QStringLiteral("SUBJECT"), QStringLiteral("Water the plants"));
    ASSERT_TRUE(meeting && task);

    QMap<QString, QString> renamed = meeting->fields;
    renamed.insert(QStringLiteral("SUBJECT"), QStringLiteral("Planning, moved on"));
    ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Calendar, meeting->uid, renamed));
    QMap<QString, QString> noted = task->fields;
    noted.insert(QStringLiteral("NOTE"), QStringLiteral("Twice a week"));
    ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Tasks, task->uid, noted));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();

    EXPECT_EQ(linesWithoutStamps(readFile(meetingPath)),
              linesWithoutStamps(QByteArray(kMeeting).replace("SUMMARY:Planning", "SUMMARY:Planning\\, moved on")));
    EXPECT_EQ(linesWithoutStamps(readFile(taskPath)),
              linesWithoutStamps(QByteArray(kTask).replace("STATUS:NEEDS-ACTION\r\n",
                                                           "STATUS:NEEDS-ACTION\r\nDESCRIPTION:Twice a week\r\n")));
    EXPECT_EQ(QDir(run.calendarFolder(QStringLiteral("work"))).entryList({QStringLiteral("*.ics")}).size(), 1);

    // Nothing more to send either way.
    const qsizetype mark = run.peer().requestLog().size();
    const QByteArray written = readFile(meetingPath);
    const hmsync::SyncOutcome third = run.sync();
    ASSERT_TRUE(third.isSuccess) << describe(third).toStdString();
    EXPECT_FALSE(run.requestsSince(mark).contains(QStringLiteral("/hmx_update")));
    EXPECT_EQ(readFile(meetingPath), written);
}

INSTANTIATE_TEST_SUITE_P(Zones, ForeignFileSyncTest,
                         ::testing::Values("UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York", "Asia/Kolkata"));

} // namespace

namespace {

class ForeignSeriesSyncTest : public ::testing::TestWithParam<const char *>
{
};

// The file written as another program writes it and a first sync: the phone's calendar record of the
// title, none when the sync failed.
std::optional<phonepeer::PhoneRecord> firstSyncOf(CalendarSyncRun &run, const QString &path, const QByteArray &text,
                                                  const QString &title)
{
    writeFile(path, text);
    const hmsync::SyncOutcome first = run.sync();
    EXPECT_TRUE(first.isSuccess) << describe(first).toStdString();
    return first.isSuccess ? run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), title) : std::nullopt;
}

// A sync with nothing new: it sends the phone nothing, and the file and the phone's record of the
// title stay as they are.
void expectQuietSync(CalendarSyncRun &run, const QString &path, const QByteArray &text, const QString &title,
                     const QMap<QString, QString> &fields)
{
    const qsizetype mark = run.peer().requestLog().size();
    const hmsync::SyncOutcome quiet = run.sync();
    ASSERT_TRUE(quiet.isSuccess) << describe(quiet).toStdString();
    EXPECT_FALSE(run.requestsSince(mark).contains(QStringLiteral("/hmx_update")));
    EXPECT_EQ(readFile(path), text);
    const auto record = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), title);
    ASSERT_TRUE(record) << title.toStdString();
    EXPECT_EQ(record->fields, fields);
}

// The phone's record of the title given the value in the field.
void editOnPhone(CalendarSyncRun &run, const QString &title, const QString &field, const QString &value,
                 Conduit conduit = Conduit::Calendar)
{
    const auto record = run.phoneRecord(conduit, QStringLiteral("SUBJECT"), title);
    ASSERT_TRUE(record) << title.toStdString();
    QMap<QString, QString> fields = record->fields;
    fields.insert(field, value);
    ASSERT_TRUE(run.peer().updatePhoneRecord(conduit, record->uid, fields));
}

void renameOnPhone(CalendarSyncRun &run, const QString &title, const QString &newTitle,
                   Conduit conduit = Conduit::Calendar)
{
    editOnPhone(run, title, QStringLiteral("SUBJECT"), newTitle, conduit);
}

// The series of the title renamed on the phone and synced: the file then differs from the text in its
// title and stamps only, and the next sync is quiet.
void expectPhoneRenameChangesTheTitleOnly(CalendarSyncRun &run, const QString &path, const QByteArray &text,
                                          const QString &title, const QString &newTitle)
{
    renameOnPhone(run, title, newTitle);
    const hmsync::SyncOutcome renamed = run.sync();
    ASSERT_TRUE(renamed.isSuccess) << describe(renamed).toStdString();
    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(QByteArray(text).replace("SUMMARY:" + title.toUtf8() + "\r",
                                                          "SUMMARY:" + newTitle.toUtf8() + "\r")));
    const auto record = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), newTitle);
    ASSERT_TRUE(record) << newTitle.toStdString();
    expectQuietSync(run, path, readFile(path), newTitle, record->fields);
}

// A test of the roads and zones named after both ("CalendarStore_Asia_Tokyo").
std::string roadAndZoneName(const ::testing::TestParamInfo<std::tuple<const char *, const char *>> &info)
{
    const char *road = std::get<0>(info.param)[0] == '\0' ? "EventKit" : "CalendarStore";
    return QStringLiteral("%1_%2")
        .arg(QLatin1String(road), QString::fromLatin1(std::get<1>(info.param)).replace('/', '_'))
        .toStdString();
}

// A series renamed on the phone keeps its start, rule, removed and moved occurrences; an all-day
// yearly event keeps its day in every zone.
TEST_P(ForeignSeriesSyncTest, RenamedSeriesKeepsItsShape)
{
    CalendarSyncRun run(GetParam());
    const QString seriesPath = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/weekly.ics");
    const QString birthdayPath = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/birthday.ics");
    writeFile(seriesPath, kSeries);
    writeFile(birthdayPath, kBirthday);
    const QString before = run.khalList(QStringLiteral("2027-01-01"), QStringLiteral("40d"));
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    renameOnPhone(run, QStringLiteral("Weekly review"), QStringLiteral("Weekly sync"));
    renameOnPhone(run, QStringLiteral("Birthday"), QStringLiteral("Birthday of Ana"));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();

    EXPECT_EQ(linesWithoutStamps(readFile(seriesPath)),
              linesWithoutStamps(QByteArray(kSeries).replace("SUMMARY:Weekly review\r\n", "SUMMARY:Weekly sync\r\n")));
    EXPECT_EQ(linesWithoutStamps(readFile(birthdayPath)),
              linesWithoutStamps(QByteArray(kBirthday).replace("SUMMARY:Birthday\r", "SUMMARY:Birthday of Ana\r")));
    EXPECT_EQ(run.khalList(QStringLiteral("2027-01-01"), QStringLiteral("40d")),
              QString(before)
                  .replace(QStringLiteral("Weekly review\n"), QStringLiteral("Weekly sync\n"))
                  .replace(QStringLiteral("Birthday\n"), QStringLiteral("Birthday of Ana\n")));
}

// The phone removes one occurrence of the series: the file gains that one EXDATE, nothing else.
TEST_P(ForeignSeriesSyncTest, OccurrenceRemovedOnThePhoneBecomesOneExdate)
{
    CalendarSyncRun run(GetParam());
    const QString seriesPath = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/weekly.ics");
    const auto series = firstSyncOf(run, seriesPath, kSeries, QStringLiteral("Weekly review"));
    ASSERT_TRUE(series);
    // The phone holds as exceptions the removed and the moved occurrence, and no day the series has
    // (a counted rule sent from the first occurrence in the window may give the phone one more week
    // past the end, excluded again).
    const QString exceptions = series->fields.value(QStringLiteral("REPEATEXCEPTIONS"));
    const QStringList days = exceptions.split(QLatin1Char('\t'));
    EXPECT_TRUE(days.contains(QStringLiteral("20270111")) && days.contains(QStringLiteral("20270118")))
        << exceptions.toStdString();
    for (const QString &day : days)
        EXPECT_TRUE(day == QStringLiteral("20270111") || day == QStringLiteral("20270118") ||
                    day > QStringLiteral("20270426"))
            << day.toStdString();
    QMap<QString, QString> fields = series->fields;
    fields.insert(QStringLiteral("REPEATEXCEPTIONS"), exceptions + QStringLiteral("\t20270125"));
    ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Calendar, series->uid, fields));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();

    EXPECT_EQ(linesWithoutStamps(readFile(seriesPath)),
              linesWithoutStamps(QByteArray(kSeries).replace(
                  "EXDATE:20270111T080000Z\r\n", "EXDATE:20270111T080000Z\r\nEXDATE:20270125T080000Z\r\n")));
    const QString listed = run.khalList(QStringLiteral("2027-01-20"), QStringLiteral("14d"));
    EXPECT_FALSE(listed.contains(QStringLiteral("2027-01-25"))) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("2027-02-01"))) << listed.toStdString();
}

// A yearly all-day series on 15 November without a month in its rule reaches the phone as one yearly
// series on 15 November whose occurrences are its own: none is sent as an exception, the file stays
// as written, and the next sync has nothing to send. Its occurrences go on long past the last day the
// listing reads, and none of those is an exception either.
void expectYearlySeriesWithoutAMonthKeepsItsDay(const char *zone, const char *platformVersion)
{
    CalendarSyncRun run(zone, QStringLiteral("work"), platformVersion);
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/birthday.ics");
    const QByteArray november = QByteArray(kBirthday).replace("20200125", "20201115").replace("20200126", "20201116");
    const auto series = firstSyncOf(run, path, november, QStringLiteral("Birthday"));
    EXPECT_EQ(readFile(path), november);
    ASSERT_TRUE(series);
    const QMap<QString, QString> &fields = series->fields;
    EXPECT_EQ(fields.value(QStringLiteral("REPEAT")), QStringLiteral("4"));
    EXPECT_EQ(fields.value(QStringLiteral("DAYOFMONTH")), QStringLiteral("15"));
    EXPECT_TRUE(fields.value(QStringLiteral("STARTDATE")).endsWith(QStringLiteral("1115")))
        << fields.value(QStringLiteral("STARTDATE")).toStdString();
    const QString month = fields.value(QStringLiteral("MONTH"));
    EXPECT_TRUE(month.isEmpty() || month == QStringLiteral("11")) << month.toStdString();
    EXPECT_EQ(fields.value(QStringLiteral("REPEATEXCEPTIONS")), QString());

    expectQuietSync(run, path, november, QStringLiteral("Birthday"), fields);

    // Renamed on the phone, the series keeps its start, rule and every occurrence.
    expectPhoneRenameChangesTheTitleOnly(run, path, november, QStringLiteral("Birthday"),
                                         QStringLiteral("Birthday of Ana"));
    const QString listed = run.khalList(QStringLiteral("2021-11-01"), QStringLiteral("30d"));
    EXPECT_TRUE(listed.contains(QStringLiteral("2021-11-15")) && listed.contains(QStringLiteral("Birthday of Ana")))
        << listed.toStdString();
}

TEST_P(ForeignSeriesSyncTest, YearlySeriesWithoutAMonthKeepsItsDayOnThePhone)
{
    expectYearlySeriesWithoutAMonthKeepsItsDay(GetParam(), "");
}

INSTANTIATE_TEST_SUITE_P(Zones, ForeignSeriesSyncTest,
                         ::testing::Values("UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York", "Asia/Kolkata"));

// The same series on the CalendarStore road, which reads a series' occurrences over a shorter range.
class ForeignSeriesOnTheCalendarStoreRoad : public ::testing::TestWithParam<const char *>
{
};

TEST_P(ForeignSeriesOnTheCalendarStoreRoad, YearlySeriesWithoutAMonthKeepsItsDayOnThePhone)
{
    expectYearlySeriesWithoutAMonthKeepsItsDay(GetParam(), "10.7");
}

INSTANTIATE_TEST_SUITE_P(Zones, ForeignSeriesOnTheCalendarStoreRoad,
                         ::testing::Values("UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York", "Asia/Kolkata"));

// Yearly series of another program whose rule names a month and a day of the month, or a month alone
// (the day is then the start's): the start may lie before the rule's month, which the rule then
// leaves out. On either road the phone gets the rule's month and the local day of its first
// occurrence, which is its start, with no exception; the next sync is quiet; renamed on the phone,
// the file changes in its title and stamps only and khal lists the same days; given every other year
// on the phone, the file keeps the rule's month and khal lists every other year of the phone's, on
// that day.
struct YearlyByDateRow
{
    const char *name;
    QByteArray start;
    QByteArray end;
    QByteArray rule;
    // Its occurrence of 2027, in UTC (an all-day one at noon): the phone has its local day.
    QDateTime occurrence;
};

// The local day of the month of the row's occurrences, as two digits.
QString localDayOf(const YearlyByDateRow &row)
{
    return row.occurrence.toTimeZone(QTimeZone::systemTimeZone()).toString(QStringLiteral("dd"));
}

QByteArray feastText(const YearlyByDateRow &row)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other Program//Calendar 1.0//EN\r\nBEGIN:VEVENT\r\n"
           "UID:feast@other.example\r\nDTSTAMP:20261001T100000Z\r\n" +
           row.start + "\r\n" + row.end + "\r\nRRULE:" + row.rule + "\r\nSUMMARY:Feast\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The days khal lists of the calendar from December 2026 on, one per occurrence.
QStringList listedDays(const CalendarSyncRun &run)
{
    QStringList days;
    for (const QString &line : run.khalList(QStringLiteral("2026-12-01"), QStringLiteral("1500d")).split('\n')) {
        if (!line.trimmed().isEmpty())
            days.append(line.left(10));
    }
    return days;
}

// The phone's series made one of every other year, synced: the days in khal's range of every other
// year from the phone's first, in March on the day.
void expectEveryOtherYearAfterPhoneEdit(CalendarSyncRun &run, const QString &path, const YearlyByDateRow &row)
{
    const auto series = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Feast day"));
    ASSERT_TRUE(series);
    editOnPhone(run, QStringLiteral("Feast day"), QStringLiteral("INTERVAL"), QStringLiteral("2"));
    const hmsync::SyncOutcome edit = run.sync();
    ASSERT_TRUE(edit.isSuccess) << describe(edit).toStdString();

    const QByteArray text = readFile(path);
    EXPECT_TRUE(text.contains("BYMONTH=3")) << text.toStdString();
    EXPECT_TRUE(text.contains("INTERVAL=2")) << text.toStdString();
    const int firstYear = series->fields.value(QStringLiteral("STARTDATE")).left(4).toInt();
    QStringList expected;
    for (int year = 2027; year <= 2030; ++year) {
        if ((year - firstYear) % 2 == 0)
            expected.append(QStringLiteral("%1-03-%2").arg(year).arg(localDayOf(row)));
    }
    EXPECT_EQ(listedDays(run), expected) << text.toStdString();
    const auto edited = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Feast day"));
    ASSERT_TRUE(edited);
    expectQuietSync(run, path, text, QStringLiteral("Feast day"), edited->fields);
}

class ForeignYearlySeriesByDateTest : public ::testing::TestWithParam<std::tuple<const char *, const char *>>
{
};

TEST_P(ForeignYearlySeriesByDateTest, ThePhoneGetsAndKeepsTheRulesMonthAndDay)
{
    const auto [platformVersion, zone] = GetParam();
    const QDateTime fifteenth(QDate(2027, 3, 15), QTime(9, 0), Qt::UTC);
    const YearlyByDateRow rows[] = {
        {"all-day, in its month", "DTSTART;VALUE=DATE:20270315", "DTEND;VALUE=DATE:20270316",
         "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=15", fifteenth.addSecs(3 * 3600)},
        {"timed, starting before its month", "DTSTART:20270110T090000Z", "DTEND:20270110T100000Z",
         "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=15", fifteenth},
        {"timed, begun years ago before its month", "DTSTART:20200110T090000Z", "DTEND:20200110T100000Z",
         "FREQ=YEARLY;BYMONTHDAY=15;BYMONTH=3", fifteenth},
        {"a month alone, starting before it", "DTSTART:20270110T090000Z", "DTEND:20270110T100000Z",
         "FREQ=YEARLY;BYMONTH=3", fifteenth.addDays(-5)},
        // Another day in Tokyo than in UTC: the phone has Tokyo's, the rule keeps the start's.
        {"a month alone, late in the day", "DTSTART:20270110T233000Z", "DTEND:20270110T234500Z",
         "FREQ=YEARLY;BYMONTH=3", fifteenth.addDays(-5).addSecs(14 * 3600 + 1800)},
    };
    for (const YearlyByDateRow &row : rows) {
        SCOPED_TRACE(row.name);
        CalendarSyncRun run(zone, QStringLiteral("work"), platformVersion);
        const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/feast.ics");
        const QByteArray text = feastText(row);
        writeFile(path, text);
        const QStringList days = listedDays(run);
        ASSERT_EQ(days.size(), 4) << days.join(' ').toStdString();
        const auto series = firstSyncOf(run, path, text, QStringLiteral("Feast"));
        ASSERT_TRUE(series);
        EXPECT_EQ(readFile(path), text);
        const QMap<QString, QString> &fields = series->fields;
        EXPECT_EQ(fields.value(QStringLiteral("REPEAT")), QStringLiteral("4"));
        EXPECT_EQ(fields.value(QStringLiteral("REPTDAYOPT")), QStringLiteral("0"));
        EXPECT_EQ(fields.value(QStringLiteral("DAYOFMONTH")), QString::number(localDayOf(row).toInt()));
        EXPECT_EQ(fields.value(QStringLiteral("MONTH")), QStringLiteral("3"));
        EXPECT_EQ(fields.value(QStringLiteral("STARTDATE")).mid(4), QStringLiteral("03") + localDayOf(row));
        EXPECT_EQ(fields.value(QStringLiteral("REPEATEXCEPTIONS")), QString());
        expectQuietSync(run, path, text, QStringLiteral("Feast"), fields);

        expectPhoneRenameChangesTheTitleOnly(run, path, text, QStringLiteral("Feast"), QStringLiteral("Feast day"));
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(listedDays(run), days);

        expectEveryOtherYearAfterPhoneEdit(run, path, row);
    }
}

// A rule of two months whose series starts in the second: the phone holds one month, that of the
// start it gets, and the series as it stands through a rename.
TEST_P(ForeignYearlySeriesByDateTest, ARuleOfTwoMonthsGoesWithTheMonthOfItsStart)
{
    const auto [platformVersion, zone] = GetParam();
    const YearlyByDateRow row{"two months, from the second", "DTSTART:20270915T090000Z", "DTEND:20270915T100000Z",
                              "FREQ=YEARLY;BYMONTH=3,9;BYMONTHDAY=15",
                              QDateTime(QDate(2027, 9, 15), QTime(9, 0), Qt::UTC)};
    CalendarSyncRun run(zone, QStringLiteral("work"), platformVersion);
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/feast.ics");
    const QByteArray text = feastText(row);
    const auto series = firstSyncOf(run, path, text, QStringLiteral("Feast"));
    ASSERT_TRUE(series);
    EXPECT_EQ(series->fields.value(QStringLiteral("STARTDATE")), QStringLiteral("20270915"));
    EXPECT_EQ(series->fields.value(QStringLiteral("MONTH")), QStringLiteral("9"));
    EXPECT_EQ(series->fields.value(QStringLiteral("DAYOFMONTH")), QStringLiteral("15"));
    expectQuietSync(run, path, text, QStringLiteral("Feast"), series->fields);
    const QStringList days = listedDays(run);
    expectPhoneRenameChangesTheTitleOnly(run, path, text, QStringLiteral("Feast"), QStringLiteral("Feast day"));
    EXPECT_EQ(listedDays(run), days);
}

// A phone that holds such a series without its month, as it was sent before the month went with it,
// renames it: the file changes in its title and stamps only, khal lists the same days, and the next
// sync is quiet.
TEST_P(ForeignYearlySeriesByDateTest, APhoneRecordWithoutTheMonthKeepsTheRule)
{
    const auto [platformVersion, zone] = GetParam();
    const YearlyByDateRow row{"timed, starting before its month", "DTSTART:20250110T090000Z",
                              "DTEND:20250110T100000Z", "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=15",
                              QDateTime(QDate(2027, 3, 15), QTime(9, 0), Qt::UTC)};
    CalendarSyncRun run(zone, QStringLiteral("work"), platformVersion);
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/feast.ics");
    const QByteArray text = feastText(row);
    writeFile(path, text);
    const QStringList days = listedDays(run);
    const auto series = firstSyncOf(run, path, text, QStringLiteral("Feast"));
    ASSERT_TRUE(series);
    QMap<QString, QString> fields = series->fields;
    fields.remove(QStringLiteral("MONTH"));
    fields.insert(QStringLiteral("SUBJECT"), QStringLiteral("Feast day"));
    ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Calendar, series->uid, fields));
    const hmsync::SyncOutcome renamed = run.sync();
    ASSERT_TRUE(renamed.isSuccess) << describe(renamed).toStdString();

    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(QByteArray(text).replace("SUMMARY:Feast\r", "SUMMARY:Feast day\r")));
    EXPECT_EQ(listedDays(run), days);
    const auto record = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Feast day"));
    ASSERT_TRUE(record);
    expectQuietSync(run, path, readFile(path), QStringLiteral("Feast day"), record->fields);
}

INSTANTIATE_TEST_SUITE_P(RoadsAndZones, ForeignYearlySeriesByDateTest,
                         ::testing::Combine(::testing::Values("", "10.7"),
                                            ::testing::Values("UTC", "Asia/Tokyo", "America/New_York")),
                         roadAndZoneName);

// A daily series without an end that began a year and a half ago, one day of it removed: on either
// road the phone is told of that one day, and of no day past the last one the listing reads; the file
// stays as written and the next sync sends nothing. Renamed on the phone, the series keeps its start
// and every other line, though the phone has it from its first day in the listing's range.
class ForeignEndlessSeriesSyncTest : public ::testing::TestWithParam<std::tuple<const char *, const char *>>
{
};

TEST_P(ForeignEndlessSeriesSyncTest, OnlyTheRemovedDayReachesThePhoneAsAnException)
{
    const auto [platformVersion, zone] = GetParam();
    CalendarSyncRun run(zone, QStringLiteral("work"), platformVersion);
    const QDate today = QDate::currentDate();
    const auto day = [&today](int offset) { return today.addDays(offset).toString(QStringLiteral("yyyyMMdd")); };
    const QByteArray journal =
        QStringLiteral("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other Program//Calendar 1.0//EN\r\n"
                       "BEGIN:VEVENT\r\nUID:journal@other.example\r\nDTSTAMP:20261001T100000Z\r\n"
                       "DTSTART:%1T070000Z\r\nDTEND:%1T073000Z\r\nRRULE:FREQ=DAILY\r\n"
                       "EXDATE:%2T070000Z\r\nSUMMARY:Journal\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
            .arg(day(-550), day(10))
            .toLatin1();
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/journal.ics");
    const auto series = firstSyncOf(run, path, journal, QStringLiteral("Journal"));
    ASSERT_TRUE(series);
    EXPECT_EQ(series->fields.value(QStringLiteral("REPEAT")), QStringLiteral("1"));
    EXPECT_EQ(series->fields.value(QStringLiteral("REPEATEXCEPTIONS")), day(10));

    expectQuietSync(run, path, journal, QStringLiteral("Journal"), series->fields);

    expectPhoneRenameChangesTheTitleOnly(run, path, journal, QStringLiteral("Journal"), QStringLiteral("Diary"));
}

INSTANTIATE_TEST_SUITE_P(RoadsAndZones, ForeignEndlessSeriesSyncTest,
                         ::testing::Combine(::testing::Values("", "10.7"),
                                            ::testing::Values("UTC", "Asia/Tokyo", "America/New_York")),
                         roadAndZoneName);

// A daily series another program keeps with hundreds of moved occurrences in its file, each with a
// property of its own, LF line ends: starting a week from today, so that all lie in the synced range.
constexpr int kMovedCount = 300;

QByteArray utcStamp(const QDateTime &moment)
{
    return moment.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray seriesOfManyMovedOccurrences(const QDateTime &first)
{
    QByteArray text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other Program//Calendar 1.0//EN\n"
                      "BEGIN:VEVENT\nUID:standup@other.example\nDTSTAMP:20261001T100000Z\n"
                      "DTSTART:" + utcStamp(first) + "\nDTEND:" + utcStamp(first.addSecs(900)) +
                      "\nRRULE:FREQ=DAILY;COUNT=400\nSUMMARY:Standup\nX-OTHER-ID:series\nEND:VEVENT\n";
    for (int moved = 1; moved <= kMovedCount; ++moved) {
        const QDateTime occurrence = first.addDays(moved);
        text += "BEGIN:VEVENT\nUID:standup@other.example\nRECURRENCE-ID:" + utcStamp(occurrence) +
                "\nDTSTAMP:20261001T100000Z\nDTSTART:" + utcStamp(occurrence.addSecs(3600)) +
                "\nDTEND:" + utcStamp(occurrence.addSecs(4500)) + "\nSUMMARY:Standup " + QByteArray::number(moved) +
                "\nX-OTHER-ID:" + QByteArray::number(moved) + "\nEND:VEVENT\n";
    }
    return text + "END:VCALENDAR\n";
}

// The components of a calendar text, each from its BEGIN:VEVENT line on.
QList<QByteArray> eventTexts(const QByteArray &text)
{
    QList<QByteArray> events;
    qsizetype from = text.indexOf("BEGIN:VEVENT");
    while (from >= 0) {
        const qsizetype next = text.indexOf("BEGIN:VEVENT", from + 1);
        events.append(text.mid(from, next < 0 ? -1 : next - from));
        from = next;
    }
    return events;
}

// The series reaches the phone as one series naming every moved day among its exceptions and one
// event per moved occurrence, with the file left byte for byte; one moved occurrence renamed on the
// phone changes that override's title and stamps and leaves the master and every other override as
// the other program wrote them; a sync with nothing new then writes nothing.
TEST(ForeignSeriesOfManyMovedOccurrences, OneEditChangesOnlyItsOverride)
{
    CalendarSyncRun run("Europe/Berlin");
    const QDateTime first(QDateTime::currentDateTimeUtc().date().addDays(7), QTime(8, 0), Qt::UTC);
    const QByteArray original = seriesOfManyMovedOccurrences(first);
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/standup.ics");
    writeFile(path, original);
    const hmsync::SyncOutcome firstSync = run.sync();
    ASSERT_TRUE(firstSync.isSuccess) << describe(firstSync).toStdString();
    EXPECT_EQ(readFile(path).toStdString(), original.toStdString());
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), kMovedCount + 1);
    const auto series = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Standup"));
    ASSERT_TRUE(series);
    EXPECT_EQ(series->fields.value(QStringLiteral("REPEATEXCEPTIONS")).split(QLatin1Char('\t')).size(), kMovedCount);

    renameOnPhone(run, QStringLiteral("Standup 150"), QStringLiteral("Standup 150, in the hall"));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();
    const QByteArray edited = readFile(path);
    const QList<QByteArray> before = eventTexts(original);
    const QList<QByteArray> after = eventTexts(edited);
    ASSERT_EQ(after.size(), before.size());
    for (qsizetype index = 0; index < before.size(); ++index) {
        SCOPED_TRACE(index);
        if (index == 150)
            EXPECT_EQ(linesWithoutStamps(after[index]),
                      linesWithoutStamps(QByteArray(before[index]).replace("SUMMARY:Standup 150\n",
                                                                           "SUMMARY:Standup 150\\, in the hall\n")));
        else
            EXPECT_EQ(after[index].toStdString(), before[index].toStdString());
    }
    EXPECT_EQ(edited.left(edited.indexOf("BEGIN:VEVENT")), original.left(original.indexOf("BEGIN:VEVENT")));

    const hmsync::SyncOutcome third = run.sync();
    ASSERT_TRUE(third.isSuccess) << describe(third).toStdString();
    EXPECT_EQ(readFile(path).toStdString(), edited.toStdString());
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), kMovedCount + 1);
}

} // namespace

namespace {

class ForeignOddFileSyncTest : public ::testing::TestWithParam<const char *>
{
};

// An invitation to one occurrence keeps its UID, RECURRENCE-ID, SEQUENCE, ORGANIZER, ATTENDEE and
// file; floating and unknown zones and lines libical cannot read stay as they were.
TEST_P(ForeignOddFileSyncTest, RenamedOddItemsKeepTheirText)
{
    CalendarSyncRun run(GetParam());
    const QString folder = run.calendarFolder(QStringLiteral("work"));
    writeFile(folder + QStringLiteral("/invitation.ics"), kInvitation);
    writeFile(folder + QStringLiteral("/oddities.ics"), kOddities);
    const QString before = run.khalList(QStringLiteral("2027-01-10"), QStringLiteral("14d"));
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    renameOnPhone(run, QStringLiteral("Board meeting"), QStringLiteral("Board"));
    renameOnPhone(run, QStringLiteral("Yoga"), QStringLiteral("Yoga class"));
    renameOnPhone(run, QStringLiteral("Dentist"), QStringLiteral("Dentist, Room 4"));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();

    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("invitation.ics"), QStringLiteral("oddities.ics")}));
    EXPECT_EQ(linesWithoutStamps(readFile(folder + QStringLiteral("/invitation.ics"))),
              linesWithoutStamps(QByteArray(kInvitation).replace("SUMMARY:Board meeting", "SUMMARY:Board")));
    EXPECT_EQ(linesWithoutStamps(readFile(folder + QStringLiteral("/oddities.ics"))),
              linesWithoutStamps(QByteArray(kOddities)
                                     .replace("SUMMARY:Yoga", "SUMMARY:Yoga class")
                                     .replace("SUMMARY:Dentist", "SUMMARY:Dentist\\, Room 4")));
    EXPECT_EQ(run.khalList(QStringLiteral("2027-01-10"), QStringLiteral("14d")),
              QString(before)
                  .replace(QStringLiteral("Board meeting"), QStringLiteral("Board"))
                  .replace(QStringLiteral("Yoga"), QStringLiteral("Yoga class"))
                  .replace(QStringLiteral("Dentist"), QStringLiteral("Dentist, Room 4")));
}

INSTANTIATE_TEST_SUITE_P(Zones, ForeignOddFileSyncTest,
                         ::testing::Values("UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York", "Asia/Kolkata"));

} // namespace

namespace {

constexpr int kForeignFileCount = 12;

QByteArray numberedMeeting(int index)
{
    return QByteArray(kMeeting)
        .replace("planning-2027@", "planning-" + QByteArray::number(index) + "@")
        .replace("SUMMARY:Planning", "SUMMARY:Planning " + QByteArray::number(index))
        .replace("20270112T", "202701" + QByteArray::number(10 + index) + "T");
}

QString foreignFileName(int index)
{
    return QStringLiteral("planning %1.ics").arg(index);
}

// How many files of the folder hold each UID line.
QHash<QByteArray, int> uidCounts(const QString &folder)
{
    QHash<QByteArray, int> counts;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.ics")}, QDir::Files)) {
        QSet<QByteArray> uids;
        for (const QByteArray &line : readFile(folder + QLatin1Char('/') + name).split('\n')) {
            if (line.startsWith("UID:"))
                uids.insert(line.trimmed());
        }
        for (const QByteArray &uid : std::as_const(uids))
            ++counts[uid];
    }
    return counts;
}

int filesHolding(const QString &folder, const QByteArray &text)
{
    int count = 0;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.ics")}, QDir::Files))
        count += readFile(folder + QLatin1Char('/') + name).contains(text) ? 1 : 0;
    return count;
}

} // namespace

// A run killed while it writes the phone's renames into other programs' files, then run again: every
// file holds its item once, changed in its title and stamps only, and the phone holds each record once.
TEST(ForeignFileSyncInterrupted, AKilledRunOfEditsLeavesEveryFileWholeAndEveryItemOnce)
{
    for (const int killAfter : {1, kForeignFileCount / 2, kForeignFileCount}) {
        SCOPED_TRACE(testing::Message() << "killed after " << killAfter << " renamed files");
        QTemporaryDir home;
        const QString root = home.filePath(QStringLiteral("Calendars"));
        const QString folder = root + QStringLiteral("/work");
        ASSERT_TRUE(QDir().mkpath(folder));
        writeFile(folder + QStringLiteral("/displayname"), "Work");
        for (int index = 0; index < kForeignFileCount; ++index)
            writeFile(folder + QLatin1Char('/') + foreignFileName(index), numberedMeeting(index));
        writeFile(folder + QStringLiteral("/weekly.ics"), kSeries);
        writeFile(folder + QStringLiteral("/invitation.ics"), kInvitation);
        writeFile(folder + QStringLiteral("/errands.ics"), kTwoAlarmsAndAnEvent);
        phonepeer::PhonePeer::Options options;
        options.port = 0;
        phonepeer::PhonePeer peer(options);
        QString problem;
        ASSERT_TRUE(peer.start(problem)) << problem.toStdString();
        const QMap<QString, QString> environment{{QStringLiteral("TZ"), QStringLiteral("Europe/Berlin")}};
        killDriverAndResume(
            home.path(), driverArguments(peer, root), [] { return false; }, environment);
        ASSERT_EQ(peer.records(Conduit::Calendar).size(), kForeignFileCount + 5);
        for (const phonepeer::PhoneRecord &record : peer.records(Conduit::Calendar)) {
            QMap<QString, QString> fields = record.fields;
            fields.insert(QStringLiteral("SUBJECT"),
                          QStringLiteral("Renamed ") + fields.value(QStringLiteral("SUBJECT")));
            ASSERT_TRUE(peer.updatePhoneRecord(Conduit::Calendar, record.uid, fields));
        }

        killDriverAndResume(
            home.path(), driverArguments(peer, root),
            [&] { return filesHolding(folder, "SUMMARY:Renamed ") >= killAfter; }, environment);
        if (HasFatalFailure())
            return;
        for (int index = 0; index < kForeignFileCount; ++index) {
            const QByteArray expected = numberedMeeting(index).replace("SUMMARY:Planning", "SUMMARY:Renamed Planning");
            EXPECT_EQ(linesWithoutStamps(readFile(folder + QLatin1Char('/') + foreignFileName(index))),
                      linesWithoutStamps(expected));
        }
        EXPECT_EQ(linesWithoutStamps(readFile(folder + QStringLiteral("/weekly.ics"))),
                  linesWithoutStamps(QByteArray(kSeries)
                                         .replace("SUMMARY:Weekly review\r\n", "SUMMARY:Renamed Weekly review\r\n")
                                         .replace("SUMMARY:Weekly review (", "SUMMARY:Renamed Weekly review (")));
        EXPECT_EQ(linesWithoutStamps(readFile(folder + QStringLiteral("/invitation.ics"))),
                  linesWithoutStamps(QByteArray(kInvitation).replace("SUMMARY:", "SUMMARY:Renamed ")));
        EXPECT_EQ(linesWithoutStamps(readFile(folder + QStringLiteral("/errands.ics"))),
                  linesWithoutStamps(QByteArray(kTwoAlarmsAndAnEvent).replace("SUMMARY:", "SUMMARY:Renamed ")));
        const QHash<QByteArray, int> uids = uidCounts(folder);
        EXPECT_EQ(uids.size(), kForeignFileCount + 4); // the series and its moved occurrence share one
        for (auto it = uids.constBegin(); it != uids.constEnd(); ++it)
            EXPECT_EQ(it.value(), 1) << it.key().toStdString();
        QHash<QString, int> subjects;
        for (const phonepeer::PhoneRecord &record : peer.records(Conduit::Calendar))
            ++subjects[record.fields.value(QStringLiteral("SUBJECT"))];
        EXPECT_EQ(subjects.size(), kForeignFileCount + 5);
        for (auto it = subjects.constBegin(); it != subjects.constEnd(); ++it) {
            EXPECT_TRUE(it.key().startsWith(QStringLiteral("Renamed "))) << it.key().toStdString();
            EXPECT_EQ(it.value(), 1) << it.key().toStdString();
        }
        peer.stop();
    }
}

namespace {

const QByteArray kWithoutUid = "BEGIN:VCALENDAR\r\n"
                               "VERSION:2.0\r\n"
                               "PRODID:-//Other Program//Exporter//EN\r\n"
                               "BEGIN:VEVENT\r\n"
                               "DTSTART:20270119T090000Z\r\n"
                               "DTEND:20270119T100000Z\r\n"
                               "SUMMARY:No identity\r\n"
                               "END:VEVENT\r\n"
                               "END:VCALENDAR\r\n";

} // namespace

// A file without a UID syncs under an id its name gives, the same at every run: quiet syncs send
// nothing, and a rename on the phone changes its title only (no UID is written into it).
TEST(ForeignFileWithoutUid, SyncsUnderAStableIdAndGainsNoUid)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/without_uid.ics");
    writeFile(path, kWithoutUid);
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    ASSERT_TRUE(run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("No identity")));
    qsizetype mark = run.peer().requestLog().size();
    const QString restarted = run.syncInNewProcess();
    EXPECT_FALSE(run.requestsSince(mark).contains(QStringLiteral("/hmx_update"))) << restarted.toStdString();
    EXPECT_EQ(readFile(path), kWithoutUid);

    renameOnPhone(run, QStringLiteral("No identity"), QStringLiteral("Named now"));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();
    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(QByteArray(kWithoutUid).replace("SUMMARY:No identity", "SUMMARY:Named now")));
    EXPECT_EQ(QDir(run.calendarFolder(QStringLiteral("work"))).entryList({QStringLiteral("*.ics")}).size(), 1);
    mark = run.peer().requestLog().size();
    (void)run.syncInNewProcess();
    EXPECT_FALSE(run.requestsSince(mark).contains(QStringLiteral("/hmx_update")));
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 1);
}

// Two files of one UID (a copy another program left behind): the phone gets the item of the file the
// folder uses (the first name) once, its edit goes to that file, the other stays byte for byte, and
// no file is added.
TEST(ForeignFilesSharingAUid, EditsGoToOneFileAndLeaveTheOtherAlone)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString folder = run.calendarFolder(QStringLiteral("work"));
    const QByteArray copy = QByteArray(kMeeting).replace("SUMMARY:Planning", "SUMMARY:Planning (old copy)");
    writeFile(folder + QStringLiteral("/a-planning.ics"), kMeeting);
    writeFile(folder + QStringLiteral("/b-planning-copy.ics"), copy);
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 1);
    renameOnPhone(run, QStringLiteral("Planning"), QStringLiteral("Planning, renamed"));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();
    const hmsync::SyncOutcome third = run.sync();
    ASSERT_TRUE(third.isSuccess) << describe(third).toStdString();

    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("a-planning.ics"), QStringLiteral("b-planning-copy.ics")}));
    EXPECT_EQ(linesWithoutStamps(readFile(folder + QStringLiteral("/a-planning.ics"))),
              linesWithoutStamps(QByteArray(kMeeting).replace("SUMMARY:Planning", "SUMMARY:Planning\\, renamed")));
    EXPECT_EQ(readFile(folder + QStringLiteral("/b-planning-copy.ics")), copy);
    ASSERT_EQ(run.peer().records(Conduit::Calendar).size(), 1);
    EXPECT_EQ(run.peer().records(Conduit::Calendar).first().fields.value(QStringLiteral("SUBJECT")),
              QStringLiteral("Planning, renamed"));
}

// Each event of the file renamed on the phone, one sync apart: the file changes in those titles and
// the stamps alone, each alarm keeping its own lines in its own place; quiet syncs then write nothing,
// and the phone still holds the two events once each, as they were.
TEST(ForeignFileOfTwoEventsAndTwoAlarms, RenamesKeepEveryAlarmInItsPlace)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/errands.ics");
    writeFile(path, kTwoAlarmsAndAnEvent);
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    EXPECT_EQ(readFile(path), kTwoAlarmsAndAnEvent) << "the first sync rewrote the file";
    ASSERT_EQ(run.peer().records(Conduit::Calendar).size(), 2);

    renameOnPhone(run, QStringLiteral("Dentist"), QStringLiteral("Dentist, Dr Vale"));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();
    const QByteArray renamedOnce =
        QByteArray(kTwoAlarmsAndAnEvent).replace("SUMMARY:Dentist\r\n", "SUMMARY:Dentist\\, Dr Vale\r\n");
    EXPECT_EQ(linesWithoutStamps(readFile(path)), linesWithoutStamps(renamedOnce));

    renameOnPhone(run, QStringLiteral("Pharmacy"), QStringLiteral("Pharmacy and post"));
    const hmsync::SyncOutcome third = run.sync();
    ASSERT_TRUE(third.isSuccess) << describe(third).toStdString();
    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(QByteArray(renamedOnce).replace("SUMMARY:Pharmacy", "SUMMARY:Pharmacy and post")));

    // Quiet syncs send nothing: the write of one event is no change of the other's.
    const QByteArray written = readFile(path);
    const QList<phonepeer::PhoneRecord> onPhone = run.peer().records(Conduit::Calendar);
    for (int quiet = 0; quiet < 2; ++quiet) {
        const qsizetype mark = run.peer().requestLog().size();
        const hmsync::SyncOutcome outcome = run.sync();
        ASSERT_TRUE(outcome.isSuccess) << describe(outcome).toStdString();
        EXPECT_FALSE(run.requestsSince(mark).contains(QStringLiteral("/hmx_update"))) << quiet;
        EXPECT_EQ(readFile(path), written);
    }
    EXPECT_EQ(QDir(run.calendarFolder(QStringLiteral("work"))).entryList({QStringLiteral("*.ics")}).size(), 1);
    ASSERT_EQ(run.peer().records(Conduit::Calendar).size(), 2);
    for (qsizetype at = 0; at < onPhone.size(); ++at)
        EXPECT_EQ(run.peer().records(Conduit::Calendar).at(at).fields, onPhone.at(at).fields);
}

// One event deleted on the phone is one deletion on the desktop, counted once.
TEST(ForeignFileDeletedOnThePhone, IsCountedOnce)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString folder = run.calendarFolder(QStringLiteral("work"));
    writeFile(folder + QStringLiteral("/planning.ics"), kMeeting);
    writeFile(folder + QStringLiteral("/oddities.ics"), kOddities);
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    const auto meeting = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Planning"));
    ASSERT_TRUE(meeting);
    ASSERT_TRUE(run.peer().deletePhoneRecord(Conduit::Calendar, meeting->uid));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();
    EXPECT_TRUE(describe(second).contains(QStringLiteral("Calendar: 0 added, 0 changed, 1 deleted")))
        << describe(second).toStdString();
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/planning.ics")));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/oddities.ics")));
}

namespace {

QByteArray eventText(const QByteArray &uid, const QByteArray &rule)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other Program//Exporter//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20270119T170000Z\r\nDTEND:20270119T180000Z\r\n" + rule +
           "SUMMARY:Event\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

} // namespace

// An event and a daily series of other UIDs that start and end together under one title, both renamed
// alike on the phone: each edit goes to its own file, which changes in its title only; no event is
// written into the other's file and no file is added.
TEST(ForeignFilesAlike, EditsOfLookAlikeEventsGoToTheirOwnFiles)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString folder = run.calendarFolder(QStringLiteral("work"));
    const QByteArray single = eventText("single", "");
    const QByteArray series = eventText("series", "RRULE:FREQ=DAILY;COUNT=3\r\n");
    writeFile(folder + QStringLiteral("/single.ics"), single);
    writeFile(folder + QStringLiteral("/series.ics"), series);
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    ASSERT_EQ(run.peer().records(Conduit::Calendar).size(), 2);
    for (const phonepeer::PhoneRecord &record : run.peer().records(Conduit::Calendar)) {
        QMap<QString, QString> fields = record.fields;
        fields.insert(QStringLiteral("SUBJECT"), QStringLiteral("Event (edited)"));
        ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Calendar, record.uid, fields));
    }
    for (int round = 0; round < 2; ++round) {
        const hmsync::SyncOutcome next = run.sync();
        ASSERT_TRUE(next.isSuccess) << describe(next).toStdString();
    }

    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("series.ics"), QStringLiteral("single.ics")}));
    for (const auto &[name, text] : {std::pair{"/single.ics", single}, std::pair{"/series.ics", series}}) {
        EXPECT_EQ(linesWithoutStamps(readFile(folder + QLatin1String(name))),
                  linesWithoutStamps(QByteArray(text).replace("SUMMARY:Event", "SUMMARY:Event (edited)")))
            << name;
    }
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 2);
}

namespace {

// A daily series whose first and third occurrences were both moved onto the time of the second, which
// still takes place.
const QByteArray kMovedOntoOneTime = "BEGIN:VCALENDAR\r\n"
                                     "VERSION:2.0\r\n"
                                     "PRODID:-//Other Program//Calendar//EN\r\n"
                                     "BEGIN:VEVENT\r\n"
                                     "UID:moved-onto-one-time\r\n"
                                     "DTSTAMP:20260101T000000Z\r\n"
                                     "DTSTART:20270118T120000Z\r\n"
                                     "DTEND:20270118T130000Z\r\n"
                                     "RRULE:FREQ=DAILY;COUNT=5\r\n"
                                     "SUMMARY:Standup\r\n"
                                     "END:VEVENT\r\n"
                                     "BEGIN:VEVENT\r\n"
                                     "UID:moved-onto-one-time\r\n"
                                     "DTSTAMP:20260101T000000Z\r\n"
                                     "RECURRENCE-ID:20270118T120000Z\r\n"
                                     "DTSTART:20270119T120000Z\r\n"
                                     "DTEND:20270119T130000Z\r\n"
                                     "SUMMARY:Standup\r\n"
                                     "END:VEVENT\r\n"
                                     "BEGIN:VEVENT\r\n"
                                     "UID:moved-onto-one-time\r\n"
                                     "DTSTAMP:20260101T000000Z\r\n"
                                     "RECURRENCE-ID:20270120T120000Z\r\n"
                                     "DTSTART:20270119T120000Z\r\n"
                                     "DTEND:20270119T130000Z\r\n"
                                     "SUMMARY:Standup\r\n"
                                     "END:VEVENT\r\n"
                                     "END:VCALENDAR\r\n";

// Each phone event given its own value of the field (from the index of the record), then synced
// that many times.
void editEachPhoneEventAndSync(CalendarSyncRun &run, const QString &key,
                               const std::function<QString(qsizetype)> &value, int rounds)
{
    const QList<phonepeer::PhoneRecord> records = run.peer().records(Conduit::Calendar);
    for (qsizetype index = 0; index < records.size(); ++index) {
        QMap<QString, QString> fields = records[index].fields;
        fields.insert(key, value(index));
        ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Calendar, records[index].uid, fields));
    }
    for (int round = 0; round < rounds; ++round) {
        const hmsync::SyncOutcome next = run.sync();
        ASSERT_TRUE(next.isSuccess) << describe(next).toStdString();
    }
}

} // namespace

// Every record of that series renamed on the phone: the file changes in titles only, and the
// occurrence of the rule at the moved ones' time is not removed.
TEST(ForeignSeriesMovedOntoOneTime, RenamedKeepsEveryOccurrence)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/standup.ics");
    writeFile(path, kMovedOntoOneTime);
    const QString before = run.khalList(QStringLiteral("2027-01-01"), QStringLiteral("40d"));
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    editEachPhoneEventAndSync(run, QStringLiteral("SUBJECT"), [](qsizetype) { return QStringLiteral("Daily"); }, 3);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // The phone first holds the two moved occurrences of one time as one record: its rename reaches one
    // of them, which then differs from the other; the other then reaches the phone as a record of its own.
    const QByteArray now = readFile(path);
    EXPECT_EQ(now.count("SUMMARY:Daily"), 2) << now.toStdString();
    EXPECT_EQ(linesWithoutStamps(QByteArray(now).replace("SUMMARY:Daily", "SUMMARY:Standup")),
              linesWithoutStamps(kMovedOntoOneTime));
    EXPECT_EQ(run.khalList(QStringLiteral("2027-01-01"), QStringLiteral("40d"))
                  .replace(QStringLiteral("Daily"), QStringLiteral("Standup")),
              before);
    QStringList titles;
    for (const phonepeer::PhoneRecord &record : run.peer().records(Conduit::Calendar))
        titles.append(record.fields.value(QStringLiteral("SUBJECT")));
    titles.sort();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Daily"), QStringLiteral("Daily"), QStringLiteral("Standup")}));
    EXPECT_EQ(QDir(run.calendarFolder(QStringLiteral("work"))).entryList({QStringLiteral("*.ics")}).size(), 1);
}

namespace {

// The series written and synced, then every phone record of it renamed "Daily" and synced three times:
// the two moved occurrences then differ, and each has a phone record of its own.
void syncThenRenameEveryPhoneEvent(CalendarSyncRun &run, const QString &path)
{
    writeFile(path, kMovedOntoOneTime);
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    editEachPhoneEventAndSync(run, QStringLiteral("SUBJECT"), [](qsizetype) { return QStringLiteral("Daily"); }, 3);
}

} // namespace

// Once the two moved occurrences of one time differ (one renamed), each phone record of the series
// is given a note of its own: each note is written to the occurrence its record stands for, with that
// record's title, and to no other; twice, the second time with the notes given the other way round.
TEST(ForeignSeriesMovedOntoOneTime, EachEditGoesToItsOwnOccurrence)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/standup.ics");
    syncThenRenameEveryPhoneEvent(run, path);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(run.peer().records(Conduit::Calendar).size(), 3);

    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "notes again, the other way round" : "notes");
        const QString prefix = reversed ? QStringLiteral("Again ") : QStringLiteral("Note ");
        editEachPhoneEventAndSync(
            run, QStringLiteral("NOTE"),
            [&](qsizetype index) { return prefix + QString::number(reversed ? 9 - index : index); }, 2);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const QList<QByteArray> events = eventTexts(readFile(path));
        ASSERT_EQ(events.size(), 3);
        for (const phonepeer::PhoneRecord &record : run.peer().records(Conduit::Calendar)) {
            const QByteArray title = "SUMMARY:" + record.fields.value(QStringLiteral("SUBJECT")).toUtf8() + "\r\n";
            const QByteArray note = "DESCRIPTION:" + record.fields.value(QStringLiteral("NOTE")).toUtf8() + "\r\n";
            qsizetype holding = 0;
            for (const QByteArray &event : events)
                holding += event.contains(note) ? 1 : 0;
            EXPECT_EQ(holding, 1) << note.toStdString();
            for (const QByteArray &event : events) {
                if (event.contains(note)) {
                    EXPECT_TRUE(event.contains(title)) << event.toStdString();
                }
            }
        }
    }
    const QByteArray now = readFile(path);
    EXPECT_EQ(now.count("SUMMARY:Daily"), 2) << now.toStdString();
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 3);
}

namespace {

// An event whose times name three zones the file defines, the first and the last of a different shape.
const QByteArray kThreeZones = "BEGIN:VCALENDAR\r\n"
                               "VERSION:2.0\r\n"
                               "PRODID:-//Other Program//Calendar//EN\r\n"
                               "BEGIN:VTIMEZONE\r\n"
                               "TZID:Reunion\r\n"
                               "BEGIN:STANDARD\r\n"
                               "TZOFFSETFROM:+0400\r\n"
                               "TZOFFSETTO:+0400\r\n"
                               "DTSTART:19700101T000000\r\n"
                               "END:STANDARD\r\n"
                               "END:VTIMEZONE\r\n"
                               "BEGIN:VTIMEZONE\r\n"
                               "TZID:Bogota\r\n"
                               "BEGIN:STANDARD\r\n"
                               "TZOFFSETFROM:-0500\r\n"
                               "TZOFFSETTO:-0500\r\n"
                               "DTSTART:19700101T000000\r\n"
                               "END:STANDARD\r\n"
                               "END:VTIMEZONE\r\n"
                               "BEGIN:VTIMEZONE\r\n"
                               "TZID:London\r\n"
                               "BEGIN:DAYLIGHT\r\n"
                               "TZOFFSETFROM:+0000\r\n"
                               "TZOFFSETTO:+0100\r\n"
                               "DTSTART:19810329T010000\r\n"
                               "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
                               "END:DAYLIGHT\r\n"
                               "BEGIN:STANDARD\r\n"
                               "TZOFFSETFROM:+0100\r\n"
                               "TZOFFSETTO:+0000\r\n"
                               "DTSTART:19961027T020000\r\n"
                               "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
                               "END:STANDARD\r\n"
                               "END:VTIMEZONE\r\n"
                               "BEGIN:VEVENT\r\n"
                               "UID:three-zones\r\n"
                               "DTSTAMP:20260101T000000Z\r\n"
                               "DTSTART;TZID=London:20270119T090000\r\n"
                               "DTEND;TZID=Bogota:20270119T050000\r\n"
                               "X-ALSO-AT;TZID=Reunion:20270119T130000\r\n"
                               "SUMMARY:Call\r\n"
                               "END:VEVENT\r\n"
                               "END:VCALENDAR\r\n";

} // namespace

// Renamed on the phone, then given a note: the file changes in those and the stamps only, its zones
// kept as they stand, in their order.
TEST(ForeignFileOfSeveralZones, EditsKeepEveryZoneInItsPlace)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/call.ics");
    writeFile(path, kThreeZones);
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    renameOnPhone(run, QStringLiteral("Call"), QStringLiteral("Call Ana"));
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();
    const auto record = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Call Ana"));
    ASSERT_TRUE(record);
    QMap<QString, QString> fields = record->fields;
    fields.insert(QStringLiteral("NOTE"), QStringLiteral("Agenda"));
    ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Calendar, record->uid, fields));
    const hmsync::SyncOutcome third = run.sync();
    ASSERT_TRUE(third.isSuccess) << describe(third).toStdString();

    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(
                  QByteArray(kThreeZones).replace("SUMMARY:Call\r\n", "SUMMARY:Call Ana\r\nDESCRIPTION:Agenda\r\n")));
}

namespace {

// Events whose extra occurrences are RDATEs and no rule: one in UTC, one in a named zone with a
// VTIMEZONE that holds only its winter rule (the system's zone data fills in the summer), and a task
// whose END line names its kind wrongly (libical closes the task there all the same).
const QByteArray kExtraDates = "BEGIN:VCALENDAR\r\n"
                               "VERSION:2.0\r\n"
                               "PRODID:-//Other Program//Exporter//EN\r\n"
                               "BEGIN:VTIMEZONE\r\n"
                               "TZID:Europe/Berlin\r\n"
                               "BEGIN:STANDARD\r\n"
                               "DTSTART:20261025T030000\r\n"
                               "TZOFFSETFROM:+0200\r\n"
                               "TZOFFSETTO:+0100\r\n"
                               "END:STANDARD\r\n"
                               "END:VTIMEZONE\r\n"
                               "BEGIN:VEVENT\r\n"
                               "UID:courses@other.example\r\n"
                               "DTSTAMP:20261201T100000Z\r\n"
                               "DTSTART:20270118T090000Z\r\n"
                               "DTEND:20270118T100000Z\r\n"
                               "RDATE:20270120T090000Z,20270125T090000Z\r\n"
                               "SUMMARY:Courses\r\n"
                               "END:VEVENT\r\n"
                               "BEGIN:VEVENT\r\n"
                               "UID:concerts@other.example\r\n"
                               "DTSTAMP:20261201T100000Z\r\n"
                               "DTSTART;TZID=Europe/Berlin:20270119T200000\r\n"
                               "DTEND;TZID=Europe/Berlin:20270119T220000\r\n"
                               "RDATE;TZID=Europe/Berlin:20270121T200000\r\n"
                               "RDATE;TZID=Europe/Berlin:20270601T200000\r\n"
                               "SUMMARY:Concerts\r\n"
                               "END:VEVENT\r\n"
                               "END:VCALENDAR\r\n";
const QByteArray kMisnamedEnd = "BEGIN:VCALENDAR\r\n"
                                "BEGIN:VTODO\r\n"
                                "DTSTART;VALUE=DATE:20270115\r\n"
                                "DUE;VALUE=DATE:20270116\r\n"
                                "UID:misnamed-end@other.example\r\n"
                                "SUMMARY:Misnamed\r\n"
                                "END:VTOOD\r\n"
                                "END:VCALENDAR\r\n";

class ForeignExtraDatesSyncTest : public ::testing::TestWithParam<const char *>
{
};

// Events of RDATEs reach the phone and, renamed there, come back as renames of their own lines; the
// occurrences khal lists stay the same; the task's misnamed END line stays as it was.
TEST_P(ForeignExtraDatesSyncTest, RenamedEventsOfExtraDatesKeepTheirDates)
{
    CalendarSyncRun run(GetParam());
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/extra.ics");
    const QString taskPath = run.calendarFolder(QStringLiteral("todo")) + QStringLiteral("/misnamed.ics");
    writeFile(path, kExtraDates);
    writeFile(taskPath, kMisnamedEnd);
    const QString before = run.khalList(QStringLiteral("2027-01-10"), QStringLiteral("200d"));
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    EXPECT_EQ(readFile(path), kExtraDates);
    // The courses reach the phone as a daily rule to their last day, the days between excluded.
    const auto courses = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Courses"));
    ASSERT_TRUE(courses);
    EXPECT_EQ(courses->fields.value(QStringLiteral("REPEAT")), QStringLiteral("1"));
    EXPECT_EQ(courses->fields.value(QStringLiteral("REPEATEND")), QStringLiteral("20270125"));
    EXPECT_EQ(courses->fields.value(QStringLiteral("REPEATEXCEPTIONS")).split(QLatin1Char('\t')),
              (QStringList{QStringLiteral("20270119"), QStringLiteral("20270121"), QStringLiteral("20270122"),
                           QStringLiteral("20270123"), QStringLiteral("20270124")}));
    // The concerts' zone holds no summer time: the system's zone reads the June concert at 20:00
    // summer time, one local time with January's where summer time is kept in both months (Berlin,
    // New York), and a daily rule carries them there; elsewhere the phone holds the first concert.
    const auto concerts = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Concerts"));
    ASSERT_TRUE(concerts);
    const bool keepsSummerTime = GetParam() == std::string("Europe/Berlin") || GetParam() == std::string("America/New_York");
    EXPECT_EQ(concerts->fields.value(QStringLiteral("REPEAT")), keepsSummerTime ? QStringLiteral("1") : QString());
    renameOnPhone(run, QStringLiteral("Courses"), QStringLiteral("Courses, level 2"));
    renameOnPhone(run, QStringLiteral("Concerts"), QStringLiteral("Concerts in town"));
    renameOnPhone(run, QStringLiteral("Misnamed"), QStringLiteral("Named"), Conduit::Tasks);
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();

    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(QByteArray(kExtraDates)
                                     .replace("SUMMARY:Courses", "SUMMARY:Courses\\, level 2")
                                     .replace("SUMMARY:Concerts", "SUMMARY:Concerts in town")));
    EXPECT_EQ(linesWithoutStamps(readFile(taskPath)),
              linesWithoutStamps(QByteArray(kMisnamedEnd).replace("SUMMARY:Misnamed", "SUMMARY:Named")));
    EXPECT_EQ(run.khalList(QStringLiteral("2027-01-10"), QStringLiteral("200d")),
              QString(before)
                  .replace(QStringLiteral("Courses"), QStringLiteral("Courses, level 2"))
                  .replace(QStringLiteral("Concerts"), QStringLiteral("Concerts in town")));
    const hmsync::SyncOutcome third = run.sync();
    ASSERT_TRUE(third.isSuccess) << describe(third).toStdString();
    EXPECT_EQ(QDir(run.calendarFolder(QStringLiteral("work"))).entryList({QStringLiteral("*.ics")}).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Zones, ForeignExtraDatesSyncTest,
                         ::testing::Values("UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York", "Asia/Kolkata"));

} // namespace

namespace {

// An event of another program with two alarms, each with a description and a line of its own.
const QByteArray kCheckup = "BEGIN:VCALENDAR\r\n"
                            "VERSION:2.0\r\n"
                            "PRODID:-//Other Program//Calendar 1.0//EN\r\n"
                            "BEGIN:VEVENT\r\n"
                            "UID:checkup-2027@other.example\r\n"
                            "DTSTAMP:20261201T100000Z\r\n"
                            "DTSTART:20270120T090000Z\r\n"
                            "DTEND:20270120T100000Z\r\n"
                            "SUMMARY:Checkup\r\n"
                            "BEGIN:VALARM\r\n"
                            "ACTION:DISPLAY\r\n"
                            "DESCRIPTION:Bring the card\r\n"
                            "TRIGGER:-PT1H\r\n"
                            "X-OTHER-ALARM:first\r\n"
                            "END:VALARM\r\n"
                            "BEGIN:VALARM\r\n"
                            "ACTION:AUDIO\r\n"
                            "DESCRIPTION:Leave now\r\n"
                            "TRIGGER:-PT15M\r\n"
                            "X-OTHER-ALARM:second\r\n"
                            "END:VALARM\r\n"
                            "END:VEVENT\r\n"
                            "END:VCALENDAR\r\n";

// One sound alarm with a parameter, an attachment and a line of the other program's own; LF line ends.
const QByteArray kBell = "BEGIN:VCALENDAR\n"
                         "VERSION:2.0\n"
                         "PRODID:-//Other Program//Calendar 1.0//EN\n"
                         "BEGIN:VEVENT\n"
                         "UID:bell-2027@other.example\n"
                         "DTSTAMP:20261201T100000Z\n"
                         "DTSTART:20270121T150000Z\n"
                         "DTEND:20270121T160000Z\n"
                         "SUMMARY:Choir\n"
                         "BEGIN:VALARM\n"
                         "ACTION:AUDIO\n"
                         "TRIGGER;RELATED=START:-PT10M\n"
                         "ATTACH;FMTTYPE=audio/basic:https://other.example/bell.au\n"
                         "X-OTHER-SOUND:bell\n"
                         "END:VALARM\n"
                         "END:VEVENT\n"
                         "END:VCALENDAR\n";

// An event without an alarm.
const QByteArray kQuietEvent = "BEGIN:VCALENDAR\r\n"
                               "VERSION:2.0\r\n"
                               "PRODID:-//Other Program//Calendar 1.0//EN\r\n"
                               "BEGIN:VEVENT\r\n"
                               "UID:quiet-2027@other.example\r\n"
                               "DTSTAMP:20261201T100000Z\r\n"
                               "DTSTART:20270122T110000Z\r\n"
                               "DTEND:20270122T120000Z\r\n"
                               "SUMMARY:Lunch\r\n"
                               "X-OTHER-ID:5\r\n"
                               "END:VEVENT\r\n"
                               "END:VCALENDAR\r\n";

// The phone's record of the title given the alarm time (minutes before the start), and a sync, which
// must succeed; the phone's fields of the title after it.
QMap<QString, QString> moveAlarmOnPhone(CalendarSyncRun &run, const QString &title, const QString &minutes)
{
    const auto record = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), title);
    EXPECT_TRUE(record) << title.toStdString();
    if (!record)
        return {};
    QMap<QString, QString> fields = record->fields;
    fields.insert(QStringLiteral("ALARMTIME"), minutes);
    fields.insert(QStringLiteral("HASALARM"), QStringLiteral("1"));
    EXPECT_TRUE(run.peer().updatePhoneRecord(Conduit::Calendar, record->uid, fields));
    const hmsync::SyncOutcome outcome = run.sync();
    EXPECT_TRUE(outcome.isSuccess) << describe(outcome).toStdString();
    const auto after = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), title);
    return after ? after->fields : QMap<QString, QString>();
}

// A rename on the phone changes the file in its title and stamps alone, and the sync after it is quiet.
void expectRenameKeepsAlarms(CalendarSyncRun &run, const QString &path, const QString &title)
{
    const QByteArray before = readFile(path);
    const QString newTitle = title + QStringLiteral(" again");
    renameOnPhone(run, title, newTitle);
    const hmsync::SyncOutcome renamed = run.sync();
    ASSERT_TRUE(renamed.isSuccess) << describe(renamed).toStdString();
    const QByteArray summary = "SUMMARY:" + title.toUtf8();
    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(QByteArray(before).replace(summary, summary + " again")));
    const auto record = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), newTitle);
    ASSERT_TRUE(record);
    expectQuietSync(run, path, readFile(path), newTitle, record->fields);
}

// Both roads: the EventKit one and the CalendarStore one.
class ForeignAlarmSyncTest : public ::testing::TestWithParam<const char *>
{
};

// The phone moves the alarm of an event with two: the first alarm, the template, keeps its own lines
// with the new trigger, the second is dropped, and nothing else of the file changes; the next sync is
// quiet and a rename then leaves the alarm as it is.
TEST_P(ForeignAlarmSyncTest, MovedAlarmKeepsTheFirstAlarmsOwnLines)
{
    CalendarSyncRun run("Europe/Berlin", QStringLiteral("work"), GetParam());
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/checkup.ics");
    const auto first = firstSyncOf(run, path, kCheckup, QStringLiteral("Checkup"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fields.value(QStringLiteral("ALARMTIME")), QStringLiteral("60"));
    EXPECT_EQ(readFile(path), kCheckup);
    expectRenameKeepsAlarms(run, path, QStringLiteral("Checkup"));
    const QString title = QStringLiteral("Checkup again");

    const QMap<QString, QString> moved = moveAlarmOnPhone(run, title, QStringLiteral("120"));
    QByteArray expected = QByteArray(kCheckup).replace("TRIGGER:-PT1H\r\n", "TRIGGER:-PT2H\r\n");
    expected.replace("SUMMARY:Checkup", "SUMMARY:Checkup again");
    expected.remove(expected.indexOf("BEGIN:VALARM\r\nACTION:AUDIO"),
                    expected.indexOf("END:VEVENT") - expected.indexOf("BEGIN:VALARM\r\nACTION:AUDIO"));
    EXPECT_EQ(linesWithoutStamps(readFile(path)), linesWithoutStamps(expected));
    EXPECT_EQ(moved.value(QStringLiteral("ALARMTIME")), QStringLiteral("120"));
    expectQuietSync(run, path, readFile(path), title, moved);
    expectRenameKeepsAlarms(run, path, title);
    EXPECT_EQ(QDir(run.calendarFolder(QStringLiteral("work"))).entryList({QStringLiteral("*.ics")}).size(), 1);
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 1);
}

// The one alarm of an event moved on the phone: its trigger alone changes, its parameter, sound and
// own line stay; a rename then leaves it as it is.
TEST_P(ForeignAlarmSyncTest, MovedSoundAlarmChangesItsTriggerAlone)
{
    CalendarSyncRun run("Europe/Berlin", QStringLiteral("work"), GetParam());
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/choir.ics");
    ASSERT_TRUE(firstSyncOf(run, path, kBell, QStringLiteral("Choir")));
    const QMap<QString, QString> moved = moveAlarmOnPhone(run, QStringLiteral("Choir"), QStringLiteral("45"));
    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(QByteArray(kBell).replace("RELATED=START:-PT10M", "RELATED=START:-PT45M")));
    expectQuietSync(run, path, readFile(path), QStringLiteral("Choir"), moved);
    expectRenameKeepsAlarms(run, path, QStringLiteral("Choir"));
}

// An alarm given on the phone to an event with none: the event gains one display alarm, and the rest
// of the file stays as it was.
TEST_P(ForeignAlarmSyncTest, AlarmGivenOnThePhoneIsAdded)
{
    CalendarSyncRun run("Europe/Berlin", QStringLiteral("work"), GetParam());
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/lunch.ics");
    ASSERT_TRUE(firstSyncOf(run, path, kQuietEvent, QStringLiteral("Lunch")));
    const QMap<QString, QString> given = moveAlarmOnPhone(run, QStringLiteral("Lunch"), QStringLiteral("30"));
    const QByteArray alarm = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Lunch\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\n";
    EXPECT_EQ(linesWithoutStamps(readFile(path)),
              linesWithoutStamps(QByteArray(kQuietEvent).replace("END:VEVENT", alarm + "END:VEVENT")));
    EXPECT_EQ(given.value(QStringLiteral("ALARMTIME")), QStringLiteral("30"));
    expectQuietSync(run, path, readFile(path), QStringLiteral("Lunch"), given);
    expectRenameKeepsAlarms(run, path, QStringLiteral("Lunch"));
}

// Alarms whose triggers the phone's minutes cannot say as the file does, one at a date and one
// related to the end, moved on the phone: each trigger is written anew before the start, in its own
// place, and the alarm's other lines stay.
TEST_P(ForeignAlarmSyncTest, MovedAlarmAtADateOrBeforeTheEndIsWrittenBeforeTheStart)
{
    CalendarSyncRun run("Europe/Berlin", QStringLiteral("work"), GetParam());
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/visits.ics");
    const QByteArray visits = QByteArray(kCheckup)
                                  .replace("TRIGGER:-PT1H\r\n", "TRIGGER;VALUE=DATE-TIME:20270120T083000Z\r\n")
                                  .replace("TRIGGER:-PT15M\r\n", "TRIGGER;RELATED=END:-PT90M\r\n");
    const qsizetype split = visits.indexOf("BEGIN:VALARM\r\nACTION:AUDIO");
    // Two files: the first holds the alarm at a date alone, the second the one related to the end.
    const QByteArray atDate = visits.left(split) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    const QByteArray beforeEnd = QByteArray(visits.left(visits.indexOf("BEGIN:VALARM")) + visits.mid(split))
                                     .replace("checkup-2027", "ward-2027")
                                     .replace("SUMMARY:Checkup", "SUMMARY:Ward round");
    const QString wardPath = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/ward.ics");
    writeFile(wardPath, beforeEnd);
    ASSERT_TRUE(firstSyncOf(run, path, atDate, QStringLiteral("Checkup")));

    moveAlarmOnPhone(run, QStringLiteral("Checkup"), QStringLiteral("90"));
    const QByteArray atDateMoved =
        QByteArray(atDate).replace("TRIGGER;VALUE=DATE-TIME:20270120T083000Z", "TRIGGER:-PT1H30M");
    EXPECT_EQ(linesWithoutStamps(readFile(path)), linesWithoutStamps(atDateMoved));
    const QMap<QString, QString> ward = moveAlarmOnPhone(run, QStringLiteral("Ward round"), QStringLiteral("45"));
    EXPECT_EQ(linesWithoutStamps(readFile(wardPath)),
              linesWithoutStamps(QByteArray(beforeEnd).replace("TRIGGER;RELATED=END:-PT90M", "TRIGGER:-PT45M")));
    expectQuietSync(run, wardPath, readFile(wardPath), QStringLiteral("Ward round"), ward);
}

// An alarm after the start, which the phone cannot hold, and a rename on the phone: the alarm stays as
// the file has it.
TEST_P(ForeignAlarmSyncTest, RenameKeepsAnAlarmThePhoneCannotHold)
{
    CalendarSyncRun run("Europe/Berlin", QStringLiteral("work"), GetParam());
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/late.ics");
    const QByteArray late = QByteArray(kBell).replace("RELATED=START:-PT10M", "RELATED=START:PT10M");
    const auto first = firstSyncOf(run, path, late, QStringLiteral("Choir"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fields.value(QStringLiteral("ALARMTIME")), QStringLiteral("-1"));
    expectRenameKeepsAlarms(run, path, QStringLiteral("Choir"));
}

INSTANTIATE_TEST_SUITE_P(Roads, ForeignAlarmSyncTest, ::testing::Values("", "10.7"));

} // namespace

namespace {

// Two events of other UIDs in one file, each stamped by the program that wrote it.
const QByteArray kTwoStampedEvents = "BEGIN:VCALENDAR\r\n"
                                     "VERSION:2.0\r\n"
                                     "PRODID:-//Other Program//Calendar 1.0//EN\r\n"
                                     "BEGIN:VEVENT\r\n"
                                     "UID:lunch-2027@other.example\r\n"
                                     "DTSTAMP:20261201T100000Z\r\n"
                                     "LAST-MODIFIED:20261201T100000Z\r\n"
                                     "DTSTART:20270113T113000Z\r\n"
                                     "DTEND:20270113T123000Z\r\n"
                                     "SUMMARY:Lunch\r\n"
                                     "LOCATION:Canteen\r\n"
                                     "END:VEVENT\r\n"
                                     "BEGIN:VEVENT\r\n"
                                     "UID:gym-2027@other.example\r\n"
                                     "DTSTAMP:20261201T100000Z\r\n"
                                     "LAST-MODIFIED:20261201T100000Z\r\n"
                                     "DTSTART:20270114T170000Z\r\n"
                                     "DTEND:20270114T180000Z\r\n"
                                     "SUMMARY:Gym\r\n"
                                     "LOCATION:Hall 2\r\n"
                                     "END:VEVENT\r\n"
                                     "END:VCALENDAR\r\n";

// A file of two events and the title of each: the phone edits the first, the second is left alone.
struct TwoEventFile
{
    const char *name;
    QByteArray text;
    QString edited;
    QString other;
};

void PrintTo(const TwoEventFile &file, std::ostream *out)
{
    *out << file.name;
}

std::vector<TwoEventFile> twoEventFiles()
{
    return {{"TwoUids", kTwoAlarmsAndAnEvent, QStringLiteral("Dentist"), QStringLiteral("Pharmacy")},
            {"TwoStampedUids", kTwoStampedEvents, QStringLiteral("Lunch"), QStringLiteral("Gym")},
            {"SeriesAndItsMovedOccurrence", kSeries, QStringLiteral("Weekly review (Tuesday)"),
             QStringLiteral("Weekly review")},
            {"MovedOccurrenceAndItsSeries", kSeries, QStringLiteral("Weekly review"),
             QStringLiteral("Weekly review (Tuesday)")}};
}

class ForeignFileOfTwoEvents : public ::testing::TestWithParam<std::tuple<TwoEventFile, bool>>
{
protected:
    // The file synced, its first event renamed on the phone and written by the next sync; the phone
    // lists the client's own writes back when the test's flag says so. Answers the file's path.
    QString syncAndWriteOnePhoneEdit(CalendarSyncRun &run)
    {
        const auto &[file, listsOwnWrites] = GetParam();
        run.peer().setListReadings({phonepeer::ListReadings::Count::PageRows, false, listsOwnWrites});
        const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/two.ics");
        EXPECT_TRUE(firstSyncOf(run, path, file.text, file.other));
        renameOnPhone(run, file.edited, file.edited + QStringLiteral(" (moved)"));
        const hmsync::SyncOutcome written = run.sync();
        EXPECT_TRUE(written.isSuccess) << describe(written).toStdString();
        return path;
    }
};

// The sync after the one that wrote the phone's edit into the file, and the one after that, send the
// phone nothing and write nothing: the other event of the file is no change of the desktop's.
TEST_P(ForeignFileOfTwoEvents, WritingOneSendsNeitherBack)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = syncAndWriteOnePhoneEdit(run);
    ASSERT_FALSE(HasFatalFailure());
    const TwoEventFile &file = std::get<0>(GetParam());
    const QByteArray written = readFile(path);
    EXPECT_TRUE(written.contains((file.edited + QStringLiteral(" (moved)")).toUtf8())) << written.toStdString();
    const auto other = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), file.other);
    ASSERT_TRUE(other);
    for (int quiet = 0; quiet < 2; ++quiet) {
        SCOPED_TRACE(quiet);
        expectQuietSync(run, path, written, file.other, other->fields);
    }
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 2);
}

// The other event then renamed on the phone and written by the sync after: the syncs after that send
// nothing and write nothing either, the first event being as the earlier write left it.
TEST_P(ForeignFileOfTwoEvents, WritingEachInTurnSendsNeitherBack)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = syncAndWriteOnePhoneEdit(run);
    ASSERT_FALSE(HasFatalFailure());
    const TwoEventFile &file = std::get<0>(GetParam());
    const QString renamed = file.other + QStringLiteral(" (later)");
    renameOnPhone(run, file.other, renamed);
    const qsizetype mark = run.peer().requestLog().size();
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();
    EXPECT_FALSE(run.requestsSince(mark).contains(QStringLiteral("/hmx_update")));
    const QByteArray written = readFile(path);
    ASSERT_TRUE(written.contains(renamed.toUtf8())) << written.toStdString();
    const auto first =
        run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), file.edited + QStringLiteral(" (moved)"));
    const auto other = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), renamed);
    ASSERT_TRUE(first && other);
    for (int quiet = 0; quiet < 2; ++quiet) {
        SCOPED_TRACE(quiet);
        expectQuietSync(run, path, written, renamed, other->fields);
        ASSERT_FALSE(HasFatalFailure());
    }
    const auto firstNow =
        run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), file.edited + QStringLiteral(" (moved)"));
    ASSERT_TRUE(firstNow);
    EXPECT_EQ(firstNow->fields, first->fields);
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 2);
}

// The other event then deleted on the phone: the sync after removes it from the file, and the syncs
// after that send the first event, as the earlier write left it, nothing.
TEST_P(ForeignFileOfTwoEvents, DeletingTheOtherSendsTheFirstNothing)
{
    const TwoEventFile &file = std::get<0>(GetParam());
    if (file.text.contains("RRULE"))
        GTEST_SKIP() << "the other event is one of the same series";
    CalendarSyncRun run("Europe/Berlin");
    const QString path = syncAndWriteOnePhoneEdit(run);
    ASSERT_FALSE(HasFatalFailure());
    const auto other = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), file.other);
    ASSERT_TRUE(other);
    ASSERT_TRUE(run.peer().deletePhoneRecord(Conduit::Calendar, other->uid));
    const qsizetype mark = run.peer().requestLog().size();
    const hmsync::SyncOutcome deleted = run.sync();
    ASSERT_TRUE(deleted.isSuccess) << describe(deleted).toStdString();
    EXPECT_FALSE(run.requestsSince(mark).contains(QStringLiteral("/hmx_update")));
    const QByteArray written = readFile(path);
    ASSERT_FALSE(written.contains(("SUMMARY:" + file.other).toUtf8())) << written.toStdString();
    const QString title = file.edited + QStringLiteral(" (moved)");
    const auto first = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), title);
    ASSERT_TRUE(first);
    for (int quiet = 0; quiet < 2; ++quiet) {
        SCOPED_TRACE(quiet);
        expectQuietSync(run, path, written, title, first->fields);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 1);
}

// The file's text with the event titled so changed as another program changes it: a new title, or a
// new place (which no checksum reads) under a new LAST-MODIFIED of now.
QByteArray withOtherChanged(QByteArray text, const QString &title, bool isTitleChanged)
{
    const QByteArray summary = "SUMMARY:" + title.toUtf8() + "\r\n";
    const qsizetype at = text.indexOf(summary);
    const qsizetype begin = text.lastIndexOf("BEGIN:VEVENT", at);
    const qsizetype end = text.indexOf("END:VEVENT", at);
    if (at < 0 || begin < 0 || end < 0)
        return {};
    QList<QByteArray> lines = text.mid(begin, end - begin).split('\n');
    lines.removeIf([](const QByteArray &line) { return line.startsWith("LAST-MODIFIED"); });
    QByteArray event = lines.join('\n');
    event.replace(summary, isTitleChanged ? "SUMMARY:" + title.toUtf8() + " at noon\r\n"
                                          : summary + "LOCATION:Room 9\r\nLAST-MODIFIED:" +
                                                utcStamp(QDateTime::currentDateTimeUtc()) + "\r\n");
    return text.replace(begin, end - begin, event);
}

// Another program then changes the other event of the file, its title or a field under its own stamp:
// the next sync sends that change, and the sync after it is quiet again.
TEST_P(ForeignFileOfTwoEvents, AnotherProgramsChangeOfTheOtherIsSent)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = syncAndWriteOnePhoneEdit(run);
    ASSERT_FALSE(HasFatalFailure());
    const TwoEventFile &file = std::get<0>(GetParam());
    for (const bool isTitleChanged : {false, true}) {
        SCOPED_TRACE(isTitleChanged ? "title" : "place");
        const QByteArray changed = withOtherChanged(readFile(path), file.other, isTitleChanged);
        ASSERT_FALSE(changed.isEmpty());
        writeFile(path, changed);
        const qsizetype mark = run.peer().requestLog().size();
        const hmsync::SyncOutcome sent = run.sync();
        ASSERT_TRUE(sent.isSuccess) << describe(sent).toStdString();
        EXPECT_TRUE(run.requestsSince(mark).contains(QStringLiteral("/hmx_update")));
        const QString title = isTitleChanged ? file.other + QStringLiteral(" at noon") : file.other;
        const auto other = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), title);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->fields.value(QStringLiteral("LOCATION")), QStringLiteral("Room 9"));
        expectQuietSync(run, path, changed, title, other->fields);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Files, ForeignFileOfTwoEvents,
                         ::testing::Combine(::testing::ValuesIn(twoEventFiles()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<TwoEventFile, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_OwnWritesListed" : "_OwnWritesLeftOut");
                         });

} // namespace

namespace {

// A sync in a process of its own, held once the phone's edits are applied and before the files they
// changed are written, while the change is made.
void syncInNewProcessChangingWhenStaged(CalendarSyncRun &run, const std::function<void()> &change)
{
    QTemporaryDir pauses;
    const QString marker = pauses.filePath(QStringLiteral("paused"));
    const eventkittest::ScopedEnvironment pauseAt("HM_SYNC_PAUSE_AT", "calendar-staged:1");
    const eventkittest::ScopedEnvironment pauseFile("HM_SYNC_PAUSE_FILE", QFile::encodeName(marker));
    std::thread changer([&] {
        for (int waited = 0; waited < 6000 && !QFile::exists(marker); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (QFile::exists(marker))
            change();
        QFile::remove(marker);
    });
    const QString output = run.syncInNewProcess();
    changer.join();
    EXPECT_TRUE(output.contains(QStringLiteral("Sync Complete"))) << output.toStdString();
}

} // namespace

// Another program renames the series' moved occurrence while the sync that writes the phone's new
// title of the series into their file holds that write: the write goes over the other program's
// version and keeps its change, and the next sync sends the phone the moved occurrence's new title.
TEST(ForeignSeriesChangedWhileItsWriteWaits, TheOtherProgramsChangeIsSent)
{
    CalendarSyncRun run("Europe/Berlin");
    const QString path = run.calendarFolder(QStringLiteral("work")) + QStringLiteral("/weekly.ics");
    ASSERT_TRUE(firstSyncOf(run, path, kSeries, QStringLiteral("Weekly review")));
    renameOnPhone(run, QStringLiteral("Weekly review"), QStringLiteral("Weekly sync"));
    bool isChanged = false;
    syncInNewProcessChangingWhenStaged(run, [&] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        QByteArray text = file.readAll();
        file.close();
        text.replace("SUMMARY:Weekly review (Tuesday)", "SUMMARY:Weekly review (Wednesday)");
        isChanged = text.contains("(Wednesday)") && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                    file.write(text) == text.size();
    });
    ASSERT_TRUE(isChanged);
    const QByteArray written = readFile(path);
    ASSERT_TRUE(written.contains("SUMMARY:Weekly sync\r\n") && written.contains("(Wednesday)"))
        << written.toStdString();

    const hmsync::SyncOutcome next = run.sync();
    ASSERT_TRUE(next.isSuccess) << describe(next).toStdString();
    const QString moved = QStringLiteral("Weekly review (Wednesday)");
    const auto occurrence = run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), moved);
    ASSERT_TRUE(occurrence);
    ASSERT_TRUE(run.phoneRecord(Conduit::Calendar, QStringLiteral("SUBJECT"), QStringLiteral("Weekly sync")));
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 2);
    expectQuietSync(run, path, written, moved, occurrence->fields);
}
