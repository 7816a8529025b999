// The event store over iCalendar folders: queries with expansion, saves and removals with spans,
// alarms, reminders, and what khal makes of the files we write (and we of the files it writes).
#include "platform/eventkit/support/CalendarFolderFixture.h"
#include "foundation/QtPrinters.h"

#include "platform/eventkit/EKEventStore.h"
#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
using namespace eventkittest;

namespace {

// "yyyy-MM-dd HH:mm title" of each event, in the zone.
QStringList describe(const QList<std::shared_ptr<EKEvent>> &events, const QTimeZone &zone)
{
    // Lines keep the order the store returned and are not sorted, so each test that compares them
    // with a chronological list also checks that the store lists events by start.
    QStringList lines;
    for (const auto &event : events) {
        // The trailing space in the format puts the title straight after the minutes. This gives
        // the same "yyyy-MM-dd HH:mm title" shape that khalList asks khal to print, so the two
        // lists compare string for string.
        lines.append(event->startDate().toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm ")) +
                     event->title());
    }
    return lines;
}

// Writes a khal configuration with a single calendar "work" at calendarPath. Its locale formats
// make khal print dates as yyyy-mm-dd and times as HH:MM. Both its zones are set to the given
// zone, and its cache database sits in folder. It returns the file's path for khal's -c option.
QString writeKhalConfig(const QString &folder, const QString &calendarPath, const char *zone)
{
    const QString path = folder + QStringLiteral("/khal.conf");
    QFile file(path);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void; a failed open is recorded and the write after it simply fails.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // QString::arg replaces only %1, %2 and %3, since it looks for a digit after the percent sign;
    // the strftime codes such as %H, %M and %Y pass through to khal untouched.
    file.write(QStringLiteral("[calendars]\n[[work]]\npath = %1\ntype = calendar\n"
                              "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                              "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
                              "local_timezone = %2\ndefault_timezone = %2\n"
                              "[default]\ndefault_calendar = work\n"
                              "[sqlite]\npath = %3/khal.db\n")
                   .arg(calendarPath, QString::fromLatin1(zone), folder)
                   .toUtf8());
    return path;
}

// Runs "khal list" between two dates, printing "{start} {title}" for each event with an empty day
// format so no day headings appear. The lines are sorted; because every line starts with a
// fixed-width date and time, sorted order is chronological.
QStringList khalList(const QString &config, const QString &from, const QString &to)
{
    const QString output =
        runTool(QStringLiteral("khal"),
                {QStringLiteral("-c"), config, QStringLiteral("list"), QStringLiteral("--format"),
                 QStringLiteral("{start} {title}"), QStringLiteral("--day-format"), QString(), from, to});
    // Dropping empty parts removes the blank lines the empty day format leaves and the final
    // newline.
    QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

} // namespace

class EKEventStoreTest : public CalendarFolderTest
{
};

// A weekly series of eight occurrences on two weekdays, set in Berlin time, is saved. The
// occurrence at index 1 is then removed and the one at index 4 is moved two hours later under a
// new title. Both the store and khal must then list the same seven lines.
TEST_F(EKEventStoreTest, WeeklySeriesWithRemovedAndDetachedOccurrencesReadsTheSameInKhal)
{
    const QTimeZone berlin("Europe/Berlin");
    const QString folder = makeCalendarFolder(QStringLiteral("work"), QStringLiteral("Work"));
    auto store = eventStore();
    auto event = EKEvent::eventWithEventStore(store);
    event->setCalendar(store->calendarWithIdentifier(QStringLiteral("work")));
    event->setTitle(QStringLiteral("Standup"));
    event->setTimeZone(berlin);
    event->setStartDate(at("2026-03-16 09:00", "Europe/Berlin"));
    event->setEndDate(at("2026-03-16 09:30", "Europe/Berlin"));
    event->addRecurrenceRule(EKRecurrenceRule(
        EKRecurrenceFrequency::Weekly, 1, {EKRecurrenceDayOfWeek::dayOfWeek(2), EKRecurrenceDayOfWeek::dayOfWeek(4)},
        {}, {}, {}, {}, {}, EKRecurrenceEnd::recurrenceEndWithOccurrenceCount(8)));
    // Committed at once (last argument true), so the file exists before the window is queried.
    ASSERT_TRUE(store->saveEvent(event, EKSpan::FutureEvents, true).ok());

    const auto window = store->predicateForEventsWithStartDate(at("2026-03-01 00:00"), at("2026-05-01 00:00"), {});
    auto occurrences = store->eventsMatchingPredicate(window);
    // ASSERT guards the indexing into occurrences at 1 and 4 below.
    ASSERT_EQ(occurrences.size(), 8);
    ASSERT_TRUE(store->removeEvent(occurrences[1], EKSpan::ThisEvent, true).ok());
    // The occurrence is edited through the object the listing returned and saved with ThisEvent,
    // so only that date changes: the expected list shows 2026-03-30 at 11:00 instead of 09:00,
    // titled "Standup moved".
    auto moved = occurrences[4];
    moved->setStartDate(moved->startDate().addSecs(7200));
    moved->setEndDate(moved->endDate().addSecs(7200));
    moved->setTitle(QStringLiteral("Standup moved"));
    ASSERT_TRUE(store->saveEvent(moved, EKSpan::ThisEvent, true).ok());

    const QStringList expected = {"2026-03-16 09:00 Standup", "2026-03-23 09:00 Standup",
                                  "2026-03-25 09:00 Standup", "2026-03-30 11:00 Standup moved",
                                  "2026-04-01 09:00 Standup", "2026-04-06 09:00 Standup",
                                  "2026-04-08 09:00 Standup"};
    EXPECT_EQ(describe(store->eventsMatchingPredicate(window), berlin), expected);
    // The removal and the moved occurrence stay inside the series' own file, named after the event
    // identifier; no second item file appears.
    EXPECT_EQ(itemFiles(folder), QStringList{event->eventIdentifier() + QStringLiteral(".ics")});

    // khal reads the same folder with Berlin as its local zone, so its sorted output must equal
    // the store's Berlin-time list exactly.
    const QString config = writeKhalConfig(root(), folder, "Europe/Berlin");
    EXPECT_EQ(khalList(config, QStringLiteral("2026-03-01"), QStringLiteral("2026-04-30")), expected);
}

// The reverse direction: khal creates a daily series with an end date in a Home calendar, and the
// store must list exactly the lines khal itself lists.
TEST_F(EKEventStoreTest, ReadsASeriesThatKhalWrote)
{
    const QTimeZone berlin("Europe/Berlin");
    const QString folder = makeCalendarFolder(QStringLiteral("home"), QStringLiteral("Home"));
    const QString config = writeKhalConfig(root(), folder, "Europe/Berlin");
    runTool(QStringLiteral("khal"),
            {QStringLiteral("-c"), config, QStringLiteral("new"), QStringLiteral("-r"), QStringLiteral("daily"),
             QStringLiteral("-u"), QStringLiteral("2026-03-31"), QStringLiteral("2026-03-27"), QStringLiteral("18:00"),
             QStringLiteral("19:00"), QStringLiteral("Yoga")});
    const QStringList fromKhal = khalList(config, QStringLiteral("2026-03-01"), QStringLiteral("2026-04-30"));
    // Only a lower bound is asserted; khal's own listing is then the reference the store's lines
    // are compared with.
    ASSERT_GE(fromKhal.size(), 4);

    auto store = eventStore();
    const auto window = store->predicateForEventsWithStartDate(at("2026-03-01 00:00"), at("2026-05-01 00:00"), {});
    // Store lines are not sorted while khal's are, so this also requires the store to return the
    // occurrences in start order.
    EXPECT_EQ(describe(store->eventsMatchingPredicate(window), berlin), fromKhal);
}

// Sample files are copied into the calendar folder and their bytes kept aside. The console log is
// redirected into a temporary file while the store reads them, so the test can check which files
// were reported as bad and that none was rewritten.
TEST_F(EKEventStoreTest, ForeignFilesAreReadAndBadOnesLoggedAndLeftAlone)
{
    const QString folder = makeCalendarFolder(QStringLiteral("imported"), QStringLiteral("Imported"));
    const QString samples = testsupport::sourceDir() + QStringLiteral("/tests/platform/eventkit/samples");
    QHash<QString, QByteArray> original;
    for (const QString &name : QDir(samples).entryList(QDir::Files)) {
        ASSERT_TRUE(QFile::copy(samples + QLatin1Char('/') + name, folder + QLatin1Char('/') + name));
        QFile file(samples + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        original.insert(name, file.readAll());
    }
    QTemporaryFile logFile;
    ASSERT_TRUE(logFile.open());
    // The previous descriptor is returned and restored right after the query, so only messages
    // from this read land in the temporary file.
    const int previous = platform::setConsoleLogDescriptor(logFile.handle());
    auto store = eventStore();
    const auto window = store->predicateForEventsWithStartDate(at("2026-03-01 00:00"), at("2026-07-01 00:00"), {});
    const QStringList seen = describe(store->eventsMatchingPredicate(window), QTimeZone("Europe/Berlin"));
    platform::setConsoleLogDescriptor(previous);

    const QStringList expected = {
        "2026-03-02 17:30 Team sync",      "2026-03-05 12:00 Lunch with Ana", "2026-03-09 16:30 Team sync",
        "2026-03-10 14:00 Review",         "2026-03-23 16:30 Team sync",      "2026-03-30 17:30 Team sync",
        "2026-04-14 16:00 Review (moved)", "2026-05-12 14:00 Review",         "2026-06-09 14:00 Review"};
    EXPECT_EQ(seen, expected);
    QFile logText(logFile.fileName());
    ASSERT_TRUE(logText.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(logText.readAll());
    // Each unreadable sample must be named in the log, and the good export sample must not be; a
    // readable file raises no message.
    for (const char *bad : {"unparseable.ics", "empty.ics", "truncated.ics"})
        EXPECT_TRUE(log.contains(QString::fromLatin1(bad))) << bad << " not logged: " << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("google-export.ics"))) << log.toStdString();
    // Byte-for-byte comparison: reading, including failed parses, leaves every file exactly as it
    // was.
    for (auto entry = original.cbegin(); entry != original.cend(); ++entry) {
        QFile file(folder + QLatin1Char('/') + entry.key());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.key().toStdString();
        EXPECT_EQ(file.readAll(), entry.value()) << entry.key().toStdString() << " changed";
    }
}

// An imported event's title is changed and saved. The same file must still carry the properties
// the store does not model (an X- property, the alarm's action, SEQUENCE) alongside the new
// summary and the zone-bound start. No second file may appear.
TEST_F(EKEventStoreTest, EditingAForeignEventKeepsWhatWeDoNotKnow)
{
    const QString folder = makeCalendarFolder(QStringLiteral("imported"), QStringLiteral("Imported"));
    const QString samples = testsupport::sourceDir() + QStringLiteral("/tests/platform/eventkit/samples");
    ASSERT_TRUE(
        QFile::copy(samples + QStringLiteral("/apple-export.ics"), folder + QStringLiteral("/apple-export.ics")));
    auto store = eventStore();
    // Looked up by the UID inside the sample, which differs from the file name; the final file
    // check shows the save writes back into apple-export.ics rather than a file named after the
    // UID.
    auto event = store->eventWithIdentifier(QStringLiteral("5C0C2D3E-1F2A-4B5C-8D9E-0A1B2C3D4E5F"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->alarms(), QList<EKAlarm>{EKAlarm::alarmWithRelativeOffset(-1800)});
    event->setTitle(QStringLiteral("Lunch with Ana & Bo"));
    ASSERT_TRUE(store->saveEvent(event, EKSpan::ThisEvent, true).ok());

    QFile file(folder + QStringLiteral("/apple-export.ics"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    for (const char *kept : {"X-APPLE-TRAVEL-ADVISORY-BEHAVIOR:AUTOMATIC", "ACTION:AUDIO", "SEQUENCE:1",
                             "SUMMARY:Lunch with Ana & Bo", "DTSTART;TZID=Europe/Berlin:20260305T120000"})
        EXPECT_TRUE(text.contains(kept)) << kept << " missing in\n" << text.toStdString();
    EXPECT_EQ(itemFiles(folder), QStringList{QStringLiteral("apple-export.ics")});
}

// A fold may fall within a property's name, which a parser reads unfolded: a title changed in such a
// file takes the place of its folded line, and is the title read back, not a second one beside it.
// Every other line the save does not stamp, folded names included, stays as the file had it.
TEST_F(EKEventStoreTest, EditingAForeignEventWithFoldedNamesWritesTheChangeInPlace)
{
    // The row's line end is used both between lines and inside the folds, so each file is CRLF
    // throughout or LF throughout.
    struct Row
    {
        const char *name;
        const char *lineEnd;
    };
    const Row rows[] = {{"crlf", "\r\n"}, {"lf", "\n"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString folder = makeCalendarFolder(QString::fromLatin1(row.name), QStringLiteral("Imported"));
        const QString uid = QStringLiteral("folded-names-%1@example.org").arg(QString::fromLatin1(row.name));
        // The DESCRIPTION property is folded inside its name; for the crlf row it reads
        // "DESCRI\r\n PTION:Kept as written". It must survive the save in that folded form.
        const QByteArrayList kept = {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Another program//EN", "BEGIN:VEVENT",
                                     "UID:" + uid.toUtf8(), "DTSTART:20260305T120000Z", "DTEND:20260305T130000Z",
                                     QByteArray("DESCRI") + row.lineEnd + " PTION:Kept as written"};
        const QByteArray title = QByteArray("SUMM") + row.lineEnd + " ARY:Old title";
        // The empty last element makes the join end the file with a line end after END:VCALENDAR.
        const QByteArray text = (kept + QByteArrayList{title, "END:VEVENT", "END:VCALENDAR", ""}).join(row.lineEnd);
        const QString path = folder + QStringLiteral("/folded.ics");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        const auto store = eventStore();
        const auto event = store->eventWithIdentifier(uid);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->title(), QStringLiteral("Old title"));
        event->setTitle(QStringLiteral("New title"));
        ASSERT_TRUE(store->saveEvent(event, EKSpan::ThisEvent, true).ok());

        const QByteArray written = readAll(path);
        // Both checks are needed. The old folded "SUMM...ARY" never contains the bytes "SUMMARY:",
        // so a count of one alone would pass even if the old line stayed beside a new one; the
        // absence of "Old title" shows it was replaced.
        EXPECT_FALSE(written.contains("Old title")) << written.toStdString();
        EXPECT_EQ(written.count("SUMMARY:"), 1) << written.toStdString();
        // Each kept line must still be followed by the row's own line end, so the save keeps the
        // file's line-ending style.
        for (const QByteArray &line : kept)
            EXPECT_TRUE(written.contains(line + row.lineEnd))
                << line.toStdString() << " missing in\n" << written.toStdString();
        // A fresh store parses the written file, proving the new title is the one a parser sees,
        // not merely present as bytes.
        const auto reread = eventStore()->eventWithIdentifier(uid);
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->title(), QStringLiteral("New title"));
    }
}

// A zone whose observance repeats hourly describes no zone, and working out its changes from its
// start year by year takes libical minutes: the store reads the file's event at once, by the zone's
// other rules, and an edit keeps the zone as the file wrote it. So too for a zone nested within the
// event, where libical finds it all the same.
TEST_F(EKEventStoreTest, AZoneRepeatingHourlyIsReadAtOnceAndKeptAsWritten)
{
    // The daylight observance repeats hourly. The written file must still contain this exact rule
    // after the save.
    const QByteArray hourly = "RRULE:FREQ=HOURLY;BYDAY=-1SU;BYMONTH=3\r\n";
    const QByteArray zone = "BEGIN:VTIMEZONE\r\nTZID:Odd Standard Time\r\nBEGIN:STANDARD\r\n"
                            "DTSTART:20161030T030000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
                            "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
                            "DTSTART:20160327T020000\r\n" +
                            hourly + "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    const QByteArray event = "UID:hourly-zone@example.org\r\nDTSTAMP:20260201T080000Z\r\n"
                             "DTSTART;TZID=\"Odd Standard Time\":20260310T140000\r\n"
                             "DTEND;TZID=\"Odd Standard Time\":20260310T150000\r\n"
                             "RRULE:FREQ=MONTHLY;COUNT=4;BYDAY=2TU\r\nSUMMARY:Review\r\n";
    const QByteArray head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Another program//EN\r\n";
    const QByteArray tail = "END:VEVENT\r\nEND:VCALENDAR\r\n";
    struct Row
    {
        const char *name;
        QByteArray text;
    };
    // The same zone placed at calendar level in one row and nested inside the VEVENT in the other.
    const Row rows[] = {{"calendar", head + zone + "BEGIN:VEVENT\r\n" + event + tail},
                        {"event", head + "BEGIN:VEVENT\r\n" + zone + event + tail}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString folder = makeCalendarFolder(QStringLiteral("zone-in-%1").arg(QString::fromLatin1(row.name)),
                                                  QStringLiteral("Imported"));
        const QString path = folder + QStringLiteral("/hourly.ics");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(row.text).replace("hourly-zone@", QByteArray(row.name) + "@"));
        file.close();

        // CPU time is measured across opening the store, reading the event and saving it; together
        // they must take under two seconds.
        const double before = testsupport::processCpuSeconds();
        const auto store = eventStore();
        const auto read = store->eventWithIdentifier(QString::fromLatin1(row.name) + QStringLiteral("@example.org"));
        ASSERT_TRUE(read);
        // at() without a zone is UTC (the absolute alarm below is written with a Z suffix). So
        // 14:00 read at the standard offset +0100 gives 13:00 here.
        EXPECT_EQ(read->startDate(), at("2026-03-10 13:00"));
        read->setTitle(QStringLiteral("Review moved"));
        ASSERT_TRUE(store->saveEvent(read, EKSpan::ThisEvent, true).ok());
        EXPECT_LT(testsupport::processCpuSeconds() - before, 2.0);
        const QByteArray written = readAll(path);
        EXPECT_TRUE(written.contains(hourly)) << written.toStdString();
        EXPECT_TRUE(written.contains("SUMMARY:Review moved\r\n")) << written.toStdString();
    }
}

namespace {

// Saves and commits a daily series of count occurrences at 08:00 Berlin time from 27 March in the
// given calendar. It uses EXPECT because the function returns the event.
std::shared_ptr<EKEvent> dailySeries(const std::shared_ptr<EKEventStore> &store, const QString &calendar, int count)
{
    auto event = EKEvent::eventWithEventStore(store);
    event->setCalendar(store->calendarWithIdentifier(calendar));
    event->setTitle(QStringLiteral("Daily"));
    event->setTimeZone(QTimeZone("Europe/Berlin"));
    event->setStartDate(at("2026-03-27 08:00", "Europe/Berlin"));
    event->setEndDate(at("2026-03-27 09:00", "Europe/Berlin"));
    event->addRecurrenceRule(EKRecurrenceRule(EKRecurrenceFrequency::Daily, 1, {}, {}, {}, {}, {}, {},
                                              EKRecurrenceEnd::recurrenceEndWithOccurrenceCount(count)));
    EXPECT_TRUE(store->saveEvent(event, EKSpan::FutureEvents, true).ok());
    return event;
}

} // namespace

// Five daily occurrences over the change to summer time; each row changes or removes one of them.
TEST_F(EKEventStoreTest, SpansReachTheOccurrencesTheySay)
{
    // Each row removes or retitles the occurrence at index in the listing with the given span. It
    // then expects the remaining lines (year cut off) and the number of item files left in the
    // folder.
    struct Row
    {
        const char *name;
        bool remove;
        EKSpan span;
        int index;
        QStringList expected;
        int files;
    };
    // Every remaining line stays at 08:00 Berlin time across the change to summer time. Changing
    // from index 3 on retitles 03-30 and 03-31 and leaves two files, while removing from index 0
    // leaves none.
    const Row rows[] = {
        {"remove this occurrence",
         true,
         EKSpan::ThisEvent,
         2,
         {"03-27 08:00 Daily", "03-28 08:00 Daily", "03-30 08:00 Daily", "03-31 08:00 Daily"},
         1},
        {"remove from an occurrence on", true, EKSpan::FutureEvents, 2, {"03-27 08:00 Daily", "03-28 08:00 Daily"}, 1},
        {"remove the series from its start", true, EKSpan::FutureEvents, 0, {}, 0},
        {"remove the first occurrence only",
         true,
         EKSpan::ThisEvent,
         0,
         {"03-28 08:00 Daily", "03-29 08:00 Daily", "03-30 08:00 Daily", "03-31 08:00 Daily"},
         1},
        {"change this occurrence",
         false,
         EKSpan::ThisEvent,
         2,
         {"03-27 08:00 Daily", "03-28 08:00 Daily", "03-29 08:00 Changed", "03-30 08:00 Daily", "03-31 08:00 Daily"},
         1},
        {"change from an occurrence on",
         false,
         EKSpan::FutureEvents,
         3,
         {"03-27 08:00 Daily", "03-28 08:00 Daily", "03-29 08:00 Daily", "03-30 08:00 Changed", "03-31 08:00 Changed"},
         2},
        {"change the whole series",
         false,
         EKSpan::FutureEvents,
         0,
         {"03-27 08:00 Changed", "03-28 08:00 Changed", "03-29 08:00 Changed", "03-30 08:00 Changed",
          "03-31 08:00 Changed"},
         1},
    };
    const QTimeZone berlin("Europe/Berlin");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own calendar folder, named after the row with dashes, so rows never
        // see each other's events or files.
        const QString name = QString::fromLatin1(row.name).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString folder = makeCalendarFolder(name, name);
        auto store = eventStore();
        dailySeries(store, name, 5);
        // The window is limited to this row's calendar.
        const auto window = store->predicateForEventsWithStartDate(at("2026-03-01 00:00"), at("2026-05-01 00:00"),
                                                                   {store->calendarWithIdentifier(name)});
        // value() yields a null pointer when the listing has fewer entries, which the ASSERT turns
        // into a clear failure.
        auto occurrence = store->eventsMatchingPredicate(window).value(row.index);
        ASSERT_TRUE(occurrence);
        if (row.remove) {
            ASSERT_TRUE(store->removeEvent(occurrence, row.span, true).ok());
        } else {
            occurrence->setTitle(QStringLiteral("Changed"));
            ASSERT_TRUE(store->saveEvent(occurrence, row.span, true).ok());
        }
        QStringList seen;
        // A fresh store reads the result from disk; mid(5) strips "2026-" so rows compare as
        // "MM-dd HH:mm title".
        for (const QString &line : describe(eventStore()->eventsMatchingPredicate(window), berlin))
            seen.append(line.mid(5));
        EXPECT_EQ(seen, row.expected);
        EXPECT_EQ(itemFiles(folder).size(), row.files);
    }
}

// Relative offsets are in seconds from the start, and one alarm is absolute. They must come back
// equal from a new store, and be written as triggers: -900 gives -PT15M, 0 gives PT0S, 300 gives
// PT5M, and the absolute date becomes a UTC DATE-TIME.
TEST_F(EKEventStoreTest, AlarmsAreWrittenAsTriggersAndReadBack)
{
    const QString folder = makeCalendarFolder(QStringLiteral("work"), QStringLiteral("Work"));
    auto store = eventStore();
    auto event = EKEvent::eventWithEventStore(store);
    event->setTitle(QStringLiteral("Dentist"));
    event->setStartDate(at("2026-03-16 10:00"));
    event->setEndDate(at("2026-03-16 11:00"));
    const QList<EKAlarm> alarms = {EKAlarm::alarmWithRelativeOffset(-900), EKAlarm::alarmWithRelativeOffset(0),
                                   EKAlarm::alarmWithRelativeOffset(300),
                                   EKAlarm::alarmWithAbsoluteDate(at("2026-03-16 09:45"))};
    event->setAlarms(alarms);
    ASSERT_TRUE(store->saveEvent(event, EKSpan::ThisEvent, true).ok());
    EXPECT_EQ(eventStore()->eventWithIdentifier(event->eventIdentifier())->alarms(), alarms);

    QFile file(folder + QLatin1Char('/') + event->eventIdentifier() + QStringLiteral(".ics"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList triggers;
    // Splitting on '\n' leaves the '\r' of CRLF lines at each end; trimmed() removes it before
    // comparing.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("TRIGGER"))
            triggers.append(QString::fromUtf8(line.trimmed()));
    }
    EXPECT_EQ(triggers, (QStringList{"TRIGGER:-PT15M", "TRIGGER:PT0S", "TRIGGER:PT5M",
                                     "TRIGGER;VALUE=DATE-TIME:20260316T094500Z"}));
}

// When an item's file was written, to the millisecond, tells more than its whole-second stamp: known
// for another program's file and for the store's own write, without a new look. A time of whole
// seconds (a file system that keeps no finer one), a name held by a link, no such item, and a file
// whose changes are staged and not yet written tell nothing. A file whose modification time lies before
// the second the item is stamped with was set back after the write that stamped it: its change time tells.
TEST_F(EKEventStoreTest, TellsWhenAnItemsFileWasWrittenOnlyToTheMillisecond)
{
    const QString folder = makeCalendarFolder(QStringLiteral("work"), QStringLiteral("Work"));
    const QByteArray times = "DTSTART:20260316T100000Z\r\nDTEND:20260316T110000Z\r\n";
    writeAsOtherProgram(folder + QStringLiteral("/timed.ics"),
                        calendarText(eventItem("timed", "SUMMARY:A\r\n" + times)));
    writeAsOtherProgram(folder + QStringLiteral("/whole.ics"),
                        calendarText(eventItem("whole", "SUMMARY:B\r\n" + times)));
    writeAsOtherProgram(folder + QStringLiteral("/target.txt"),
                        calendarText(eventItem("linked", "SUMMARY:C\r\n" + times)));
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/target.txt"), folder + QStringLiteral("/linked.ics")));
    writeAsOtherProgram(folder + QStringLiteral("/setback.ics"),
                        calendarText(eventItem("setback", "SUMMARY:F\r\n" + times)));
    writeAsOtherProgram(folder + QStringLiteral("/export.ics"),
                        calendarText(eventItem("exported-1", "SUMMARY:D\r\n" + times) +
                                     eventItem("exported-2", "SUMMARY:E\r\n" + times)));
    // utimensat sets both access and modification times to the given second and nanoseconds. By
    // POSIX it also sets the file's change time to the moment of the call.
    const auto setTime = [&folder](const char *name, qint64 seconds, long nanoseconds) {
        const struct timespec stamps[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(name));
        return ::utimensat(AT_FDCWD, path.constData(), stamps, 0);
    };
    // 250999999 ns yields 250 ms, not 251: the store truncates to the millisecond.
    ASSERT_EQ(setTime("timed.ics", 1800000000, 250999999), 0);
    // Zero nanoseconds looks like a file system keeping whole seconds only, so this file tells
    // nothing.
    ASSERT_EQ(setTime("whole.ics", 1800000000, 0), 0);
    // export.ics holds two items, and both report the one file's time.
    ASSERT_EQ(setTime("export.ics", 1800000000, 500000000), 0);
    // setback's modification time is moved an earlier second; its change time, read back by stat,
    // stays at the moment of this call.
    ASSERT_EQ(setTime("setback.ics", 1700000000, 500000000), 0);
    struct stat setBack = {};
    ASSERT_EQ(::stat(QFile::encodeName(folder + QStringLiteral("/setback.ics")).constData(), &setBack), 0);
    // Change time in milliseconds, truncated the same way as the store's own reading.
    const qint64 changedMs = qint64(setBack.st_ctim.tv_sec) * 1000 + setBack.st_ctim.tv_nsec / 1000000;

    auto store = eventStore();
    const auto window = store->predicateForEventsWithStartDate(at("2026-03-01 00:00"), at("2026-04-01 00:00"), {});
    ASSERT_EQ(store->eventsMatchingPredicate(window).size(), 5);
    EXPECT_EQ(store->fileWrittenDateOf(QStringLiteral("timed")),
              QDateTime::fromMSecsSinceEpoch(1800000000250, Qt::UTC));
    // Without a stamp to compare against, setback reports its modification time as written.
    EXPECT_EQ(store->fileWrittenDateOf(QStringLiteral("setback")),
              QDateTime::fromMSecsSinceEpoch(1700000000500, Qt::UTC));
    // Given a stamp at 1700000001000, the modification time 1700000000500 lies in an earlier
    // second, so the change time recorded above is returned instead.
    EXPECT_EQ(
        store->fileWrittenDateOf(QStringLiteral("setback"), QDateTime::fromMSecsSinceEpoch(1700000001000, Qt::UTC)),
        QDateTime::fromMSecsSinceEpoch(changedMs, Qt::UTC));
    EXPECT_EQ(store->fileWrittenDateOf(QStringLiteral("whole")), std::nullopt);
    EXPECT_EQ(store->fileWrittenDateOf(QStringLiteral("linked")), std::nullopt);
    EXPECT_EQ(store->fileWrittenDateOf(QStringLiteral("nobody")), std::nullopt);
    EXPECT_EQ(store->fileWrittenDateOf(QStringLiteral("exported-2")),
              QDateTime::fromMSecsSinceEpoch(1800000000500, Qt::UTC));

    const std::shared_ptr<EKEvent> exported = store->eventWithIdentifier(QStringLiteral("exported-1"));
    ASSERT_TRUE(exported);
    exported->setTitle(QStringLiteral("D changed"));
    // Saved without committing, so the change to export.ics is only staged. Until the committed
    // save below writes it, exported-2 in that same file reports nothing.
    ASSERT_TRUE(store->saveEvent(exported, EKSpan::ThisEvent, false).ok());
    EXPECT_EQ(store->fileWrittenDateOf(QStringLiteral("exported-2")), std::nullopt) << "its file's changes are staged";

    const QDateTime beforeSave = QDateTime::currentDateTimeUtc();
    auto event = EKEvent::eventWithEventStore(store);
    event->setTitle(QStringLiteral("Written by us"));
    event->setStartDate(at("2026-03-17 10:00"));
    event->setEndDate(at("2026-03-17 11:00"));
    // Committing this save also writes the staged export.ics change, after which exported-2
    // reports a time again.
    ASSERT_TRUE(store->saveEvent(event, EKSpan::ThisEvent, true).ok());
    const QDateTime afterSave = QDateTime::currentDateTimeUtc();
    const std::optional<QDateTime> written = store->fileWrittenDateOf(event->eventIdentifier());
    ASSERT_TRUE(written);
    // The written time must fall within the save's own interval, with ten milliseconds of slack
    // below the time read before it.
    EXPECT_LE(beforeSave.addMSecs(-10), *written);
    EXPECT_LE(*written, afterSave);
    EXPECT_TRUE(store->fileWrittenDateOf(QStringLiteral("exported-2"))) << "its staged changes were written";
}

// Three calendar folders of different kinds. Each is listed as title, type as an integer, and
// whether content may be modified (0 or 1); only Work allows modifications.
TEST_F(EKEventStoreTest, CalendarKindsFollowTheFolders)
{
    makeWorkHolidaysAndBirthdays();
    auto store = eventStore();
    QStringList seen;
    for (const auto &calendar : store->calendarsForEntityType(EKEntityType::Event)) {
        seen.append(QStringLiteral("%1 %2 %3")
                        .arg(calendar->title())
                        .arg(int(calendar->type()))
                        .arg(calendar->allowsContentModifications()));
    }
    seen.sort();
    EXPECT_EQ(seen, (QStringList{"Birthdays 4 0", "Holidays 3 0", "Work 0 1"}));

    auto event = EKEvent::eventWithEventStore(store);
    event->setCalendar(store->calendarWithIdentifier(QStringLiteral("holidays")));
    event->setStartDate(at("2026-03-16 10:00"));
    // Saving into the read-only Holidays calendar is refused with a message naming its title, and
    // no item file appears in its folder.
    const Status refused = store->saveEvent(event, EKSpan::ThisEvent, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), QStringLiteral("calendar Holidays is read-only"));
    EXPECT_TRUE(itemFiles(root() + QStringLiteral("/holidays")).isEmpty());
    // A store created for reminders only lists no event calendars.
    EXPECT_EQ(EKEventStore::create(EKEntityMaskReminder)->calendarsForEntityType(EKEntityType::Event).size(), 0);
}

TEST_F(EKEventStoreTest, RemindersReachTodomanAndComeBackOnTheStoresQueue)
{
    const QString folder = makeCalendarFolder(QStringLiteral("errands"), QStringLiteral("Errands"));
    auto store = eventStore();
    auto list = store->calendarWithIdentifier(QStringLiteral("errands"));
    struct Row
    {
        const char *title;
        QDateTime due;
        bool allDay;
        int priority;
        bool completed;
    };
    const Row rows[] = {{"Buy milk", at("2026-03-20 08:00"), false, 1, false},
                        {"File taxes", at("2026-04-30 00:00"), true, 5, false},
                        {"Call Bo & Ana", QDateTime(), false, 9, true}};
    for (const Row &row : rows) {
        auto reminder = EKReminder::reminderWithEventStore(store);
        reminder->setCalendar(list);
        reminder->setTitle(QString::fromUtf8(row.title));
        reminder->setDueDate(row.due, row.allDay);
        reminder->setPriority(row.priority);
        reminder->setCompleted(row.completed);
        ASSERT_TRUE(store->saveReminder(reminder, true).ok());
    }

    // Atomics because the fetch callback runs on the store's queue thread while the test thread
    // polls. fetched is written before done is set, and the sequentially consistent store and load
    // make that write visible once done reads true.
    std::atomic<bool> done = false;
    std::atomic<bool> ranOnStoreQueue = false;
    QList<std::shared_ptr<EKReminder>> fetched;
    const auto testThread = std::this_thread::get_id();
    store->fetchRemindersMatchingPredicate(store->predicateForRemindersInCalendars({list}), [&](auto reminders) {
        ranOnStoreQueue = std::this_thread::get_id() != testThread;
        fetched = reminders;
        done = true;
    });
    // ASSERT stops here if the callback never ran, before fetched is read.
    ASSERT_TRUE(testsupport::waitUntil([&] { return done.load(); })) << "the reminders fetch never completed";
    EXPECT_TRUE(ranOnStoreQueue);
    QStringList seen;
    for (const auto &reminder : fetched) {
        // One line per reminder as title|ISO due|all-day|priority|completed. A null due date gives
        // an empty field, as in the completed reminder's "||0|9|1".
        seen.append(QStringLiteral("%1|%2|%3|%4|%5")
                        .arg(reminder->title(), reminder->dueDate().toString(Qt::ISODate))
                        .arg(reminder->isDueDateAllDay())
                        .arg(reminder->priority())
                        .arg(reminder->isCompleted()));
    }
    seen.sort();
    EXPECT_EQ(seen, (QStringList{"Buy milk|2026-03-20T08:00:00Z|0|1|0", "Call Bo & Ana||0|9|1",
                                 "File taxes|2026-04-30T00:00:00Z|1|5|0"}));

    const QJsonArray todos = QJsonDocument::fromJson(todomanList()).array();
    QStringList listed;
    for (const QJsonValue &todo : todos) {
        const QJsonObject object = todo.toObject();
        listed.append(QStringLiteral("%1|%2|%3|%4")
                          .arg(object.value(QStringLiteral("summary")).toString())
                          .arg(qint64(object.value(QStringLiteral("due")).toDouble()))
                          .arg(object.value(QStringLiteral("priority")).toInt())
                          .arg(object.value(QStringLiteral("completed")).toBool()));
    }
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"Buy milk|1773993600|1|0", "Call Bo & Ana|0|9|1", "File taxes|1777507200|5|0"}));
}

