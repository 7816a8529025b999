// The phone road over the folder stores with the calendar and the reminder list left as the last sync
// read and sent them: a sync leaves them unread and writes nothing, and reads only the folder of a
// conduit with a change; an event edited in place with its size and times kept, right after a sync, a
// task edited so, a sync in another time zone, an event the phone changed, a kept state damaged or stale, a new day
// that brings an occurrence into the listing's reach, and a run killed as it keeps its states each still bring every
// change to the other side.

#include "FolderRoadRig.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <chrono>
#include <ostream>
#include <thread>

using trialrecords::Content;

namespace {

constexpr int kEvents = 1;
constexpr int kTasks = 2;
// How far ahead of the start of its day the listing reaches: one year, then three times four years.
constexpr qint64 kListingReachDays = 365 + 3 * 1460;

// How many runs so far left each conduit's folder unread.
struct Unread
{
    qsizetype contacts = 0;
    qsizetype events = 0;
    qsizetype tasks = 0;
    bool operator==(const Unread &) const = default;
    Unread plus(qsizetype contactRuns, qsizetype eventRuns, qsizetype taskRuns) const
    {
        return {contacts + contactRuns, events + eventRuns, tasks + taskRuns};
    }
};

std::ostream &operator<<(std::ostream &out, const Unread &unread)
{
    return out << "contacts " << unread.contacts << ", events " << unread.events << ", tasks " << unread.tasks;
}

Unread unreadSoFar(const FolderRoadRig &rig)
{
    const auto count = [&rig](const char *conduit) {
        return rig.logLinesHolding(
            QStringLiteral("The %1 store is as the last sync read and sent it").arg(QLatin1String(conduit)));
    };
    return {count("Contact"), count("Calendar"), count("Todo")};
}

// Waits out the last minute of the day and the first two (UTC), so that the runs of a test share one day. A
// run on the next day has the driver's clock go less than a day ahead of when the test began: its log
// files count their age by that clock from when the system made them, and a file a day old by that
// count is rolled at every line, which drops the lines the tests count.
void waitForRoomInTheDay()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QTime time = now.time();
    QDateTime until;
    if (time >= QTime(23, 59))
        until = QDateTime(now.date().addDays(1), QTime(0, 2), QTimeZone::utc());
    else if (time < QTime(0, 2))
        until = QDateTime(now.date(), QTime(0, 2), QTimeZone::utc());
    if (until.isValid())
        std::this_thread::sleep_for(std::chrono::milliseconds(now.msecsTo(until)));
}

// How far ahead of the system's the driver's clock runs to bring it half a minute into the next day.
qint64 secondsAheadIntoTheNextDay()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return now.secsTo(QDateTime(now.date().addDays(1), QTime(0, 0, 30), QTimeZone::utc()));
}

// A rig whose runs share a day and take every state as settled, synced twice: the first sync reads
// without deletions, the second with them, as every later one.
void prepareSyncedTwice(FolderRoadRig &rig)
{
    waitForRoomInTheDay();
    rig.setSettledMarginMs(0);
    ASSERT_TRUE(rig.run());
    ASSERT_TRUE(rig.run());
}

QString deskItemFile(const FolderRoadRig &rig, const char *kind, int serial)
{
    QString found;
    const QString name = QStringLiteral("/desk-%1-%2.ics").arg(QLatin1String(kind)).arg(serial);
    trialrecords::forEachItemFile(rig.folder(1), [&](const QString &path, const QByteArray &) {
        if (path.endsWith(name))
            found = path;
    });
    return found;
}

QHash<QString, Content> desktopContentsOf(const FolderRoadRig &rig, int conduit)
{
    QHash<QString, Content> contents;
    for (const Content &content : trialrecords::desktopContents(rig.folder(conduit), conduit))
        contents.insert(content.name, content);
    return contents;
}

