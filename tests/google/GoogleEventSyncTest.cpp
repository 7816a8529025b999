// Google-direct calendar syncs end to end: the sync driver as a program between the simulated Outlook
// and the Google peer, both programs of their own, in three time zones. Events with recurrences,
// moved and cancelled occurrences, alarms, private and free time travel both ways; a refused page
// moves no date; a second sync sends nothing.
#include "GooglePeerProcess.h"
#include "OutlookPeerProcess.h"

#include "foundation/GlobalVariables.h"
#include "support/TestSupport.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

const QString kEventEmail = QStringLiteral("me@example.com");

QJsonObject outlookCalendarSeed()
{
    auto folder = [](int id, const char *kind, const char *name) {
        return QJsonObject{{"id", id}, {"kind", QLatin1String(kind)}, {"name", QLatin1String(name)}};
    };
    return {{"folders", QJsonArray{folder(1, "address book", "Address Book"), folder(2, "calendar", "Calendar"),
                                   folder(3, "task folder", "Tasks"), folder(4, "note folder", "Notes")}},
            {"categories", QJsonArray{QJsonObject{{"id", 5}, {"name", "Work"}, {"color", QJsonArray{65535, 0, 0}}},
                                      QJsonObject{{"id", 6}, {"name", "Team"}, {"color", QJsonArray{0, 0, 65535}}}}}};
}

using DriverRun = GoogleDriverRun;

// Both peers, a calendar-only two-way Google profile and the driver, in one zone.
class EventSync
{
public:
    explicit EventSync(const QString &zone) : m_zone(zone), m_oldZone(qgetenv("TZ"))
    {
        qputenv("TZ", zone.toLatin1());
        ::tzset();
        OutlookPeerProcess::Options options;
        options.folder = m_root.path();
        options.timeZone = zone;
        // Outlook reads the script dates in the user's date format, as the application writes them.
        options.arguments = {QStringLiteral("--date-pattern"), GlobalVariables::getSystemDateFormat()};
        m_outlook = std::make_unique<OutlookPeerProcess>(options);
        EXPECT_TRUE(m_outlook->isReady());
        m_outlook->seed(outlookCalendarSeed());
        m_outlook->control({{"op", "switches"}, {"listsOccurrences", true}});
        m_google = std::make_unique<GooglePeerProcess>(m_root.filePath("google"), QStringLiteral(HM_GOOGLE_PEER_PATH));
        EXPECT_GT(m_google->port, 0);
        writeTokens(home(), "1//rt");
        m_google->control("/peer/calendar",
                          {{"email", kEventEmail},
                           {"calendar", QJsonObject{{"id", "team@group.calendar.google.com"}, {"summary", "Team"}}}});
    }
    ~EventSync()
    {
        qputenv("TZ", m_oldZone);
        ::tzset();
    }
    QString home() const { return m_outlook->home(); }
    GooglePeerProcess &google() { return *m_google; }
    OutlookPeerProcess &outlook() { return *m_outlook; }

    void makeProfile(const QStringList &calendars = {}, const std::function<void(HMProfile &)> &edit = {})
    {
        ASSERT_EQ(run({"--no-sync"}).exitCode, 0);
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", (home() + "/data").toLocal8Bit());
        HMProfileManager manager;
        const auto profiles = manager.loadProfiles();
        ASSERT_TRUE(profiles && !profiles->isEmpty());
        HMProfile &profile = *profiles->first();
        profile.setContactSyncEnabled(false);
        profile.setTaskSyncEnabled(false);
        profile.setCalendarSyncEnabled(true);
        QVariantList all{QVariantMap{{"id", "primary"}, {"name", kEventEmail}, {"primary", true}},
                         QVariantMap{{"id", "team@group.calendar.google.com"}, {"name", "Team"}}};
        profile.setAllGoogleCalendars(all);
        if (!calendars.isEmpty())
            profile.setGoogleCalendarIdentifiersToSync(calendars);
        if (edit)
            edit(profile);
        ASSERT_TRUE(manager.saveProfile(profile));
        qputenv("XDG_DATA_HOME", oldData);
    }
    DriverRun run(const QStringList &more = {}, const QMap<QString, QString> &extra = {})
    {
        QProcess driver;
        start(driver, more, extra);
        return finishGoogleDriver(driver, kTimeLimitSeconds);
    }
    // The driver started, not waited for.
    void start(QProcess &driver, const QStringList &more = {}, const QMap<QString, QString> &extra = {})
    {
        startGoogleDriver(driver, googleRunEnvironment(home(), m_outlook->runtimeDir(), *m_google, m_zone), home(),
                          kEventEmail, kTimeLimitSeconds, more, extra);
    }
    static constexpr int kTimeLimitSeconds = 120;
    DriverRun sync()
    {
        return runAfterOutlooksSecond([this] { return run(); });
    }
    qint64 addOutlookEvent(QJsonObject record) const
    {
        record.insert("folder", 2);
        return m_outlook->control({{"op", "add"}, {"kind", "event"}, {"record", record}}).value("id").toInteger();
    }
    QJsonArray outlookEvents() const { return m_outlook->dump().value("events").toArray(); }
    void putGoogleEvent(const QJsonObject &event, const QString &calendar = QStringLiteral("primary")) const
    {
        m_google->control("/peer/event", {{"email", kEventEmail}, {"calendarId", calendar}, {"event", event}});
    }
    // Google's events of a calendar, cancelled ones left out, by id.
    QJsonObject googleEvents(const QString &calendar = QStringLiteral("primary")) const
    {
        const QJsonObject all = QJsonDocument::fromJson(m_google->control("/peer/dump"))
                                    .object()["accounts"].toObject()[kEventEmail].toObject()["events"].toObject()[calendar].toObject();
        QJsonObject alive;
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (it.value().toObject()["status"].toString() != QLatin1String("cancelled"))
                alive.insert(it.key(), it.value());
        }
        return alive;
    }
    // The writes Google received since the last clear.
    QStringList googleWrites() const
    {
        QStringList writes;
        for (const QJsonValue &request : m_google->requests()) {
            const QString method = request.toObject()["method"].toString();
            if (method != QLatin1String("GET") && request.toObject()["path"].toString().startsWith("/calendar/"))
                writes << method + u' ' + request.toObject()["path"].toString();
        }
        return writes;
    }
    QStringList googleTargets() const
    {
        QStringList targets;
        for (const QJsonValue &request : m_google->requests()) {
            if (request.toObject()["path"].toString().startsWith("/calendar/v3/calendars/"))
                targets << request.toObject()["method"].toString() + u' ' + request.toObject()["target"].toString();
        }
        return targets;
    }

    // Every subject once on each side (Outlook's series and single events; Google's events not
    // cancelled, occurrences left out).
    void expectEverySubjectOnceOnEachSide(const QStringList &subjects, const QString &calendar = QStringLiteral("primary")) const
    {
        QHash<QString, int> inOutlook;
        for (const QJsonValue &event : outlookEvents()) {
            if (!event.toObject().contains("master"))
                ++inOutlook[event.toObject()["subject"].toString()];
        }
        QHash<QString, int> onGoogle;
        const QJsonObject google = googleEvents(calendar);
        for (auto it = google.begin(); it != google.end(); ++it) {
            if (!it.value().toObject().contains("recurringEventId"))
                ++onGoogle[it.value().toObject()["summary"].toString()];
        }
        for (const QString &subject : subjects) {
            EXPECT_EQ(inOutlook.value(subject), 1) << "Outlook " << subject.toStdString();
            EXPECT_EQ(onGoogle.value(subject), 1) << "Google " << subject.toStdString();
        }
    }

private:
    QString m_zone;
    QByteArray m_oldZone;
    QTemporaryDir m_root;
    std::unique_ptr<OutlookPeerProcess> m_outlook;
    std::unique_ptr<GooglePeerProcess> m_google;
};

QString localText(int year, int month, int day, int hour = 0, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::systemTimeZone()).toString(Qt::ISODate);
}

QJsonObject outlookTimed(const char *subject, const QString &start, const QString &end)
{
    return QJsonObject{{"subject", subject}, {"start", start}, {"end", end},
                       {"zone", QString::fromUtf8(QTimeZone::systemTimeZoneId())}};
}

QJsonObject googleTimed(const char *id, const char *summary, const char *start, const char *end)
{
    return QJsonObject{{"id", id}, {"summary", summary}, {"start", QJsonObject{{"dateTime", start}}},
                       {"end", QJsonObject{{"dateTime", end}}}};
}

std::optional<QJsonObject> bySubject(const QJsonArray &events, const QString &subject)
{
    for (const QJsonValue &event : events) {
        if (event.toObject()["subject"].toString() == subject)
            return event.toObject();
    }
    return std::nullopt;
}

std::optional<QJsonObject> bySummary(const QJsonObject &events, const QString &summary)
{
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it.value().toObject()["summary"].toString() == summary)
            return it.value().toObject();
    }
    return std::nullopt;
}

class GoogleEventSync : public ::testing::TestWithParam<const char *>
{
};

