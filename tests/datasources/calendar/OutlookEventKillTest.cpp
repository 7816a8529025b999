// Syncs of Outlook's events killed (SIGKILL) at the steps of the Outlook path: the driver right after
// the read, after a pair the phone confirmed is kept, after the calendar map is written; the simulated
// Outlook in the middle of the property reads. Two later syncs leave every event exactly once on the
// phone and in the calendar map, and nothing deleted. The phone peer and the simulated Outlook run as
// programs of their own.
#include "OutlookDriverRun.h"
#include "OutlookPeerProcess.h"
#include "PhonePeerProcess.h"
#include "WiFiSyncTestSupport.h"

#include "foundation/GlobalVariables.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>

using phonepeer::Conduit;

namespace {

constexpr int kSingleCount = 16;
// The singles, two series and one moved occurrence of the first series.
constexpr int kEventCount = kSingleCount + 3;

// The driver's arguments for an Outlook profile of the version ("15" for 2016, "14" for 2011).
QStringList driverArguments(const PhonePeerProcess &phone, const QString &version = QStringLiteral("15"))
{
    return {QStringLiteral("--create-profile"),
            QStringLiteral("--phone-id"),
            phone.deviceId(),
            QStringLiteral("--port"),
            QString::number(phone.port()),
            QStringLiteral("--contacts-store"),
            QStringLiteral("outlook"),
            QStringLiteral("--calendar-store"),
            QStringLiteral("outlook"),
            QStringLiteral("--outlook-version"),
            version,
            QStringLiteral("--logon-pause-ms"),
            QStringLiteral("0"),
            QStringLiteral("--timeout"),
            QStringLiteral("60")};
}

QJsonObject event(int id, const QString &subject, const QString &start, const QString &end)
{
    return QJsonObject{{"id", id}, {"folder", 2}, {"created", "2026-01-01T00:00:00Z"}, {"modified", "2026-01-02T00:00:00Z"},
                       {"start", start}, {"end", end}, {"subject", subject}, {"zone", "Europe/Berlin"}};
}

QJsonObject seedWithEvents()
{
    QJsonArray events;
    for (int index = 0; index < kSingleCount; ++index) {
        const QString day = QStringLiteral("2027-05-%1").arg(index + 1, 2, 10, QLatin1Char('0'));
        events.append(event(100 + index, QStringLiteral("Meeting %1").arg(index), day + QStringLiteral("T09:00:00+02:00"),
                            day + QStringLiteral("T10:00:00+02:00")));
    }
    QJsonObject weekly = event(200, QStringLiteral("Weekly"), "2027-06-01T08:00:00+02:00", "2027-06-01T08:30:00+02:00");
    weekly.insert("rrule", "FREQ=WEEKLY;COUNT=8;BYDAY=TU;INTERVAL=1");
    weekly.insert("exdates", QJsonArray{"2027-06-15T08:00:00+02:00"});
    events.append(weekly);
    QJsonObject moved = event(201, QStringLiteral("Weekly moved"), "2027-06-09T11:00:00+02:00", "2027-06-09T11:30:00+02:00");
    moved.insert("master", 200);
    moved.insert("recurrenceId", "2027-06-08T08:00:00+02:00");
    events.append(moved);
    QJsonObject monthly = event(202, QStringLiteral("Monthly"), "2027-06-25T12:00:00+02:00", "2027-06-25T13:00:00+02:00");
    monthly.insert("rrule", "FREQ=MONTHLY;BYDAY=-1FR;INTERVAL=1");
    events.append(monthly);
    return {{"folders", outlookDefaultFolders()},
            {"events", events}};
}

int eventsPerSide();

// A whole sync's time limit: 90 s, more for the larger trials HM_KILL_TRIAL_EVENTS asks for.
int syncLimitMs()
{
    return std::max(90000, eventsPerSide() * 400);
}

bool syncToTheEnd(const QString &home, const QStringList &arguments, const QMap<QString, QString> &environment)
{
    return syncOutlookToTheEnd(home, arguments, environment, syncLimitMs());
}

// Every Outlook event once on the phone, and the map naming each phone event once.
void expectEveryEventOnce(const PhonePeerProcess &phone, const QString &mapPath)
{
    QHash<QString, int> subjects;
    for (const phonepeer::PhoneRecord &record : phone.records(Conduit::Calendar))
        ++subjects[record.fields.value(QStringLiteral("SUBJECT"))];
    expectEachNameOnce(subjects, kEventCount, "phone");
    expectMapNamesEachOnce(phone.records(Conduit::Calendar), mapPath);
    EXPECT_FALSE(QFile::exists(mapPath + QStringLiteral(".confirmed")));
}

struct KillRun
{
    explicit KillRun(const QJsonObject &seed = seedWithEvents(), const QString &outlookVersion = QStringLiteral("15"))
        : version(outlookVersion)
    {
        preparePhoneLinkTests();
        startOutlook();
        outlook->seed(seed);
        phone = std::make_unique<PhonePeerProcess>();
        EXPECT_TRUE(phone->isReady());
        environment = {{QStringLiteral("XDG_RUNTIME_DIR"), outlook->runtimeDir()}, {QStringLiteral("TZ"), QStringLiteral("Europe/Berlin")}};
    }
    void startOutlook()
    {
        OutlookPeerProcess::Options options;
        options.folder = root.path();
        options.timeZone = QStringLiteral("Europe/Berlin");
        // Outlook reads the script dates in the user's date format, as the driver writes them.
        options.arguments = {QStringLiteral("--date-pattern"), GlobalVariables::getSystemDateFormat(),
                             QStringLiteral("--outlook-version"), version};
        outlook = std::make_unique<OutlookPeerProcess>(options);
        EXPECT_TRUE(outlook->isReady());
        outlook->control({{"op", "switches"}, {"listsOccurrences", true}});
    }
    QString home() const { return outlook->home(); }
    QStringList arguments() const { return driverArguments(*phone, version); }
    // Runs the driver with a kill point; true when it was killed.
    bool killedAt(const QString &point) const
    {
        QMap<QString, QString> killing = environment;
        killing.insert(QStringLiteral("HM_SYNC_KILL_AT"), point);
        QProcess killed;
        killed.setProcessEnvironment(driverEnvironment(home(), killing));
        killed.start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments());
        EXPECT_TRUE(killed.waitForFinished(180000));
        EXPECT_EQ(killed.exitStatus(), QProcess::CrashExit) << killed.readAll().toStdString();
        return killed.exitStatus() == QProcess::CrashExit;
    }
    QString mapPath() const
    {
        const QString name =
            version == u"14" ? QStringLiteral("calendar-outlook14.plist") : QStringLiteral("calendar-outlook.plist");
        QDirIterator found(home() + QStringLiteral("/data"), {name}, QDir::Files, QDirIterator::Subdirectories);
        return found.hasNext() ? found.next() : QString();
    }