// The file the conduit's state is kept in, beside its identifier graph named after the conduit's
// letter ("D": events).
QString keptStateFile(const FolderRoadRig &rig, const char *conduit)
{
    QDirIterator files(QFileInfo(rig.folder(0)).path(), {QStringLiteral("*.sentstate")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (QFileInfo(path).fileName().contains(QStringLiteral("_%1.").arg(QLatin1String(conduit))))
            return path;
    }
    return QString();
}

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A sync that must leave every folder unread and write nothing.
void expectNothingRead(const FolderRoadRig &rig)
{
    const Unread before = unreadSoFar(rig);
    expectASyncWithNothingNewWritesNothing(rig);
    EXPECT_EQ(unreadSoFar(rig), before.plus(1, 1, 1)) << "a folder without changes was read";
}

// A sync after a change of the conduit's desktop items: only that conduit's folder is read, and each
// side holds the desktop's items of the conduit.
void expectOnlyConduitRead(const FolderRoadRig &rig, int conduit)
{
    const QHash<QString, Content> expected = desktopContentsOf(rig, conduit);
    const Unread before = unreadSoFar(rig);
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(unreadSoFar(rig), before.plus(1, conduit == kEvents ? 0 : 1, conduit == kTasks ? 0 : 1));
    expectContents(rig, conduit, expected);
}

} // namespace

TEST(UnchangedCalendars, AChangeInOneConduitReadsOnlyItsFolderAndArrives)
{
    FolderRoadRig rig("Europe/Paris");
    prepareSyncedTwice(rig);
    {
        SCOPED_TRACE("nothing new");
        expectNothingRead(rig);
    }
    {
        SCOPED_TRACE("an event's note edited in place in the second of the last sync, its size and times kept");
        const QString event = deskItemFile(rig, "event", 2);
        ASSERT_FALSE(event.isEmpty());
        editInPlaceKeepingSizeAndTime(event, "DESCRIPTION:", QByteArray());
        expectOnlyConduitRead(rig, kEvents);
    }
    {
        SCOPED_TRACE("a task's note edited so");
        const QString task = deskItemFile(rig, "task", 3);
        ASSERT_FALSE(task.isEmpty());
        editInPlaceKeepingSizeAndTime(task, "DESCRIPTION:", QByteArray());
        expectOnlyConduitRead(rig, kTasks);
    }
    {
        SCOPED_TRACE("another time zone, in which floating times and days are read");
        const QHash<QString, Content> expected = desktopContentsOf(rig, kEvents);
        rig.setZone("Pacific/Auckland");
        const Unread before = unreadSoFar(rig);
        ASSERT_TRUE(rig.run());
        EXPECT_EQ(unreadSoFar(rig), before.plus(1, 0, 1)) << "the calendar was left unread in another zone";
        expectContents(rig, kEvents, expected);
        ASSERT_TRUE(rig.run());
        expectNothingRead(rig);
    }
    {
        SCOPED_TRACE("an event the phone changed, the desktop unchanged");
        const QList<phonepeer::PhoneRecord> phone = rig.peer().records(trialrecords::phoneConduit(kEvents));
        ASSERT_FALSE(phone.isEmpty());
        QMap<QString, QString> fields = phone.first().fields;
        fields.insert(QStringLiteral("NOTE"), QStringLiteral("Changed on the phone"));
        ASSERT_TRUE(rig.peer().updatePhoneRecord(trialrecords::phoneConduit(kEvents), phone.first().uid, fields));
        QHash<QString, Content> expected = desktopContentsOf(rig, kEvents);
        const Content changed = trialrecords::phoneContent(kEvents, fields);
        expected.insert(changed.name, changed);
        ASSERT_TRUE(rig.run());
        expectContents(rig, kEvents, expected);
        // The phone lists the desktop's write as its own change once: the sync after it has nothing new.
        ASSERT_TRUE(rig.run());
        expectNothingRead(rig);
        expectContents(rig, kEvents, expected);
    }
}