std::string zoneName(const ::testing::TestParamInfo<const char *> &info)
{
    return QString::fromLatin1(info.param).replace(u'/', u'_').toStdString();
}

} // namespace

TEST_P(GoogleEventSync, EventsTravelBothWaysOnceAndASecondSyncSendsNothing)
{
    EventSync sync(QString::fromLatin1(GetParam()));
    sync.makeProfile();
    QJsonObject dentist = outlookTimed("Dentist", localText(2027, 7, 15, 9), localText(2027, 7, 15, 10));
    dentist.insert("alarm", 15);
    dentist.insert("private", true);
    dentist.insert("busy", "free");
    dentist.insert("note", "Bring the card");
    sync.addOutlookEvent(dentist);
    sync.addOutlookEvent(QJsonObject{{"subject", "Holiday"}, {"start", localText(2027, 1, 20)}, {"end", localText(2027, 1, 21)},
                                     {"allDay", true}, {"zone", QString::fromUtf8(QTimeZone::systemTimeZoneId())}});
    QJsonObject weekly = outlookTimed("Standup", localText(2027, 3, 2, 8, 30), localText(2027, 3, 2, 9));
    weekly.insert("rrule", "FREQ=WEEKLY;COUNT=10;BYDAY=TU;INTERVAL=1");
    sync.addOutlookEvent(weekly);

    QJsonObject lunch = googleTimed("lunch0001", "Lunch", "2027-05-04T10:00:00-08:00", "2027-05-04T11:00:00-08:00");
    lunch.insert("reminders", QJsonObject{{"useDefault", false},
                                          {"overrides", QJsonArray{QJsonObject{{"method", "popup"}, {"minutes", 20}}}}});
    lunch.insert("visibility", "private");
    lunch.insert("transparency", "transparent");
    sync.putGoogleEvent(lunch);
    sync.putGoogleEvent(QJsonObject{{"id", "trip00001"}, {"summary", "Trip"}, {"start", QJsonObject{{"date", "2027-03-04"}}},
                                    {"end", QJsonObject{{"date", "2027-03-06"}}}});
    QJsonObject board = googleTimed("board0001", "Board", "2027-03-09T09:00:00Z", "2027-03-09T10:00:00Z");
    board.insert("recurrence", QJsonArray{"RRULE:FREQ=MONTHLY;BYDAY=2TU;COUNT=6"});
    board.insert("reminders", QJsonObject{{"useDefault", true}});
    sync.putGoogleEvent(board);
    sync.putGoogleEvent(QJsonObject{{"id", "board0001_20270413T090000Z"}, {"status", "cancelled"},
                                    {"recurringEventId", "board0001"},
                                    {"originalStartTime", QJsonObject{{"dateTime", "2027-04-13T09:00:00Z"}}}});
    QJsonObject moved = googleTimed("board0001_20270511T090000Z", "Board", "2027-05-12T14:00:00Z", "2027-05-12T15:00:00Z");
    moved.insert("recurringEventId", "board0001");
    moved.insert("originalStartTime", QJsonObject{{"dateTime", "2027-05-11T09:00:00Z"}});
    sync.putGoogleEvent(moved);

    const DriverRun first = sync.sync();
    ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();
    sync.expectEverySubjectOnceOnEachSide({"Dentist", "Holiday", "Standup", "Lunch", "Trip"});

    // Outlook's events on Google.
    const QJsonObject google = sync.googleEvents();
    const std::optional<QJsonObject> dentistOnGoogle = bySummary(google, "Dentist");
    ASSERT_TRUE(dentistOnGoogle);
    EXPECT_EQ(QDateTime::fromString((*dentistOnGoogle)["start"].toObject()["dateTime"].toString(), Qt::ISODate).toUTC(),
              QDateTime::fromString(localText(2027, 7, 15, 9), Qt::ISODate).toUTC());
    // The zone goes by the desktop's own name, not by a neighbour's of the same offsets.
    EXPECT_EQ((*dentistOnGoogle)["start"].toObject()["timeZone"].toString(), QString::fromLatin1(GetParam()));
    EXPECT_EQ((*dentistOnGoogle)["visibility"].toString(), "private");
    EXPECT_EQ((*dentistOnGoogle)["transparency"].toString(), "transparent");
    EXPECT_EQ((*dentistOnGoogle)["reminders"].toObject()["overrides"].toArray()[0].toObject()["minutes"].toInt(), 15);
    const std::optional<QJsonObject> holidayOnGoogle = bySummary(google, "Holiday");
    ASSERT_TRUE(holidayOnGoogle);
    EXPECT_EQ((*holidayOnGoogle)["start"].toObject()["date"].toString(), "2027-01-20");
    const std::optional<QJsonObject> standupOnGoogle = bySummary(google, "Standup");
    ASSERT_TRUE(standupOnGoogle);
    EXPECT_TRUE((*standupOnGoogle)["recurrence"].toArray()[0].toString().contains("FREQ=WEEKLY"));

    // Google's events in Outlook.
    const QJsonArray outlook = sync.outlookEvents();
    const std::optional<QJsonObject> lunchInOutlook = bySubject(outlook, "Lunch");
    ASSERT_TRUE(lunchInOutlook);
    EXPECT_EQ(QDateTime::fromString((*lunchInOutlook)["start"].toString(), Qt::ISODate).toUTC(),
              QDateTime(QDate(2027, 5, 4), QTime(18, 0), Qt::UTC));
    EXPECT_EQ((*lunchInOutlook)["alarm"].toInt(), 20);
    EXPECT_TRUE((*lunchInOutlook)["private"].toBool());
    const std::optional<QJsonObject> tripInOutlook = bySubject(outlook, "Trip");
    ASSERT_TRUE(tripInOutlook);
    EXPECT_TRUE((*tripInOutlook)["allDay"].toBool());
    const std::optional<QJsonObject> boardInOutlook = bySubject(outlook, "Board");
    ASSERT_TRUE(boardInOutlook);
    EXPECT_TRUE((*boardInOutlook)["rrule"].toString().contains("FREQ=MONTHLY"));
    EXPECT_EQ((*boardInOutlook)["alarm"].toInt(), 30); // the calendar's default reminder
    // The cancelled and the moved occurrences leave the series at their original starts, each day
    // listed once and at the series' own time of day (the occurrence it removes); the moved one is an
    // event of its own at its new time.
    const QTime seriesTime = QDateTime::fromString((*boardInOutlook)["start"].toString(), Qt::ISODate).toLocalTime().time();
    QStringList removedDays;
    for (const QJsonValue &day : (*boardInOutlook)["exdates"].toArray()) {
        const QDateTime removed = QDateTime::fromString(day.toString(), Qt::ISODate);
        removedDays << removed.toUTC().toString("yyyy-MM-dd");
        EXPECT_EQ(removed.toLocalTime().time(), seriesTime) << day.toString().toStdString();
    }
    removedDays.sort();
    EXPECT_EQ(removedDays, (QStringList{"2027-04-13", "2027-05-11"})) << removedDays.join(' ').toStdString();
    qsizetype movedCount = 0;
    for (const QJsonValue &event : outlook) {
        const QJsonObject fields = event.toObject();
        movedCount += fields["subject"] == "Board" && fields["rrule"].toString().isEmpty() &&
                      QDateTime::fromString(fields["start"].toString(), Qt::ISODate).toUTC() ==
                          QDateTime(QDate(2027, 5, 12), QTime(14, 0), Qt::UTC);
    }
    EXPECT_EQ(movedCount, 1);
    if (HasFailure())
        std::printf("%s\n%s\n", QJsonDocument(outlook).toJson().constData(),
                    QJsonDocument(google).toJson().constData());

    sync.google().control("/peer/clear-requests");
    const DriverRun second = sync.sync();
    ASSERT_EQ(second.exitCode, 0) << second.output.toStdString();
    EXPECT_EQ(sync.googleWrites(), QStringList()) << second.output.toStdString();
    sync.expectEverySubjectOnceOnEachSide({"Dentist", "Holiday", "Standup", "Lunch", "Trip"});
}

INSTANTIATE_TEST_SUITE_P(Zones, GoogleEventSync,
                         ::testing::Values("America/Los_Angeles", "Europe/Berlin", "Asia/Kolkata"), zoneName);