    QString version;
    QTemporaryDir root;
    std::unique_ptr<OutlookPeerProcess> outlook;
    std::unique_ptr<PhonePeerProcess> phone;
    QMap<QString, QString> environment;
};

} // namespace

TEST(OutlookEventKill, AKilledDriverLeavesEveryEventOnceAfterTwoSyncs)
{
    // The first sync sends the sixteen singles and the two series (the moved occurrence waits for its
    // series' id on the phone); the kill after a confirmed pair comes after the batch's last. The second
    // sends the moved occurrence with its series (no new pair): killed in it too (the points marked "then").
    for (const QString point : {"outlook-events-read:1", "outlook-events-confirmed:18", "outlook-events-committed:1",
                                "then outlook-events-read:1",
                                "then outlook-events-committed:1"}) {
        SCOPED_TRACE(point.toStdString());
        KillRun run;
        if (point.startsWith(QLatin1String("then "))) {
            ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        }
        ASSERT_TRUE(run.killedAt(point.section(u' ', -1)));
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        expectEveryEventOnce(*run.phone, run.mapPath());
        EXPECT_EQ(run.outlook->dump().value("events").toArray().size(), kEventCount);
        run.phone->stop();
    }
}

TEST(OutlookEventKill, OutlookKilledDuringThePropertyReadsLosesAndDeletesNothing)
{
    KillRun run;
    // Outlook dies in the middle of its 10th answer from now, well inside the property reads: a kill
    // timed by watching the script count from here came too late on a loaded machine.
    run.outlook->control({{"op", "switches"}, {"killMidReplyNth", 10}});
    QProcess driver;
    driver.setProcessEnvironment(driverEnvironment(run.home(), run.environment));
    driver.start(QStringLiteral(HM_SYNC_ONCE_PATH), driverArguments(*run.phone));
    ASSERT_TRUE(run.outlook->process().waitForFinished(60000));
    ASSERT_TRUE(driver.waitForFinished(90000));
    EXPECT_EQ(driver.exitCode(), 1) << driver.readAll().toStdString();
    EXPECT_TRUE(run.phone->records(Conduit::Calendar).isEmpty());
    run.startOutlook();
    ASSERT_EQ(run.outlook->dump().value("events").toArray().size(), kEventCount);
    ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
    ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
    expectEveryEventOnce(*run.phone, run.mapPath());
    run.phone->stop();
}