// A writer killed at any moment leaves whole files: every event it saved is there once, and the half
// written one (a temporary file) is no item.
TEST_F(EKEventStoreTest, AWriterKilledMidwayLeavesEveryEventOnce)
{
    const QString folder = makeCalendarFolder(QStringLiteral("work"), QStringLiteral("Work"));
    // The child writes events as fast as it can, committing every seventh save (index % 7 == 0).
    // _exit ends it without running the parent's gtest teardown or atexit handlers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = eventStore();
        auto calendar = store->calendarWithIdentifier(QStringLiteral("work"));
        for (int index = 0; index < 100000; ++index) {
            auto event = EKEvent::eventWithEventStore(store);
            event->setCalendar(calendar);
            event->setTitle(QStringLiteral("Event %1").arg(index));
            event->setStartDate(at("2026-03-16 10:00").addSecs(index * 3600));
            if (!store->saveEvent(event, EKSpan::ThisEvent, index % 7 == 0).ok())
                ::_exit(1);
        }
        ::_exit(0);
    }
    // The parent waits for at least 40 item files, then kills the child at an arbitrary point in
    // its loop and reaps it with waitpid.
    const bool wroteEnough = testsupport::waitUntil([&] { return itemFiles(folder).size() >= 40; });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Asserted only after the kill and reap, so the child never outlives a failed wait.
    ASSERT_TRUE(wroteEnough);

    const QStringList files = itemFiles(folder);
    const auto events = eventStore()->eventsMatchingPredicate(
        eventStore()->predicateForEventsWithStartDate(at("2026-01-01 00:00"), at("2040-01-01 00:00"), {}));
    QSet<QString> titles;
    for (const auto &event : events)
        titles.insert(event->title());
    // As many events as item files means every file is a whole item, and a temporary half-written
    // file is not counted. Unique titles mean none appears twice.
    EXPECT_EQ(events.size(), files.size());
    EXPECT_EQ(titles.size(), events.size());
    // Titles must form the run 0..n-1, so no saved event is missing between the first and the last
    // one found.
    for (int index = 0; index < titles.size(); ++index)
        EXPECT_TRUE(titles.contains(QStringLiteral("Event %1").arg(index))) << index;
}