namespace {

// Outlook's events by subject, occurrences of their own left out.
QHash<QString, int> outlookSubjects(const EventSync &sync)
{
    QHash<QString, int> counts;
    for (const QJsonValue &event : sync.outlookEvents()) {
        if (!event.toObject().contains("master"))
            ++counts[event.toObject()["subject"].toString()];
    }
    return counts;
}

// Five events on the primary calendar and three on "Team", listed two a page.
QStringList seedTwoCalendars(EventSync &sync)
{
    QStringList subjects;
    for (int index = 1; index <= 5; ++index) {
        const QString id = QStringLiteral("prim%1").arg(index, 4, 10, QLatin1Char('0'));
        const QString summary = QStringLiteral("Primary %1").arg(index);
        const QString day = QStringLiteral("2027-06-%1").arg(index, 2, 10, QLatin1Char('0'));
        sync.putGoogleEvent(QJsonObject{{"id", id}, {"summary", summary},
                                        {"start", QJsonObject{{"dateTime", day + "T09:00:00Z"}}},
                                        {"end", QJsonObject{{"dateTime", day + "T10:00:00Z"}}}});
        subjects << summary;
    }
    for (int index = 1; index <= 3; ++index) {
        const QString summary = QStringLiteral("Team %1").arg(index);
        sync.putGoogleEvent(QJsonObject{{"id", QStringLiteral("team%1").arg(index, 4, 10, QLatin1Char('0'))}, {"summary", summary},
                                        {"start", QJsonObject{{"dateTime", QStringLiteral("2027-07-%1T09:00:00Z").arg(index, 2, 10, QLatin1Char('0'))}}},
                                        {"end", QJsonObject{{"dateTime", QStringLiteral("2027-07-%1T10:00:00Z").arg(index, 2, 10, QLatin1Char('0'))}}}},
                            "team@group.calendar.google.com");
        subjects << summary;
    }
    sync.google().control("/peer/event-page-size", {{"size", 2}});
    return subjects;
}

} // namespace

// A refused page (401, 403, 500) on page two or on the second calendar ends the run with the
// status's text: nothing of the listing reaches Outlook and no date moves, so the next sync brings
// every event once. A page token repeated five times ends the paging; the date stays there too.
TEST(GoogleEventSync, ARefusedPageMovesNoDateAndTheNextSyncBringsEveryEventOnce)
{
    EventSync sync(QStringLiteral("Europe/Berlin"));
    sync.makeProfile({"primary", "team@group.calendar.google.com"});
    const QStringList subjects = seedTwoCalendars(sync);
    const QString primary = QStringLiteral("/calendar/v3/calendars/primary/events");
    const QString team = QStringLiteral("/calendar/v3/calendars/team@group.calendar.google.com/events");
    const struct
    {
        const char *kind;
        QString path;
        int skip;
        const char *text;
    } refusals[] = {{"500", primary, 1, "HTTP 500: Server error."},
                    {"401", team, 0, "HTTP 401: Unauthorized."},
                    {"403", team, 1, "HTTP 403: Server error."}};
    for (const auto &refusal : refusals) {
        sync.google().control("/peer/switch", {{"kind", refusal.kind}, {"path", refusal.path}, {"times", 1}, {"skip", refusal.skip}});
        const DriverRun refused = sync.sync();
        EXPECT_NE(refused.exitCode, 0) << refusal.kind;
        EXPECT_TRUE(refused.output.contains(QLatin1String(refusal.text))) << refused.output.toStdString();
        EXPECT_TRUE(outlookSubjects(sync).isEmpty()) << refusal.kind;
    }
    // Five answers naming the same next page end the paging of that calendar.
    sync.google().control("/peer/switch", {{"kind", "repeated-page-token"}, {"path", primary}, {"times", 0}});
    sync.google().control("/peer/clear-requests");
    const DriverRun repeated = sync.sync();
    EXPECT_EQ(repeated.exitCode, 0) << repeated.output.toStdString();
    const QStringList pages = sync.googleTargets().filter(QStringLiteral("GET ") + primary);
    EXPECT_EQ(pages.size(), 6);
    // The peer's tokens end in "=": it goes as "%3D".
    EXPECT_TRUE(pages.value(1).endsWith(QStringLiteral("&pageToken=cDI%3D"))) << pages.join(u'\n').toStdString();
    sync.google().control("/peer/clear-switches");

    ASSERT_EQ(sync.sync().exitCode, 0);
    const QHash<QString, int> inOutlook = outlookSubjects(sync);
    for (const QString &subject : subjects)
        EXPECT_EQ(inOutlook.value(subject), 1) << subject.toStdString();
    EXPECT_EQ(inOutlook.size(), subjects.size());
    // Each event reached Outlook from its own calendar, and nothing went back to Google.
    EXPECT_EQ(sync.googleEvents().size(), 5);
    EXPECT_EQ(sync.googleEvents("team@group.calendar.google.com").size(), 3);
}

namespace {

// The days (UTC, "yyyy-MM-dd", sorted) of a series' exception dates in Outlook.
QStringList removedDays(const QJsonObject &series)
{
    QStringList days;
    for (const QJsonValue &day : series["exdates"].toArray())
        days << QDateTime::fromString(day.toString(), Qt::ISODate).toUTC().toString("yyyy-MM-dd");
    days.sort();
    return days;
}

// Outlook holds each series without its removed day, and no event but the series and single events
// (no cancelled occurrence left as an event of its own).
void expectSeriesWithoutTheirRemovedDays(const EventSync &sync, const QHash<QString, QString> &cancelledDays, qsizetype records)
{
    qsizetype events = 0;
    for (const QJsonValue &value : sync.outlookEvents()) {
        const QJsonObject event = value.toObject();
        if (event.contains("master"))
            continue;
        ++events;
        const auto removed = cancelledDays.constFind(event["subject"].toString());
        if (removed == cancelledDays.constEnd())
            continue;
        EXPECT_EQ(removedDays(event), QStringList{*removed}) << event["subject"].toString().toStdString();
    }
    EXPECT_EQ(events, records);
}

} // namespace

// A first sync of N events each way (every fifth of Google's a series with a cancelled occurrence),
// the driver killed at its steps or its connection cut; after two normal syncs each event is exactly
// once on each side and each series lacks only its cancelled day.
TEST(GoogleEventSync, KilledOrCutFirstSyncsLeaveEveryEventOnceOnEachSide)
{
    const int count = qEnvironmentVariableIsSet("HM_KILL_TRIAL_EVENTS") ? qEnvironmentVariableIntValue("HM_KILL_TRIAL_EVENTS") : 12;
    struct Trial
    {
        QString killAt; // the driver's kill point
        QString cut;    // or a switch on the insert path, or a kill at a random moment
    };
    const QString half = QString::number(count / 2);
    const QList<Trial> trials{{"outlook-events-paired:" + half, {}}, {"outlook-events-read:1", {}},
                              {"outlook-events-confirmed:" + half, {}}, {"outlook-events-committed:1", {}},
                              {{}, "cut-before"}, {{}, "cut-after"}, {{}, "500"}, {{}, "random"}, {{}, "random"}};
    for (const Trial &trial : trials) {
        SCOPED_TRACE((trial.killAt + trial.cut).toStdString());
        EventSync sync(QStringLiteral("Europe/Berlin"));
        QStringList subjects;
        QHash<QString, QString> cancelledDays; // a Google series' subject, its cancelled day
        for (int index = 0; index < count; ++index) {
            subjects << QStringLiteral("Outlook %1").arg(index);
            QJsonObject event{{"subject", subjects.last()},
                              {"start", localText(2027, 2, 1 + index % 28, 9)},
                              {"end", localText(2027, 2, 1 + index % 28, 10)},
                              {"zone", QString::fromUtf8(QTimeZone::systemTimeZoneId())}};
            if (index == 0)
                event.insert("rrule", "FREQ=WEEKLY;COUNT=5;BYDAY=MO;INTERVAL=1");
            sync.addOutlookEvent(event);
        }
        for (int index = 0; index < count; ++index) {
            subjects << QStringLiteral("Google %1").arg(index);
            const QString day = QStringLiteral("2027-03-%1").arg(1 + index % 28, 2, 10, QLatin1Char('0'));
            QJsonObject event{{"id", QStringLiteral("goog%1").arg(index, 4, 10, QLatin1Char('0'))}, {"summary", subjects.last()},
                              {"start", QJsonObject{{"dateTime", day + "T09:00:00Z"}}},
                              {"end", QJsonObject{{"dateTime", day + "T10:00:00Z"}}}};
            // Every fifth a series with its second day cancelled.
            if (index % 5 == 0)
                event.insert("recurrence", QJsonArray{"RRULE:FREQ=DAILY;COUNT=4"});
            sync.putGoogleEvent(event);
            if (index % 5 != 0)
                continue;
            const QString second = QDate::fromString(day, Qt::ISODate).addDays(1).toString(Qt::ISODate);
            sync.putGoogleEvent(QJsonObject{{"id", event["id"].toString() + '_' + QString(second).remove(u'-') + "T090000Z"},
                                            {"status", "cancelled"}, {"recurringEventId", event["id"]},
                                            {"originalStartTime", QJsonObject{{"dateTime", second + "T09:00:00Z"}}}});
            cancelledDays.insert(subjects.last(), second);
        }
        sync.makeProfile();
        const QString insertPath = QStringLiteral("/calendar/v3/calendars/primary/events");
        if (trial.cut == "random") {
            ASSERT_NO_FATAL_FAILURE(
                killDuringSlowWrites(sync.google(), insertPath, [&](QProcess &driver) { sync.start(driver); }));
        } else {
            if (!trial.cut.isEmpty())
                sync.google().control("/peer/switch",
                                      {{"kind", trial.cut}, {"path", insertPath}, {"skip", count / 2}, {"times", 1}});
            testsupport::waitIntoTheNextSecond();
            const DriverRun first = sync.run({}, trial.killAt.isEmpty() ? QMap<QString, QString>{{"HM_SYNC_LOG_LEVEL", "error"}}
                                                                         : QMap<QString, QString>{{"HM_SYNC_KILL_AT", trial.killAt}});
            if (!trial.killAt.isEmpty())
                EXPECT_EQ(first.exitCode, -9) << first.output.toStdString();
            else
                EXPECT_TRUE(first.output.contains("Not every event change was taken by Google")) << first.output.toStdString();
            sync.google().control("/peer/clear-switches");
        }
        const DriverRun second = sync.sync();
        ASSERT_EQ(second.exitCode, 0) << second.output.toStdString();
        const DriverRun third = sync.sync();
        ASSERT_EQ(third.exitCode, 0) << third.output.toStdString();
        sync.expectEverySubjectOnceOnEachSide(subjects);
        expectSeriesWithoutTheirRemovedDays(sync, cancelledDays, subjects.size());
    }
}