// ---- Two-way first syncs: the phone's events written to Outlook, killed midway ----------------------

namespace {

int eventsPerSide()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("HM_KILL_TRIAL_EVENTS");
    return fromEnvironment > 0 ? fromEnvironment : 16;
}

QJsonObject seedWithSingles(int count)
{
    QJsonObject seed = seedWithEvents();
    QJsonArray events;
    for (int index = 0; index < count; ++index) {
        const QDateTime start = QDateTime(QDate(2027, 5, 1), QTime(9, 0), QTimeZone::utc()).addDays(index % 300).addSecs(60 * (index / 300));
        events.append(event(1000 + index, QStringLiteral("Outlook %1").arg(index), start.toString(Qt::ISODate),
                            start.addSecs(3600).toString(Qt::ISODate)));
    }
    seed.insert("events", events);
    return seed;
}

void addPhoneEvents(const PhonePeerProcess &phone, int count)
{
    for (int index = 0; index < count; ++index) {
        const QDateTime start = QDateTime(QDate(2027, 8, 1), QTime(7, 0), QTimeZone::utc()).addDays(index % 300).addSecs(60 * (index / 300));
        const QDateTime end = start.addSecs(1800);
        phone.editRecord(Conduit::Calendar, QStringLiteral("add"), {},
                         {{"SUBJECT", QStringLiteral("Phone %1").arg(index)}, {"TYPE", "0"}, {"NOTE", QStringLiteral("Note %1\nmore").arg(index)},
                          {"GMTSTARTDATE", start.toString(QStringLiteral("yyyyMMdd"))}, {"GMTSTARTTIME", start.toString(QStringLiteral("HH:mm:ss"))},
                          {"GMTENDDATE", end.toString(QStringLiteral("yyyyMMdd"))}, {"GMTENDTIME", end.toString(QStringLiteral("HH:mm:ss"))}});
    }
}

// Every subject once in Outlook and once on the phone, and the map naming each phone event once.
void expectEveryEventOnceOnEachSide(const KillRun &run, int perSide)
{
    QHash<QString, int> inOutlook;
    for (const QJsonValue &value : run.outlook->dump().value("events").toArray())
        ++inOutlook[value.toObject().value("subject").toString()];
    QHash<QString, int> onPhone;
    for (const phonepeer::PhoneRecord &record : run.phone->records(Conduit::Calendar))
        ++onPhone[record.fields.value(QStringLiteral("SUBJECT"))];
    expectEachNameOnce(inOutlook, 2 * perSide, "Outlook");
    expectEachNameOnce(onPhone, 2 * perSide, "phone");
    expectMapNamesEachOnce(run.phone->records(Conduit::Calendar), run.mapPath());
}

} // namespace