// Calendars created as Zeta, Alpha, Mid must be listed in that order by a fresh store, not sorted
// by title. The first calendar's folder must not be readable by other users.
TEST_F(EKEventStoreTest, CalendarsComeInCreationOrderAndAccessIsGranted)
{
    auto store = eventStore();
    QStringList created;
    for (const char *title : {"Zeta", "Alpha", "Mid"}) {
        auto calendar = EKCalendar::calendarForEntityType(EKEntityType::Event);
        calendar->setTitle(QString::fromLatin1(title));
        ASSERT_TRUE(store->saveCalendar(calendar, true).ok());
        created.append(calendar->calendarIdentifier());
    }
    QStringList listed;
    for (const auto &calendar : eventStore()->calendarsForEntityType(EKEntityType::Event))
        listed.append(calendar->calendarIdentifier());
    EXPECT_EQ(listed, created);
    EXPECT_EQ(eventStore()->calendarWithIdentifier(created[1])->title(), QStringLiteral("Alpha"));
    EXPECT_EQ(QFileInfo(root() + QLatin1Char('/') + created[0]).permissions() & QFileDevice::ReadOther,
              QFileDevice::Permissions());

    EXPECT_EQ(EKEventStore::authorizationStatusForEntityType(EKEntityType::Reminder),
              EKAuthorizationStatus::Authorized);
    std::atomic<bool> answered = false;
    std::atomic<bool> granted = false;
    // The callback may arrive on another thread, hence the atomics and the wait before checking
    // granted.
    store->requestAccessToEntityType(EKEntityType::Event, [&](bool isGranted, std::optional<Error>) {
        granted = isGranted;
        answered = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return answered.load(); }));
    EXPECT_TRUE(granted);

    // A regular file beside the root is set as the calendars folder, so no folder can be used
    // there, and access to events is reported as denied.
    QFile blocker(root() + QStringLiteral("-file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    platform::UserDefaults::standardUserDefaults().setObject(blocker.fileName(), EKEventStore::kCalendarsFolderKey);
    EXPECT_EQ(EKEventStore::authorizationStatusForEntityType(EKEntityType::Event), EKAuthorizationStatus::Denied);
}