// Edits and deletions travel both ways; an Outlook event whose category names a Google calendar goes
// to that calendar, and that calendar's events come to Outlook under its name.
TEST(GoogleEventSync, EditsDeletionsAndCalendarsByCategoryTravelBothWays)
{
    EventSync sync(QStringLiteral("Asia/Kolkata"));
    sync.makeProfile({"primary", "team@group.calendar.google.com"});
    const qint64 dentist = sync.addOutlookEvent(outlookTimed("Dentist", localText(2027, 7, 15, 9), localText(2027, 7, 15, 10)));
    const qint64 holiday = sync.addOutlookEvent(outlookTimed("Gym", localText(2027, 7, 16, 9), localText(2027, 7, 16, 10)));
    QJsonObject review = outlookTimed("Review", localText(2027, 7, 17, 9), localText(2027, 7, 17, 10));
    review.insert("categories", QJsonArray{6});
    sync.addOutlookEvent(review);
    sync.putGoogleEvent(googleTimed("lunch0001", "Lunch", "2027-05-04T10:00:00Z", "2027-05-04T11:00:00Z"));
    sync.putGoogleEvent(googleTimed("trip00001", "Trip", "2027-05-05T10:00:00Z", "2027-05-05T11:00:00Z"));
    sync.putGoogleEvent(googleTimed("plan00001", "Plan", "2027-05-06T10:00:00Z", "2027-05-06T11:00:00Z"),
                        "team@group.calendar.google.com");
    ASSERT_EQ(sync.sync().exitCode, 0);
    sync.expectEverySubjectOnceOnEachSide({"Dentist", "Gym", "Lunch", "Trip"});
    sync.expectEverySubjectOnceOnEachSide({"Review", "Plan"}, "team@group.calendar.google.com");
    const std::optional<QJsonObject> plan = bySubject(sync.outlookEvents(), "Plan");
    ASSERT_TRUE(plan);
    EXPECT_EQ((*plan)["categories"].toArray(), QJsonArray{6});

    sync.outlook().control({{"op", "edit"}, {"kind", "event"}, {"id", dentist},
                            {"fields", QJsonObject{{"subject", "Dentist moved"}, {"start", localText(2027, 7, 15, 11)},
                                                   {"end", localText(2027, 7, 15, 12)}}}});
    sync.outlook().control({{"op", "delete"}, {"kind", "event"}, {"id", holiday}});
    QJsonObject lunch = googleTimed("lunch0001", "Lunch with Ann", "2027-05-04T12:00:00Z", "2027-05-04T13:00:00Z");
    sync.putGoogleEvent(lunch);
    sync.putGoogleEvent(QJsonObject{{"id", "trip00001"}, {"status", "cancelled"}});
    ASSERT_EQ(sync.sync().exitCode, 0);
    ASSERT_EQ(sync.sync().exitCode, 0);
    sync.expectEverySubjectOnceOnEachSide({"Dentist moved", "Lunch with Ann"});
    sync.expectEverySubjectOnceOnEachSide({"Review", "Plan"}, "team@group.calendar.google.com");
    EXPECT_FALSE(bySummary(sync.googleEvents(), "Gym"));
    EXPECT_FALSE(bySubject(sync.outlookEvents(), "Trip"));
    EXPECT_FALSE(bySubject(sync.outlookEvents(), "Lunch"));
    EXPECT_FALSE(bySummary(sync.googleEvents(), "Dentist"));
    const std::optional<QJsonObject> moved = bySummary(sync.googleEvents(), "Dentist moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(QDateTime::fromString((*moved)["start"].toObject()["dateTime"].toString(), Qt::ISODate).toUTC(),
              QDateTime::fromString(localText(2027, 7, 15, 11), Qt::ISODate).toUTC());
    const std::optional<QJsonObject> lunchInOutlook = bySubject(sync.outlookEvents(), "Lunch with Ann");
    ASSERT_TRUE(lunchInOutlook);
    EXPECT_EQ(QDateTime::fromString((*lunchInOutlook)["start"].toString(), Qt::ISODate).toUTC(),
              QDateTime(QDate(2027, 5, 4), QTime(12, 0), Qt::UTC));
}

// An Outlook event whose Google copy was deleted there, with Google's deletions not applied, is
// edited: the update is answered 410, and the run ends as not finished. The stale pair goes, and the
// next sync sends the event as new, once; a sync after that sends nothing.
TEST(GoogleEventSync, AnUpdateOfAnEventGoneFromGoogleSendsItAsNewOnce)
{
    EventSync sync(QStringLiteral("Europe/Berlin"));
    sync.makeProfile({}, [](HMProfile &profile) {
        profile.setSyncDeletionsName(QStringLiteral("Records deleted from Outlook will be deleted from Google"));
    });
    const qint64 standup = sync.addOutlookEvent(outlookTimed("Standup", localText(2027, 8, 2, 9), localText(2027, 8, 2, 10)));
    ASSERT_EQ(sync.sync().exitCode, 0);
    const QJsonObject first = sync.googleEvents();
    ASSERT_EQ(first.size(), 1);
    const QString goneId = first.begin().key();
    sync.putGoogleEvent(QJsonObject{{"id", goneId}, {"status", "cancelled"}});
    ASSERT_EQ(sync.sync().exitCode, 0);
    // Google's deletion is not applied here.
    ASSERT_TRUE(bySubject(sync.outlookEvents(), "Standup"));

    sync.outlook().control({{"op", "edit"}, {"kind", "event"}, {"id", standup}, {"fields", QJsonObject{{"subject", "Standup moved"}}}});
    sync.google().control("/peer/clear-requests");
    // Google did not take the update: the run ends as not finished and says so.
    const DriverRun refused = sync.sync();
    EXPECT_EQ(refused.exitCode, 1) << refused.output.toStdString();
    EXPECT_TRUE(refused.output.contains("sheet completed: Google did not take 1 event change; the rest was synced, "
                                        "and these are sent again at the next sync.\n"))
        << refused.output.toStdString();
    EXPECT_EQ(sync.googleWrites(), QStringList{"PUT /calendar/v3/calendars/primary/events/" + goneId});

    sync.google().control("/peer/clear-requests");
    const DriverRun resent = sync.sync();
    EXPECT_EQ(resent.exitCode, 0) << resent.output.toStdString();
    EXPECT_EQ(sync.googleWrites(), QStringList{"POST /calendar/v3/calendars/primary/events"});
    sync.expectEverySubjectOnceOnEachSide({"Standup moved"});
    const QJsonObject resentEvents = sync.googleEvents();
    ASSERT_EQ(resentEvents.size(), 1);
    EXPECT_NE(resentEvents.begin().key(), goneId);

    sync.google().control("/peer/clear-requests");
    ASSERT_EQ(sync.sync().exitCode, 0);
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
    sync.expectEverySubjectOnceOnEachSide({"Standup moved"});
    EXPECT_EQ(outlookSubjects(sync).size(), 1);
}

namespace {

// Every event Google holds in the primary calendar, cancelled ones too, by id.
QJsonObject allGoogleEvents(EventSync &sync)
{
    return QJsonDocument::fromJson(sync.google().control("/peer/dump"))
        .object()["accounts"]
        .toObject()[kEventEmail]
        .toObject()["events"]
        .toObject()["primary"]
        .toObject();
}

} // namespace