TEST(OutlookEventKill, AKilledTwoWaySyncWritesEveryPhoneEventToOutlookOnce)
{
    const int perSide = eventsPerSide();
    const QString half = QString::number(perSide / 2);
    // Killed after Outlook made an event whose pair is not kept, after a pair was kept, after the
    // page's pairs joined the map, and around the read and the commit of Outlook's events.
    for (const QString &point : {QStringLiteral("outlook-events-written:1"), QStringLiteral("outlook-events-written:") + half,
                                QStringLiteral("outlook-events-paired:") + half, QStringLiteral("outlook-events-read:1"),
                                QStringLiteral("outlook-events-confirmed:1"), QStringLiteral("outlook-events-committed:1")}) {
        SCOPED_TRACE(point.toStdString());
        KillRun run(seedWithSingles(perSide));
        addPhoneEvents(*run.phone, perSide);
        ASSERT_TRUE(run.killedAt(point));
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        expectEveryEventOnceOnEachSide(run, perSide);
        run.phone->stop();
    }
}

// Outlook 2011 keeps its events' pairs in a map of its own and its events in files of its own (which
// the deletion search counts): the same first two-way sync killed at each write step there.
TEST(OutlookEventKill, AKilledOutlook2011TwoWaySyncLeavesEveryEventOnceOnEachSide)
{
    const int perSide = eventsPerSide();
    const QString half = QString::number(perSide / 2);
    for (const QString &point :
         {QStringLiteral("outlook-events-written:1"), QStringLiteral("outlook-events-written:") + half,
          QStringLiteral("outlook-events-paired:") + half, QStringLiteral("outlook-events-read:1"),
          QStringLiteral("outlook-events-confirmed:1"), QStringLiteral("outlook-events-committed:1")}) {
        SCOPED_TRACE(point.toStdString());
        KillRun run(seedWithSingles(perSide), QStringLiteral("14"));
        addPhoneEvents(*run.phone, perSide);
        ASSERT_TRUE(run.killedAt(point));
        ASSERT_TRUE(syncToTheEnd(run.home(), run.arguments(), run.environment));
        ASSERT_TRUE(syncToTheEnd(run.home(), run.arguments(), run.environment));
        expectEveryEventOnceOnEachSide(run, perSide);
        EXPECT_TRUE(run.mapPath().endsWith(QLatin1String("/calendar-outlook14.plist"))) << run.mapPath().toStdString();
        EXPECT_FALSE(QFile::exists(run.mapPath() + QStringLiteral(".confirmed")));
        EXPECT_EQ(outlookDataFile(run.home(), QStringLiteral("calendar-outlook.plist")), QString());
        run.phone->stop();
    }
}

TEST(OutlookEventKill, OutlookKilledDuringTheCreatesLosesAndDoublesNothing)
{
    const int perSide = eventsPerSide();
    KillRun run(seedWithSingles(perSide));
    addPhoneEvents(*run.phone, perSide);
    // The duplicate listing, then the creates and their zone scripts: Outlook dies halfway.
    run.outlook->control({{"op", "switches"}, {"killMidReplyNth", perSide / 2 + 2}});
    QProcess driver;
    driver.setProcessEnvironment(driverEnvironment(run.home(), run.environment));
    driver.start(QStringLiteral(HM_SYNC_ONCE_PATH), driverArguments(*run.phone));
    ASSERT_TRUE(driver.waitForFinished(180000));
    EXPECT_NE(driver.exitCode(), 0) << driver.readAll().toStdString();
    run.outlook->process().waitForFinished(5000);
    run.startOutlook();
    ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
    ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
    expectEveryEventOnceOnEachSide(run, perSide);
    run.phone->stop();
}

// ---- Two-way first syncs killed at random moments ---------------------------------------------------