TEST(UnchangedCalendars, ADamagedOrStaleKeptStateReadsTheFolderAgain)
{
    FolderRoadRig rig("America/New_York");
    prepareSyncedTwice(rig);
    const QString state = keptStateFile(rig, "D");
    ASSERT_FALSE(state.isEmpty());
    const QByteArray kept = bytesOf(state);
    ASSERT_FALSE(kept.isEmpty());
    struct Row
    {
        const char *name;
        std::function<QByteArray(QByteArray)> change;
    };
    const Row rows[] = {
        {"a digit of the state turned", [](QByteArray bytes) { return bytes.replace(bytes.size() - 4, 1, "x"); }},
        {"cut short", [](QByteArray bytes) { return bytes.left(bytes.size() / 2); }},
        {"the state of a run before", [&kept](const QByteArray &) { return kept; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QHash<QString, Content> expected = desktopContentsOf(rig, kEvents);
        ASSERT_TRUE(rig.run());
        writeBytes(state, row.change(bytesOf(state)));
        const Unread before = unreadSoFar(rig);
        expectASyncWithNothingNewWritesNothing(rig);
        EXPECT_EQ(unreadSoFar(rig), before.plus(1, 0, 1)) << "the calendar was left unread";
        expectContents(rig, kEvents, expected);
        expectNothingRead(rig);
    }
}

// A daily series with one occurrence moved, where the listing of a day does not reach it and the
// listing of the next day does.
TEST(UnchangedCalendars, ANewDayReadsTheCalendarAndSendsTheOccurrenceEnteringItsReach)
{
    FolderRoadRig rig("Europe/Paris");
    waitForRoomInTheDay();
    const QDate day = QDateTime::currentDateTimeUtc().date();
    const QString event = deskItemFile(rig, "event", 1);
    ASSERT_FALSE(event.isEmpty());
    const QByteArray start = day.toString(QStringLiteral("yyyyMMdd")).toLatin1() + "T100000Z";
    const QByteArray moved = day.addDays(kListingReachDays).toString(QStringLiteral("yyyyMMdd")).toLatin1();
    const QByteArray series =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Trials//EN\r\nBEGIN:VEVENT\r\nUID:daily-far\r\n"
        "DTSTAMP:20261201T100000Z\r\nLAST-MODIFIED:20261201T100000Z\r\nDTSTART:" +
        start +
        "\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Daily far\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
        "UID:daily-far\r\nDTSTAMP:20261201T100000Z\r\nLAST-MODIFIED:20261201T100000Z\r\nRECURRENCE-ID:" +
        moved + "T100000Z\r\nDTSTART:" + moved +
        "T120000Z\r\nDURATION:PT1H\r\nSUMMARY:Daily far, moved\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    writeBytes(QFileInfo(event).path() + QStringLiteral("/daily-far.ics"), series);
    prepareSyncedTwice(rig);
    expectNothingRead(rig);
    const qsizetype updates = rig.phoneUpdates();
    const QMap<QString, QMap<QString, QString>> phone = rig.phoneRecords();
    rig.setClockAheadSeconds(secondsAheadIntoTheNextDay());
    const Unread before = unreadSoFar(rig);
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(unreadSoFar(rig), before.plus(1, 0, 1)) << "the calendar was left unread on a new day";
    EXPECT_GT(rig.phoneUpdates(), updates) << "the occurrence entering the listing's reach was not sent";
    EXPECT_TRUE(rig.phoneRecords() != phone) << "the phone holds what it held";
    expectNothingRead(rig);
}

// Each run keeps the state of the contacts, then of the calendar, then of the reminder list.
TEST(UnchangedCalendars, ARunKilledAsItKeepsAStateLeavesNoneThatHidesAnEdit)
{
    FolderRoadRig rig("Asia/Tokyo");
    // The phone lists only its own changes: what is tried here is the kept state, not the echo of a
    // desktop write that a killed run sent.
    rig.peer().setListReadings({phonepeer::ListReadings::Count::PageRows, false, false});
    prepareSyncedTwice(rig);
    const QString event = deskItemFile(rig, "event", 4);
    ASSERT_FALSE(event.isEmpty());
    // A run writes a state for each conduit it read: the edited calendar's at least. Each write is
    // killed in turn, until a run writes no more states than the kill point counts.
    for (const char *step : {"state-writing", "state-written"}) {
        bool isKilled = true;
        for (int occurrence = 1; isKilled; ++occurrence) {
            SCOPED_TRACE(testing::Message() << "killed at " << step << ":" << occurrence);
            editInPlaceKeepingSizeAndTime(event, "DESCRIPTION:", QByteArray());
            const QHash<QString, Content> expected = desktopContentsOf(rig, kEvents);
            isKilled = rig.runToKillPoint(QStringLiteral("%1:%2").arg(QLatin1String(step)).arg(occurrence));
            EXPECT_TRUE(isKilled || occurrence > 1) << "no state was written";
            ASSERT_LE(occurrence, 4);
            ASSERT_TRUE(rig.run());
            expectContents(rig, kEvents, expected);
            if (HasFailure())
                return;
        }
    }
    expectNothingRead(rig);
}