// Occurrences changed after a first sync, through the driver. Outlook removes one occurrence of a synced
// series and moves another: Google cancels the one and holds the other once, at its new time. Google moves
// an occurrence of its series: it becomes an event of its own in Outlook and leaves its series; cancelled on
// Google after that, the event made for it is deleted again and the series keeps its day removed once.
// Syncs with nothing new write nothing on either side.
TEST(GoogleEventSync, OccurrencesChangedInLaterSyncsReachTheOtherSideOnce)
{
    EventSync sync(QStringLiteral("Europe/Berlin"));
    sync.makeProfile();
    QJsonObject yoga = outlookTimed("Yoga", localText(2027, 3, 4, 19), localText(2027, 3, 4, 20));
    yoga.insert("rrule", "FREQ=WEEKLY;COUNT=6;BYDAY=TH;INTERVAL=1");
    const qint64 yogaId = sync.addOutlookEvent(yoga);
    QJsonObject board = googleTimed("board0001", "Board", "2027-04-06T09:00:00Z", "2027-04-06T10:00:00Z");
    board.insert("recurrence", QJsonArray{"RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=6"});
    sync.putGoogleEvent(board);
    const DriverRun first = sync.sync();
    ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();
    sync.expectEverySubjectOnceOnEachSide({"Yoga", "Board"});
    const std::optional<QJsonObject> yogaOnGoogle = bySummary(sync.googleEvents(), "Yoga");
    ASSERT_TRUE(yogaOnGoogle);
    const QString yogaOnGoogleId = (*yogaOnGoogle)["id"].toString();

    // Outlook removes Yoga's third occurrence and moves its fourth; Google moves Board's third.
    sync.outlook().control({{"op", "edit"},
                            {"kind", "event"},
                            {"id", yogaId},
                            {"fields", QJsonObject{{"exdates", QJsonArray{localText(2027, 3, 18, 19)}}}}});
    QJsonObject movedYoga = outlookTimed("Yoga", localText(2027, 3, 26, 18), localText(2027, 3, 26, 19));
    movedYoga.insert("master", yogaId);
    movedYoga.insert("recurrenceId", localText(2027, 3, 25, 19));
    sync.addOutlookEvent(movedYoga);
    QJsonObject movedBoard =
        googleTimed("board0001_20270420T090000Z", "Board", "2027-04-20T14:00:00Z", "2027-04-20T15:00:00Z");
    movedBoard.insert("recurringEventId", "board0001");
    movedBoard.insert("originalStartTime", QJsonObject{{"dateTime", "2027-04-20T09:00:00Z"}});
    sync.putGoogleEvent(movedBoard);
    const DriverRun second = sync.sync();
    ASSERT_EQ(second.exitCode, 0) << second.output.toStdString();
    EXPECT_FALSE(second.output.contains(QLatin1String("Not every event change was taken")))
        << second.output.toStdString();
    // On Google: the removed occurrence cancelled, the moved one once at its new time.
    const QJsonObject google = allGoogleEvents(sync);
    QStringList cancelledDays;
    qsizetype moved = 0;
    for (auto it = google.begin(); it != google.end(); ++it) {
        const QJsonObject event = it.value().toObject();
        if (event["recurringEventId"].toString() != yogaOnGoogleId)
            continue;
        const QDateTime original =
            QDateTime::fromString(event["originalStartTime"].toObject()["dateTime"].toString(), Qt::ISODate);
        if (event["status"].toString() == QLatin1String("cancelled")) {
            cancelledDays << original.toUTC().toString("yyyy-MM-dd");
            continue;
        }
        ++moved;
        EXPECT_EQ(original.toUTC(), QDateTime::fromString(localText(2027, 3, 25, 19), Qt::ISODate).toUTC());
        EXPECT_EQ(QDateTime::fromString(event["start"].toObject()["dateTime"].toString(), Qt::ISODate).toUTC(),
                  QDateTime::fromString(localText(2027, 3, 26, 18), Qt::ISODate).toUTC());
    }
    EXPECT_EQ(cancelledDays, QStringList{"2027-03-18"});
    EXPECT_EQ(moved, 1);
    if (HasFailure())
        std::printf("%s\n", QJsonDocument(google).toJson().constData());
    // In Outlook: Board's moved occurrence an event of its own, its day removed from the series.
    const auto boardEvents = [&sync] {
        QList<QJsonObject> found;
        for (const QJsonValue &event : sync.outlookEvents()) {
            if (event.toObject()["subject"] == "Board" && !event.toObject().contains("master"))
                found << event.toObject();
        }
        return found;
    };
    QList<QJsonObject> inOutlook = boardEvents();
    ASSERT_EQ(inOutlook.size(), 2);
    const bool firstIsOwn = inOutlook[0]["rrule"].toString().isEmpty();
    EXPECT_EQ(removedDays(inOutlook[firstIsOwn ? 1 : 0]), QStringList{"2027-04-20"});
    EXPECT_EQ(QDateTime::fromString(inOutlook[firstIsOwn ? 0 : 1]["start"].toString(), Qt::ISODate).toUTC(),
              QDateTime(QDate(2027, 4, 20), QTime(14, 0), Qt::UTC));

    // Google cancels the moved occurrence: the event made for it goes, the series keeps the day removed.
    sync.putGoogleEvent(QJsonObject{{"id", "board0001_20270420T090000Z"},
                                    {"status", "cancelled"},
                                    {"recurringEventId", "board0001"},
                                    {"originalStartTime", QJsonObject{{"dateTime", "2027-04-20T09:00:00Z"}}}});
    sync.google().control("/peer/clear-requests");
    const DriverRun third = sync.sync();
    ASSERT_EQ(third.exitCode, 0) << third.output.toStdString();
    inOutlook = boardEvents();
    ASSERT_EQ(inOutlook.size(), 1);
    EXPECT_FALSE(inOutlook[0]["rrule"].toString().isEmpty());
    EXPECT_EQ(removedDays(inOutlook[0]), QStringList{"2027-04-20"});
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();

    // Nothing new: nothing written on either side.
    const QJsonArray outlookBefore = sync.outlookEvents();
    sync.google().control("/peer/clear-requests");
    ASSERT_EQ(sync.sync().exitCode, 0);
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
    EXPECT_EQ(sync.outlookEvents(), outlookBefore);
    sync.expectEverySubjectOnceOnEachSide({"Yoga", "Board"});
}

namespace {

// An Outlook series new to Google, its third occurrence removed and its fourth moved a day on to 18:00,
// beside a single event. Answers the series' Outlook id.
qint64 addNewSeriesWithChangedOccurrences(EventSync &sync)
{
    sync.addOutlookEvent(outlookTimed("Dentist", localText(2027, 3, 10, 9), localText(2027, 3, 10, 10)));
    QJsonObject yoga = outlookTimed("Yoga", localText(2027, 3, 4, 19), localText(2027, 3, 4, 20));
    yoga.insert("rrule", "FREQ=WEEKLY;COUNT=6;BYDAY=TH;INTERVAL=1");
    yoga.insert("exdates", QJsonArray{localText(2027, 3, 18, 19)});
    const qint64 id = sync.addOutlookEvent(yoga);
    QJsonObject moved = outlookTimed("Yoga", localText(2027, 3, 26, 18), localText(2027, 3, 26, 19));
    moved.insert("master", id);
    moved.insert("recurrenceId", localText(2027, 3, 25, 19));
    sync.addOutlookEvent(moved);
    return id;
}

// The series and its changed occurrences each once on each side: on Google the series, one cancelled
// occurrence on the removed day and one occurrence alive at its new time; in Outlook the series with
// the removed day listed once, and the moved occurrence once.
void expectNewSeriesOnceOnEachSide(EventSync &sync)
{
    sync.expectEverySubjectOnceOnEachSide({"Dentist", "Yoga"});
    const std::optional<QJsonObject> series = bySummary(sync.googleEvents(), "Yoga");
    ASSERT_TRUE(series);
    const QString seriesId = (*series)["id"].toString();
    const QJsonObject google = allGoogleEvents(sync);
    QStringList cancelled;
    QStringList alive;
    for (auto it = google.begin(); it != google.end(); ++it) {
        const QJsonObject event = it.value().toObject();
        EXPECT_TRUE(!it.key().contains(u'_') || it.key().startsWith(seriesId + u'_')) << it.key().toStdString();
        if (event["recurringEventId"].toString() != seriesId)
            continue;
        const QDateTime original =
            QDateTime::fromString(event["originalStartTime"].toObject()["dateTime"].toString(), Qt::ISODate).toUTC();
        (event["status"].toString() == QLatin1String("cancelled") ? cancelled : alive)
            << original.toString(Qt::ISODate) + u' ' +
                   QDateTime::fromString(event["start"].toObject()["dateTime"].toString(), Qt::ISODate).toUTC().toString(Qt::ISODate);
    }
    const auto utc = [](int day, int hour) {
        return QDateTime::fromString(localText(2027, 3, day, hour), Qt::ISODate).toUTC().toString(Qt::ISODate);
    };
    EXPECT_EQ(cancelled.size(), 1) << cancelled.join(u'\n').toStdString();
    EXPECT_TRUE(cancelled.value(0).startsWith(utc(18, 19))) << cancelled.join(u'\n').toStdString();
    EXPECT_EQ(alive, QStringList{utc(25, 19) + u' ' + utc(26, 18)});
    qsizetype movedInOutlook = 0;
    for (const QJsonValue &event : sync.outlookEvents()) {
        const QJsonObject fields = event.toObject();
        if (fields["subject"] == "Yoga" && !fields.contains("master")) {
            EXPECT_EQ(removedDays(fields), QStringList{utc(18, 19).left(10)})
                << removedDays(fields).join(u' ').toStdString();
        }
        movedInOutlook += fields["subject"] == "Yoga" && fields.contains("master");
    }
    EXPECT_EQ(movedInOutlook, 1);
    if (::testing::Test::HasFailure())
        std::printf("%s\n%s\n", QJsonDocument(sync.outlookEvents()).toJson().constData(), QJsonDocument(google).toJson().constData());
}

} // namespace