namespace {

const QStringList kTitles{QStringLiteral("Team meeting"), QStringLiteral("Dentist"), QStringLiteral("Lunch with Anna"),
                          QStringLiteral("Review"), QStringLiteral("Gym"), QStringLiteral("Piano lesson")};

// The key that tells an event apart on either side: titles repeat, places do not.
QString eventKey(const QString &subject, const QString &place)
{
    return subject + u'|' + place;
}

// Outlook's events for the random trials: repeated titles at their own times, each in a hall of its own,
// and the two series (one with a removed and a moved occurrence) of the other trials.
QJsonObject seedForRandomTrials(int count, QSet<QString> &keys)
{
    QJsonObject seed = seedWithEvents();
    QJsonArray events;
    for (const QJsonValue &value : seed.value("events").toArray()) {
        if (value.toObject().contains("rrule") || value.toObject().contains("master")) {
            events.append(value);
            keys.insert(eventKey(value.toObject().value("subject").toString(), {}));
        }
    }
    for (int index = 0; index < count; ++index) {
        const QDateTime start = QDateTime(QDate(2027, 5, 1), QTime(9, 0), QTimeZone::utc()).addDays(index % 300).addSecs(900 * (index / 300));
        QJsonObject one = event(1000 + index, kTitles.at(index % kTitles.size()), start.toString(Qt::ISODate),
                                start.addSecs(3600).toString(Qt::ISODate));
        one.insert("location", QStringLiteral("Hall %1").arg(index));
        events.append(one);
        keys.insert(eventKey(one.value("subject").toString(), one.value("location").toString()));
    }
    seed.insert("events", events);
    return seed;
}

QString phoneDay(const QDateTime &moment)
{
    return moment.toString(QStringLiteral("yyyyMMdd"));
}

// The phone's fields of its event `index`: every eighth all-day, weekly series with a removed day (they
// go through the iCalendar import), daily series with an end day, events in zones east and west.
QMap<QString, QString> realisticPhoneEvent(int index)
{
    const QDateTime start = QDateTime(QDate(2027, 8, 2), QTime(7, 0), QTimeZone::utc()).addDays(index % 300).addSecs(900 * (index / 300));
    QDateTime end = start.addSecs(3600);
    QMap<QString, QString> fields{{"SUBJECT", kTitles.at(index % kTitles.size())}, {"LOCATION", QStringLiteral("Room %1").arg(index)},
                                  {"TYPE", "0"}, {"ALARMTIME", "15"}, {"NOTE", QStringLiteral("Agenda %1\nsecond line").arg(index)}};
    switch (index % 8) {
    case 0: // all day: the phone names the last day
        fields.insert({{"TYPE", "1"}, {"ALARMTIME", "-1"}});
        end = start;
        break;
    case 1:
        fields.insert({{"REPEAT", "2"}, {"INTERVAL", "1"}, {"DAYMASK", QString::number(1 << (start.date().dayOfWeek() % 7))},
                       {"REPEATEND", phoneDay(start.addDays(49))}, {"REPEATEXCEPTIONS", phoneDay(start.addDays(14))}});
        break;
    case 2:
        fields.insert({{"REPEAT", "1"}, {"INTERVAL", "1"}, {"REPEATEND", phoneDay(start.addDays(4))}});
        break;
    case 3:
        fields.insert("TimeZone", QStringLiteral("Europe/Berlin"));
        break;
    case 5:
        fields.insert("TimeZone", QStringLiteral("America/Los_Angeles"));
        break;
    default:
        break;
    }
    fields.insert({{"GMTSTARTDATE", phoneDay(start)}, {"GMTSTARTTIME", start.toString(QStringLiteral("HH:mm:ss"))},
                   {"GMTENDDATE", phoneDay(end)}, {"GMTENDTIME", end.toString(QStringLiteral("HH:mm:ss"))}});
    return fields;
}

int randomTrials()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("HM_KILL_TRIALS");
    return fromEnvironment > 0 ? fromEnvironment : 1;
}

enum class Interruption { DriverKilled, OutlookKilled, PhoneDropped };

// A first two-way sync of the trials' events on both sides.
struct RandomTrial
{
    // Outlook's events and the phone's (by their numbers; all of eventsPerSide() when none are given).
    explicit RandomTrial(int outlookCount = eventsPerSide(), QList<int> phoneEvents = {}) : run(seedForRandomTrials(outlookCount, keys))
    {
        if (phoneEvents.isEmpty()) {
            for (int index = 0; index < eventsPerSide(); ++index)
                phoneEvents.append(index);
        }
        for (const int index : std::as_const(phoneEvents)) {
            const QMap<QString, QString> fields = realisticPhoneEvent(index);
            run.phone->editRecord(Conduit::Calendar, QStringLiteral("add"), {}, fields);
            keys.insert(eventKey(fields.value("SUBJECT"), fields.value("LOCATION")));
        }
    }
    // Runs the sync, interrupted after delayMs unless it ended before.
    void interruptedAfter(qint64 delayMs, Interruption interruption)
    {
        QProcess driver;
        driver.setProcessEnvironment(driverEnvironment(run.home(), run.environment));
        driver.start(QStringLiteral(HM_SYNC_ONCE_PATH), driverArguments(*run.phone));
        ASSERT_TRUE(driver.waitForStarted());
        if (!driver.waitForFinished(int(delayMs))) {
            if (interruption == Interruption::DriverKilled)
                driver.kill();
            else if (interruption == Interruption::OutlookKilled)
                killOutlook();
            else
                run.phone->fault({{"fault", delayMs % 2 == 0 ? "drop" : "drop_before"}, {"times", "1"}});
            ASSERT_TRUE(driver.waitForFinished(2 * syncLimitMs()));
        }
        if (outlookKilled)
            run.startOutlook();
        run.phone->fault({{"fault", "reset"}});
    }
    void killOutlook()
    {
        run.outlook->process().kill();
        outlookKilled = run.outlook->process().waitForFinished(5000);
    }
    // After two more syncs: every event of either side once on each, by title and place.
    void expectEveryEventOnceAfterTwoSyncs()
    {
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        QHash<QString, int> inOutlook;
        for (const QJsonValue &value : run.outlook->dump().value("events").toArray())
            ++inOutlook[eventKey(value.toObject().value("subject").toString(), value.toObject().value("location").toString())];
        QHash<QString, int> onPhone;
        for (const phonepeer::PhoneRecord &record : run.phone->records(Conduit::Calendar))
            ++onPhone[eventKey(record.fields.value(QStringLiteral("SUBJECT")), record.fields.value(QStringLiteral("LOCATION")))];
        expectEachNameOnce(inOutlook, keys.size(), "Outlook");
        expectEachNameOnce(onPhone, keys.size(), "phone");
        for (const QString &key : keys)
            EXPECT_TRUE(inOutlook.contains(key) && onPhone.contains(key)) << key.toStdString();
        expectMapNamesEachOnce(run.phone->records(Conduit::Calendar), run.mapPath());
        run.phone->stop();
    }

    QSet<QString> keys;
    KillRun run;
    bool outlookKilled = false;
};

// How long an uninterrupted first sync of the trials takes, measured once.
qint64 randomTrialSyncMs()
{
    static const qint64 measured = [] {
        RandomTrial timing;
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(syncToTheEnd(timing.run.home(), driverArguments(*timing.run.phone), timing.run.environment));
        const qint64 elapsed = clock.elapsed();
        timing.run.phone->stop();
        return elapsed;
    }();
    return measured;
}

// The trials of one interruption at random moments of a first sync; the seed is in the trace.
void interruptAtRandomMoments(Interruption interruption)
{
    const quint32 seedValue = QRandomGenerator::global()->generate();
    SCOPED_TRACE("seed " + std::to_string(seedValue));
    QRandomGenerator random(seedValue);
    const qint64 syncMs = randomTrialSyncMs();
    for (int trial = 0; trial < randomTrials(); ++trial) {
        const qint64 delayMs = qint64(random.bounded(quint32(syncMs + 1)));
        SCOPED_TRACE("interrupted after " + std::to_string(delayMs) + " ms of " + std::to_string(syncMs));
        RandomTrial run;
        run.interruptedAfter(delayMs, interruption);
        run.expectEveryEventOnceAfterTwoSyncs();
    }
    std::printf("%d trials, %d events on each side, an uninterrupted first sync %lld ms\n", randomTrials(), eventsPerSide(),
                static_cast<long long>(syncMs));
}

} // namespace