// A first sync of an Outlook series with a removed and a moved occurrence: the series goes with its
// own id, and its occurrences under that id once Google holds it. The run ends cleanly; a second
// sync sends nothing.
TEST_P(GoogleEventSync, ANewSeriesWithChangedOccurrencesReachesGoogleWholeInItsFirstSync)
{
    EventSync sync(QString::fromLatin1(GetParam()));
    sync.makeProfile();
    addNewSeriesWithChangedOccurrences(sync);
    const DriverRun first = sync.sync();
    ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();
    EXPECT_FALSE(first.output.contains(QLatin1String("did not take"))) << first.output.toStdString();
    expectNewSeriesOnceOnEachSide(sync);

    sync.google().control("/peer/clear-requests");
    const DriverRun second = sync.sync();
    ASSERT_EQ(second.exitCode, 0) << second.output.toStdString();
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
    expectNewSeriesOnceOnEachSide(sync);
}

// That first sync stopped at its new step: killed once the series' pair is kept and before its
// occurrences go, killed while Google writes an occurrence, or an occurrence's write cut before or
// after Google did it, or refused. Two syncs later everything is once on each side, and a sync after
// that sends nothing.
TEST(GoogleEventSync, ANewSeriesStoppedBeforeItsOccurrencesSettlesOnceOnEachSide)
{
    const QString occurrencePath = QStringLiteral("/calendar/v3/calendars/primary/events/*");
    for (const char *trial : {"killed-after-series", "killed-during-occurrence", "cut-before", "cut-after", "500"}) {
        SCOPED_TRACE(trial);
        EventSync sync(QStringLiteral("America/Los_Angeles"));
        sync.makeProfile();
        addNewSeriesWithChangedOccurrences(sync);
        testsupport::waitIntoTheNextSecond();
        if (QLatin1String(trial) == QLatin1String("killed-after-series")) {
            // The series is the first insert: its pair is the first one confirmed.
            EXPECT_EQ(sync.run({}, {{"HM_SYNC_KILL_AT", "outlook-events-confirmed:1"}}).exitCode, -9);
            EXPECT_TRUE(sync.googleWrites().filter(QStringLiteral("PUT ")).isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
        } else if (QLatin1String(trial) == QLatin1String("killed-during-occurrence")) {
            sync.google().control("/peer/switch", {{"kind", "slow"}, {"path", occurrencePath}, {"method", "PUT"}, {"slowMs", 3000}});
            QProcess driver;
            sync.start(driver);
            for (int wait = 0; wait < 600 && sync.googleWrites().filter(QStringLiteral("PUT ")).isEmpty(); ++wait)
                QThread::msleep(100);
            driver.kill();
            ASSERT_TRUE(driver.waitForFinished(120000));
            ASSERT_FALSE(sync.googleWrites().filter(QStringLiteral("PUT ")).isEmpty());
            QThread::msleep(3500);
        } else {
            sync.google().control("/peer/switch", {{"kind", trial}, {"path", occurrencePath}, {"method", "PUT"}, {"times", 1}});
            const DriverRun first = sync.run();
            EXPECT_EQ(first.exitCode, 1) << first.output.toStdString();
            EXPECT_TRUE(first.output.contains(QLatin1String("Google did not take 1 event change"))) << first.output.toStdString();
        }
        sync.google().control("/peer/clear-switches");
        ASSERT_TRUE(endedCleanly(sync.sync()));
        ASSERT_TRUE(endedCleanly(sync.sync()));
        expectNewSeriesOnceOnEachSide(sync);
        sync.google().control("/peer/clear-requests");
        ASSERT_TRUE(endedCleanly(sync.sync()));
        EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
    }
}

namespace {

// A weekly Google series of six Tuesdays from 6 April 2027 at 09:00 UTC, its third occurrence moved to
// 14:00.
void putBoardWithMovedOccurrence(EventSync &sync)
{
    QJsonObject board = googleTimed("board0001", "Board", "2027-04-06T09:00:00Z", "2027-04-06T10:00:00Z");
    board.insert("recurrence", QJsonArray{"RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=6"});
    sync.putGoogleEvent(board);
    QJsonObject moved = googleTimed("board0001_20270420T090000Z", "Board", "2027-04-20T14:00:00Z", "2027-04-20T15:00:00Z");
    moved.insert("recurringEventId", "board0001");
    moved.insert("originalStartTime", QJsonObject{{"dateTime", "2027-04-20T09:00:00Z"}});
    sync.putGoogleEvent(moved);
}

} // namespace

// An occurrence moved on Google is an event of its own in Outlook, its day out of the series there.
// Outlook edits of the series and of that event reach Google as edits of the series and of the
// occurrence: the occurrence is neither cancelled by the series' removed day nor doubled as an event
// of its own, and a sync after that sends nothing.
TEST(GoogleEventSync, AnOccurrenceMovedOnGoogleRoundTripsThroughOutlookEditsOnce)
{
    EventSync sync(QStringLiteral("Europe/Berlin"));
    sync.makeProfile();
    putBoardWithMovedOccurrence(sync);
    ASSERT_TRUE(endedCleanly(sync.sync()));
    qint64 seriesId = 0;
    qint64 ownId = 0;
    for (const QJsonValue &event : sync.outlookEvents()) {
        if (event.toObject()["subject"] == "Board")
            (event.toObject()["rrule"].toString().isEmpty() ? ownId : seriesId) = event.toObject()["id"].toInteger();
    }
    ASSERT_TRUE(seriesId != 0 && ownId != 0) << QJsonDocument(sync.outlookEvents()).toJson().constData();

    sync.outlook().control({{"op", "edit"}, {"kind", "event"}, {"id", seriesId}, {"fields", QJsonObject{{"note", "Bring the slides"}}}});
    sync.outlook().control({{"op", "edit"}, {"kind", "event"}, {"id", ownId}, {"fields", QJsonObject{{"subject", "Board moved"}}}});
    sync.google().control("/peer/clear-requests");
    const DriverRun edited = sync.sync();
    ASSERT_TRUE(endedCleanly(edited));
    EXPECT_FALSE(edited.output.contains(QLatin1String("did not take"))) << edited.output.toStdString();
    const QJsonObject google = allGoogleEvents(sync);
    EXPECT_EQ(QStringList(google.keys()), (QStringList{"board0001", "board0001_20270420T090000Z"}));
    EXPECT_EQ(google["board0001"].toObject()["description"].toString(), "Bring the slides");
    const QJsonObject occurrence = google["board0001_20270420T090000Z"].toObject();
    EXPECT_EQ(occurrence["status"].toString(), "confirmed");
    EXPECT_EQ(occurrence["summary"].toString(), "Board moved");
    EXPECT_EQ(QDateTime::fromString(occurrence["start"].toObject()["dateTime"].toString(), Qt::ISODate).toUTC(),
              QDateTime(QDate(2027, 4, 20), QTime(14, 0), Qt::UTC));
    if (HasFailure())
        std::printf("%s\n%s\n", QJsonDocument(google).toJson().constData(), qPrintable(sync.googleWrites().join(u'\n')));

    sync.google().control("/peer/clear-requests");
    ASSERT_TRUE(endedCleanly(sync.sync()));
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
    QStringList subjects;
    for (const QJsonValue &event : sync.outlookEvents())
        subjects << event.toObject()["subject"].toString();
    subjects.sort();
    EXPECT_EQ(subjects, (QStringList{"Board", "Board moved"}));
}

// A series of the "Team" calendar: an occurrence removed in Outlook is cancelled in that calendar, where
// Google holds the series (not in the default one, which would refuse it at every sync), and the
// occurrence moved on Google stays. A sync after that writes nothing.
TEST(GoogleEventSync, AnOccurrenceRemovedInOutlookIsCancelledInItsSeriesCalendar)
{
    EventSync sync(QStringLiteral("Europe/Berlin"));
    sync.makeProfile({"primary", "team@group.calendar.google.com"});
    const QString team = QStringLiteral("team@group.calendar.google.com");
    QJsonObject board = googleTimed("board0001", "Board", "2027-04-06T09:00:00Z", "2027-04-06T10:00:00Z");
    board.insert("recurrence", QJsonArray{"RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=6"});
    sync.putGoogleEvent(board, team);
    QJsonObject moved =
        googleTimed("board0001_20270420T090000Z", "Board", "2027-04-20T14:00:00Z", "2027-04-20T15:00:00Z");
    moved.insert("recurringEventId", "board0001");
    moved.insert("originalStartTime", QJsonObject{{"dateTime", "2027-04-20T09:00:00Z"}});
    sync.putGoogleEvent(moved, team);
    ASSERT_TRUE(endedCleanly(sync.sync()));
    qint64 seriesId = 0;
    for (const QJsonValue &event : sync.outlookEvents()) {
        if (!event.toObject()["rrule"].toString().isEmpty())
            seriesId = event.toObject()["id"].toInteger();
    }
    ASSERT_NE(seriesId, 0) << QJsonDocument(sync.outlookEvents()).toJson().constData();

    sync.outlook().control(
        {{"op", "edit"},
         {"kind", "event"},
         {"id", seriesId},
         {"fields", QJsonObject{{"exdates", QJsonArray{localText(2027, 4, 20, 11), localText(2027, 4, 27, 11)}}}}});
    sync.google().control("/peer/clear-requests");
    const DriverRun edited = sync.sync();
    ASSERT_TRUE(endedCleanly(edited));
    EXPECT_FALSE(edited.output.contains(QLatin1String("Not every event change was taken")))
        << edited.output.toStdString();
    EXPECT_EQ(sync.googleWrites().join(u' '),
              "PUT /calendar/v3/calendars/team@group.calendar.google.com/events/board0001 "
              "PUT /calendar/v3/calendars/team@group.calendar.google.com/events/"
              "board0001_20270427T090000Z");
    const QJsonObject events = QJsonDocument::fromJson(sync.google().control("/peer/dump"))
                                   .object()["accounts"]
                                   .toObject()[kEventEmail]
                                   .toObject()["events"]
                                   .toObject()[team]
                                   .toObject();
    EXPECT_EQ(events["board0001_20270427T090000Z"].toObject()["status"].toString(), "cancelled");
    EXPECT_EQ(events["board0001_20270420T090000Z"].toObject()["status"].toString(), "confirmed");
    EXPECT_FALSE(allGoogleEvents(sync).contains("board0001_20270427T090000Z"));

    sync.google().control("/peer/clear-requests");
    ASSERT_TRUE(endedCleanly(sync.sync()));
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
}

// A first sync bringing a Google series with a cancelled and a moved occurrence, killed after each pair
// the apply keeps: the removed occurrence's Outlook event is deleted only after the last removal is
// made (with one map write), and the moved one's pair is kept aside like the others: the next run's sort
// of Google's records counts it before taking the occurrence for a new one. Two syncs later the series,
// the moved occurrence and a single event are each once in Outlook, the series without the two days,
// Google holds only what it held, and a sync after that writes nothing on either side. A trial past the
// first sync's last pair kills nothing.
TEST(GoogleEventSync, AFirstSyncKilledAfterEachOccurrencePairLeavesEveryOccurrenceOnce)
{
    for (int pair = 1; pair <= 7; ++pair) {
        SCOPED_TRACE(pair);
        EventSync sync(QStringLiteral("Europe/Berlin"));
        sync.makeProfile();
        putBoardWithMovedOccurrence(sync);
        sync.putGoogleEvent(QJsonObject{{"id", "board0001_20270413T090000Z"}, {"status", "cancelled"},
                                        {"recurringEventId", "board0001"},
                                        {"originalStartTime", QJsonObject{{"dateTime", "2027-04-13T09:00:00Z"}}}});
        sync.putGoogleEvent(googleTimed("lunch0001", "Lunch", "2027-04-07T10:00:00Z", "2027-04-07T11:00:00Z"));
        const QJsonObject before = allGoogleEvents(sync);
        testsupport::waitIntoTheNextSecond();
        const DriverRun killed = sync.run({}, {{"HM_SYNC_KILL_AT", QStringLiteral("outlook-events-paired:%1").arg(pair)}});
        EXPECT_TRUE(killed.exitCode == -9 || endedCleanly(killed)) << killed.output.toStdString();
        ASSERT_TRUE(endedCleanly(sync.sync()));
        ASSERT_TRUE(endedCleanly(sync.sync()));
        QStringList subjects;
        for (const QJsonValue &event : sync.outlookEvents()) {
            const QJsonObject outlookEvent = event.toObject();
            subjects << outlookEvent["subject"].toString() + (outlookEvent["rrule"].toString().isEmpty() ? "" : " series");
            if (!outlookEvent["rrule"].toString().isEmpty()) {
                EXPECT_EQ(removedDays(outlookEvent), (QStringList{"2027-04-13", "2027-04-20"}));
            }
        }
        subjects.sort();
        EXPECT_EQ(subjects, (QStringList{"Board", "Board series", "Lunch"}));
        const QJsonObject after = allGoogleEvents(sync);
        EXPECT_EQ(after.keys(), before.keys());
        EXPECT_EQ(after["board0001_20270413T090000Z"].toObject()["status"].toString(), "cancelled");
        sync.google().control("/peer/clear-requests");
        ASSERT_TRUE(endedCleanly(sync.sync()));
        EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
    }
}

// A first sync bringing a Google series with cancelled occurrences: the series comes into Outlook
// without their days, and each cancelled occurrence is done then, not imported into Outlook only to be
// deleted again. The same series with only its moved occurrence costs Outlook one script less at most
// (the series' text read once for every cancelled one); the days stay removed, nothing goes to
// Google, and a second sync changes nothing.
TEST(GoogleEventSync, AFirstSyncDoesNotImportOccurrencesItsSeriesListsAsRemoved)
{
    const auto firstSyncScripts = [](bool withCancelled) {
        EventSync sync(QStringLiteral("Europe/Berlin"));
        sync.makeProfile();
        putBoardWithMovedOccurrence(sync);
        for (const QString day : {"2027-04-13", "2027-04-27", "2027-05-04"}) {
            if (withCancelled)
                sync.putGoogleEvent(QJsonObject{{"id", "board0001_" + QString(day).remove(u'-') + "T090000Z"},
                                                {"status", "cancelled"}, {"recurringEventId", "board0001"},
                                                {"originalStartTime", QJsonObject{{"dateTime", day + "T09:00:00Z"}}}});
        }
        const QJsonObject before = allGoogleEvents(sync);
        EXPECT_TRUE(endedCleanly(sync.sync()));
        const qint64 scripts = sync.outlook().control({{"op", "dump"}}).value("scripts").toInteger();
        QStringList subjects;
        for (const QJsonValue &event : sync.outlookEvents()) {
            const QJsonObject outlookEvent = event.toObject();
            const bool series = !outlookEvent["rrule"].toString().isEmpty();
            subjects << outlookEvent["subject"].toString() + (series ? " series" : "");
            if (series && withCancelled) {
                EXPECT_EQ(removedDays(outlookEvent), (QStringList{"2027-04-13", "2027-04-20", "2027-04-27", "2027-05-04"}));
            }
        }
        subjects.sort();
        EXPECT_EQ(subjects, (QStringList{"Board", "Board series"}));
        EXPECT_EQ(allGoogleEvents(sync), before);
        sync.google().control("/peer/clear-requests");
        const QJsonArray outlookBefore = sync.outlookEvents();
        EXPECT_TRUE(endedCleanly(sync.sync()));
        EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
        EXPECT_EQ(sync.outlookEvents(), outlookBefore);
        return scripts;
    };
    const qint64 movedOnly = firstSyncScripts(false);
    const qint64 withCancelled = firstSyncScripts(true);
    EXPECT_LE(withCancelled, movedOnly + 1) << movedOnly;
}

// A sync reading nothing later than the list date it keeps leaves that date and its file as they are
// (they were rewritten at every sync); an event Google changes after that is still read, once, and
// moves the date.
TEST(GoogleEventSync, ASyncWithNothingNewOnGoogleKeepsItsListDateAndTheNextChangeStillComes)
{
    EventSync sync(QStringLiteral("Europe/Berlin"));
    sync.makeProfile();
    sync.putGoogleEvent(googleTimed("lunch0001", "Lunch", "2027-04-07T10:00:00Z", "2027-04-07T11:00:00Z"));
    ASSERT_TRUE(endedCleanly(sync.sync()));
    const auto listDateFile = [&sync] {
        QDirIterator files(sync.home(), {QStringLiteral("*.google-list-date")}, QDir::Files, QDirIterator::Subdirectories);
        return files.hasNext() ? QFileInfo(files.next()) : QFileInfo();
    };
    const QFileInfo first = listDateFile();
    ASSERT_TRUE(first.exists());
    QFile file(first.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray date = file.readAll();
    file.close();
    const QDateTime written = first.lastModified();
    testsupport::waitIntoTheNextSecond();
    sync.google().control("/peer/clear-requests");
    ASSERT_TRUE(endedCleanly(sync.sync()));
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
    EXPECT_EQ(listDateFile().lastModified(), written);

    sync.putGoogleEvent(googleTimed("trip00001", "Trip", "2027-04-08T10:00:00Z", "2027-04-08T11:00:00Z"));
    ASSERT_TRUE(endedCleanly(sync.sync()));
    ASSERT_TRUE(endedCleanly(sync.sync()));
    sync.expectEverySubjectOnceOnEachSide({"Lunch", "Trip"});
    EXPECT_EQ(sync.outlookEvents().size(), 2);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_GT(file.readAll(), date);
}

// A Google series kept in a zone other than the local one, whose daylight-saving change comes on
// another day: Outlook holds it in that zone, so every occurrence is at the same moment on both
// sides, before, between and after the two changes. A second sync sends nothing.
namespace {

class GoogleEventSeriesZone : public ::testing::TestWithParam<const char *>
{
};

} // namespace

TEST_P(GoogleEventSeriesZone, ASeriesInAnotherZoneRecursAtTheSameMomentsAcrossDaylightSaving)
{
    EventSync sync(QString::fromLatin1(GetParam()));
    sync.makeProfile();
    const QByteArray seriesZone = GetParam() == std::string("Europe/Berlin") ? "America/New_York" : "Europe/London";
    const QTimeZone google(seriesZone);
    const QDateTime first(QDate(2027, 3, 2), QTime(9, 0), google);
    QJsonObject call{{"id", "call00001"},
                     {"summary", "Call"},
                     {"start", QJsonObject{{"dateTime", first.toString(Qt::ISODate)}, {"timeZone", QString::fromLatin1(seriesZone)}}},
                     {"end", QJsonObject{{"dateTime", first.addSecs(3600).toString(Qt::ISODate)}, {"timeZone", QString::fromLatin1(seriesZone)}}},
                     {"recurrence", QJsonArray{"RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=6"}}};
    sync.putGoogleEvent(call);
    ASSERT_TRUE(endedCleanly(sync.sync()));
    const std::optional<QJsonObject> series = bySubject(sync.outlookEvents(), "Call");
    ASSERT_TRUE(series);
    const QTimeZone outlookZone((*series)["zone"].toString().toUtf8());
    ASSERT_TRUE(outlookZone.isValid()) << (*series)["zone"].toString().toStdString();
    const QDateTime wall = QDateTime::fromString((*series)["start"].toString(), Qt::ISODate).toTimeZone(outlookZone);
    for (int week = 0; week < 6; ++week) {
        const QDateTime inOutlook(wall.date().addDays(7 * week), wall.time(), outlookZone);
        const QDateTime onGoogle(first.date().addDays(7 * week), first.time(), google);
        EXPECT_EQ(inOutlook.toUTC(), onGoogle.toUTC()) << "week " << week;
    }
    sync.google().control("/peer/clear-requests");
    ASSERT_TRUE(endedCleanly(sync.sync()));
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
    sync.expectEverySubjectOnceOnEachSide({"Call"});
}

INSTANTIATE_TEST_SUITE_P(DaylightSaving, GoogleEventSeriesZone, ::testing::Values("America/Los_Angeles", "Europe/Berlin"), zoneName);

// A series Outlook holds with a removed occurrence from the start: the series goes to Google under its
// id in Google's form (its UUID without dashes) and the cancelled occurrence under that id too, in the
// same first sync; before, the occurrence named the series by Outlook's UUID, was answered 404, and the
// run ended "not finished" at every sync.
TEST(GoogleEventSync, AnOccurrenceRemovedBeforeTheFirstSyncIsCancelledInItsSeriesOnGoogle)
{
    EventSync sync(QStringLiteral("Asia/Kolkata"));
    sync.makeProfile();
    QJsonObject yoga = outlookTimed("Yoga", localText(2027, 3, 4, 19), localText(2027, 3, 4, 20));
    yoga.insert("rrule", "FREQ=WEEKLY;COUNT=6;BYDAY=TH;INTERVAL=1");
    yoga.insert("exdates", QJsonArray{localText(2027, 3, 18, 19)});
    sync.addOutlookEvent(yoga);
    const DriverRun first = sync.sync();
    ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();
    sync.expectEverySubjectOnceOnEachSide({"Yoga"});
    const std::optional<QJsonObject> yogaOnGoogle = bySummary(sync.googleEvents(), "Yoga");
    ASSERT_TRUE(yogaOnGoogle);
    const QString seriesId = (*yogaOnGoogle)["id"].toString();
    const QJsonObject google = allGoogleEvents(sync);
    QStringList cancelled;
    for (auto it = google.begin(); it != google.end(); ++it) {
        if (it.value().toObject()["status"].toString() == QLatin1String("cancelled"))
            cancelled << it.key();
    }
    EXPECT_EQ(cancelled, QStringList{seriesId + "_20270318T133000Z"}) << QJsonDocument(google).toJson().constData();

    sync.google().control("/peer/clear-requests");
    const DriverRun second = sync.sync();
    ASSERT_EQ(second.exitCode, 0) << second.output.toStdString();
    EXPECT_EQ(sync.googleWrites(), QStringList()) << second.output.toStdString();
}

// Google's events were all last changed a month ago, so every sync lists them all again (a list date
// older than 14 days is not sent). A cancelled occurrence read before is no change: the later syncs
// import nothing into Outlook for it (an import takes a new Outlook id), and its day stays removed.
TEST(GoogleEventSync, AFullListingAgainLeavesACancelledOccurrenceReadBeforeAlone)
{
    EventSync sync(QStringLiteral("Europe/Berlin"));
    sync.makeProfile();
    const QDateTime monthAgo = QDateTime::currentDateTimeUtc().addDays(-30);
    sync.google().control("/peer/clock", {{"now", monthAgo.toString(Qt::ISODateWithMs)}});
    QJsonObject board = googleTimed("board0001", "Board", "2027-03-09T09:00:00Z", "2027-03-09T10:00:00Z");
    board.insert("recurrence", QJsonArray{"RRULE:FREQ=MONTHLY;BYDAY=2TU;COUNT=6"});
    sync.putGoogleEvent(board);
    sync.putGoogleEvent(QJsonObject{{"id", "board0001_20270413T090000Z"}, {"status", "cancelled"},
                                    {"recurringEventId", "board0001"},
                                    {"originalStartTime", QJsonObject{{"dateTime", "2027-04-13T09:00:00Z"}}}});
    ASSERT_EQ(sync.sync().exitCode, 0);
    sync.expectEverySubjectOnceOnEachSide({"Board"});

    const qint64 before = sync.addOutlookEvent(outlookTimed("Probe", localText(2027, 6, 1, 9), localText(2027, 6, 1, 10)));
    for (int round = 0; round < 2; ++round) {
        const DriverRun again = sync.sync();
        ASSERT_EQ(again.exitCode, 0) << again.output.toStdString();
    }
    const qint64 after = sync.addOutlookEvent(outlookTimed("Probe 2", localText(2027, 6, 2, 9), localText(2027, 6, 2, 10)));
    EXPECT_EQ(after, before + 1);
    const std::optional<QJsonObject> series = bySubject(sync.outlookEvents(), "Board");
    ASSERT_TRUE(series);
    QStringList removedDays;
    for (const QJsonValue &day : (*series)["exdates"].toArray())
        removedDays << QDateTime::fromString(day.toString(), Qt::ISODate).toUTC().toString("yyyy-MM-dd");
    EXPECT_EQ(removedDays, QStringList{"2027-04-13"});
    sync.expectEverySubjectOnceOnEachSide({"Board", "Probe"});
}

// A new series whose insert Google stored but whose answer was lost (the connection cut after it), then
// edited in Outlook: the next sync sends it again with the same id, Google answers 409, and the edit goes
// to Google's copy as an update. A sync after that sends nothing.
TEST(GoogleEventSync, AnOutlookEditOfANewSeriesWhoseAnswerWasLostReachesGoogle)
{
    EventSync sync(QStringLiteral("Europe/Berlin"));
    sync.makeProfile();
    const qint64 series = addNewSeriesWithChangedOccurrences(sync);
    sync.google().control(
        "/peer/switch", {{"kind", "cut-after"}, {"path", "/calendar/v3/calendars/primary/events"}, {"method", "POST"}});
    EXPECT_EQ(sync.sync().exitCode, 1);
    sync.google().control("/peer/clear-switches");
    sync.outlook().control(
        {{"op", "edit"}, {"kind", "event"}, {"id", series}, {"fields", QJsonObject{{"subject", "Yoga class"}}}});
    ASSERT_TRUE(endedCleanly(sync.sync()));
    sync.expectEverySubjectOnceOnEachSide({"Dentist", "Yoga class"});
    QStringList onGoogle;
    const QJsonObject google = sync.googleEvents();
    for (auto it = google.begin(); it != google.end(); ++it) {
        if (!it.value().toObject().contains("recurringEventId"))
            onGoogle << it.value().toObject()["summary"].toString();
    }
    onGoogle.sort();
    EXPECT_EQ(onGoogle.join(u'|'), "Dentist|Yoga class");
    sync.google().control("/peer/clear-requests");
    ASSERT_TRUE(endedCleanly(sync.sync()));
    EXPECT_TRUE(sync.googleWrites().isEmpty()) << sync.googleWrites().join(u'\n').toStdString();
}