// The phone's and Outlook's events (repeated titles, all-day, zones, series with removed days and a
// moved occurrence) in a first two-way sync, interrupted at random moments: the driver killed, Outlook
// killed, the phone's connection dropped (its next reply cut halfway, or the request dropped unanswered).
// Two later syncs leave every event once on each side. HM_KILL_TRIAL_EVENTS sets the events per side,
// HM_KILL_TRIALS the trials of each.
TEST(OutlookEventKill, ADriverKilledAtRandomMomentsLosesAndDoublesNoEvent)
{
    interruptAtRandomMoments(Interruption::DriverKilled);
}

TEST(OutlookEventKill, OutlookKilledAtRandomMomentsLosesAndDoublesNoEvent)
{
    interruptAtRandomMoments(Interruption::OutlookKilled);
}

TEST(OutlookEventKill, APhoneConnectionDroppedAtRandomMomentsLosesAndDoublesNoEvent)
{
    interruptAtRandomMoments(Interruption::PhoneDropped);
}


// The event Outlook made of a phone event, killed before its pair was kept, is found and merged at the
// next sync: an all-day event, which Outlook holds from midnight, and an event in a zone other than the
// device's, which the create alone leaves at its wall-clock times in the device's zone (killed before
// the zone script). Each is then once on each side, at the phone's times.
TEST(OutlookEventKill, AnAllDayOrZonedEventOutlookMadeBeforeAKillIsMergedNotAddedAgain)
{
    // Writes: the all-day create and its two zone scripts, then the zoned event's create.
    for (const QString point : {"outlook-events-written:1", "outlook-events-written:4"}) {
        SCOPED_TRACE(point.toStdString());
        RandomTrial trial(2, {0, 5});
        ASSERT_TRUE(trial.run.killedAt(point));
        trial.expectEveryEventOnceAfterTwoSyncs();
        const QMap<QString, QString> zoned = realisticPhoneEvent(5);
        const QDateTime phoneStart = QDateTime::fromString(zoned.value("GMTSTARTDATE") + zoned.value("GMTSTARTTIME"),
                                                           QStringLiteral("yyyyMMddHH:mm:ss"));
        for (const QJsonValue &value : trial.run.outlook->dump().value("events").toArray()) {
            if (value.toObject().value("location").toString() == zoned.value("LOCATION")) {
                EXPECT_EQ(QDateTime::fromString(value.toObject().value("start").toString(), Qt::ISODate).toUTC(),
                          QDateTime(phoneStart.date(), phoneStart.time(), QTimeZone::utc()));
            }
        }
    }
}

// A series whose end day moved on the phone, the run killed after Outlook took the update script and
// before the rule (written:1), or after the rule (written:2): two later syncs leave Outlook's rule and
// the phone's end day on the day the phone gave, and the series once on each side.
TEST(OutlookEventKill, ASeriesEndMovedOnThePhoneSurvivesAKillBetweenItsScripts)
{
    for (const QString point : {"outlook-events-written:1", "outlook-events-written:2"}) {
        SCOPED_TRACE(point.toStdString());
        KillRun run(QJsonObject{{"folders", outlookDefaultFolders()}});
        const QString uid = run.phone->editRecord(
            Conduit::Calendar, QStringLiteral("add"), {},
            {{"SUBJECT", "Daily"}, {"TYPE", "0"}, {"GMTSTARTDATE", "20270401"}, {"GMTSTARTTIME", "07:00:00"}, {"GMTENDDATE", "20270401"},
             {"GMTENDTIME", "07:30:00"}, {"REPEAT", "1"}, {"INTERVAL", "1"}, {"REPEATEND", "20270410"}});
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        testsupport::waitIntoTheNextSecond();
        QMap<QString, QString> fields = run.phone->records(Conduit::Calendar).value(0).fields;
        fields.insert("REPEATEND", "20270420");
        run.phone->editRecord(Conduit::Calendar, QStringLiteral("update"), uid, fields);
        ASSERT_TRUE(run.killedAt(point));
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        testsupport::waitIntoTheNextSecond();
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        const QJsonArray events = run.outlook->dump().value("events").toArray();
        ASSERT_EQ(events.size(), 1);
        const QString rule = events.at(0).toObject().value("rrule").toString();
        const qsizetype at = rule.indexOf(QLatin1String("UNTIL="));
        ASSERT_GE(at, 0) << rule.toStdString();
        QDateTime until = QDateTime::fromString(rule.mid(at + 6, 15), QStringLiteral("yyyyMMdd'T'HHmmss"));
        until.setTimeZone(QTimeZone::utc());
        EXPECT_EQ(until.toTimeZone(QTimeZone("Europe/Berlin")).date(), QDate(2027, 4, 20)) << rule.toStdString();
        ASSERT_EQ(run.phone->records(Conduit::Calendar).size(), 1);
        EXPECT_EQ(run.phone->records(Conduit::Calendar).value(0).fields.value("REPEATEND"), QStringLiteral("20270420"));
        expectMapNamesEachOnce(run.phone->records(Conduit::Calendar), run.mapPath());
        run.phone->stop();
    }
}

// Phone events alike in title and days but for their place (an all-day "Team meeting" of the same day,
// twice) are two events. An Outlook event already paired with one of them, or merged with one earlier
// in the run, is no duplicate of the other: once after a kill that left the first one's pair waiting,
// and once in a single run where Outlook already held one such event unpaired.
TEST(OutlookEventKill, PhoneEventsAlikeButForTheirPlaceAreNeverMergedIntoOne)
{
    const auto addTwins = [](const PhonePeerProcess &phone) {
        for (const char *room : {"Room A", "Room B"})
            phone.editRecord(Conduit::Calendar, QStringLiteral("add"), {},
                             {{"SUBJECT", "Team meeting"}, {"LOCATION", room}, {"TYPE", "1"}, {"GMTSTARTDATE", "20270802"},
                              {"GMTSTARTTIME", "12:00:00"}, {"GMTENDDATE", "20270802"}, {"GMTENDTIME", "12:00:00"}});
    };
    const auto expectOnceEach = [](KillRun &run, qsizetype count) {
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        testsupport::waitIntoTheNextSecond();
        ASSERT_TRUE(syncToTheEnd(run.home(), driverArguments(*run.phone), run.environment));
        QHash<QString, int> inOutlook;
        for (const QJsonValue &value : run.outlook->dump().value("events").toArray())
            ++inOutlook[eventKey(value.toObject().value("subject").toString(), value.toObject().value("location").toString())];
        QHash<QString, int> onPhone;
        for (const phonepeer::PhoneRecord &record : run.phone->records(Conduit::Calendar))
            ++onPhone[eventKey(record.fields.value(QStringLiteral("SUBJECT")), record.fields.value(QStringLiteral("LOCATION")))];
        expectEachNameOnce(inOutlook, count, "Outlook");
        expectEachNameOnce(onPhone, count, "phone");
        expectMapNamesEachOnce(run.phone->records(Conduit::Calendar), run.mapPath());
        run.phone->stop();
    };
    {
        SCOPED_TRACE("killed after the first one's create and zone scripts");
        KillRun run(QJsonObject{{"folders", outlookDefaultFolders()}});
        addTwins(*run.phone);
        ASSERT_TRUE(run.killedAt(QStringLiteral("outlook-events-written:3")));
        expectOnceEach(run, 2);
    }
    {
        SCOPED_TRACE("Outlook holds one alike, unpaired");
        QJsonObject seed{{"folders", outlookDefaultFolders()}};
        QJsonObject held = event(300, QStringLiteral("Team meeting"), "2027-08-02T00:00:00+02:00", "2027-08-03T00:00:00+02:00");
        held.insert("allDay", true);
        seed.insert("events", QJsonArray{held});
        KillRun run(seed);
        addTwins(*run.phone);
        // The held one merges with the first twin and takes its place; the second is made.
        expectOnceEach(run, 2);
    }
}
