/*
 * Runs the simulated Outlook peer and the Google peer as separate processes under one temporary
 * folder and drives the Google-direct sync driver between them. The constructor sets the process
 * time zone, seeds Outlook's folders and one category, writes the driver's tokens and adds a
 * second Google list; the destructor restores the zone and keeps the folder only when the test
 * failed. makeProfile must come before sync, since its first driver run creates the stored profile
 * that it then edits. The helpers find each side's tasks by title and list the task requests
 * Google received since the peer's last clear.
 */
#pragma once

// Both peers as programs and the Google-direct driver between them, for the task syncs and the whole
// road of all three conduits.
#include "GooglePeerProcess.h"
#include "OutlookPeerProcess.h"

#include "foundation/GlobalVariables.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>

// The id given to the "Work" list when the constructor registers it with the Google peer.
inline const QString kWorkList = QStringLiteral("TLwork0001");
inline const QString kTasksPath = QStringLiteral("/tasks/v1/lists/");

// Folder 3 is the task folder that addOutlookTask files every task under; the tests give a task
// category 5, named "Work", when they expect it in Google's "Work" list.
inline QJsonObject outlookTaskSeed()
{
    auto folder = [](int id, const char *kind, const char *name) {
        return QJsonObject{{"id", id}, {"kind", QLatin1String(kind)}, {"name", QLatin1String(name)}};
    };
    return {{"folders", QJsonArray{folder(1, "address book", "Address Book"), folder(2, "calendar", "Calendar"),
                                   folder(3, "task folder", "Tasks"), folder(4, "note folder", "Notes")}},
            {"categories", QJsonArray{QJsonObject{{"id", 5}, {"name", "Work"}, {"color", QJsonArray{65535, 0, 0}}}}}};
}

using DriverRun = GoogleDriverRun;

// Both peers, a tasks-only two-way Google profile and the driver. Google holds "My Tasks" (the
// default) and "Work".
class TaskSync
{
public:
    // TZ is set and tzset called before either peer starts, so this process's local time, and with
    // it localDay, follows the chosen zone; the old value is kept for the destructor.
    explicit TaskSync(const QString &zone = QStringLiteral("Europe/Berlin")) : m_zone(zone), m_oldZone(qgetenv("TZ"))
    {
        qputenv("TZ", zone.toLatin1());
        ::tzset();
        OutlookPeerProcess::Options options;
        options.folder = m_root.path();
        options.timeZone = zone;
        // Outlook gets the same date pattern as this process's system date format.
        options.arguments = {QStringLiteral("--date-pattern"), GlobalVariables::getSystemDateFormat()};
        m_outlook = std::make_unique<OutlookPeerProcess>(options);
        EXPECT_TRUE(m_outlook->isReady());
        m_outlook->seed(outlookTaskSeed());
        // Google's state lives in a "google" folder next to Outlook's, so a kept folder holds
        // both.
        m_google = std::make_unique<GooglePeerProcess>(m_root.filePath("google"), QStringLiteral(HM_GOOGLE_PEER_PATH));
        EXPECT_GT(m_google->port, 0);
        // The tokens go into Outlook's home, which is also the driver's home.
        writeTokens(home(), "1//rt");
        m_google->control("/peer/tasklist", {{"email", kEmail}, {"title", "Work"}, {"id", kWorkList}});
    }
    ~TaskSync()
    {
        qputenv("TZ", m_oldZone);
        ::tzset();
        // A failure seen once in many random trials is read from what the runs left: the failed test's
        // folder (Outlook's database, Google's state and the requests it took, the driver's notes and,
        // with HM_SYNC_LOG_FILES, its logs) stays behind.
        if (!::testing::Test::HasFailure())
            return;
        // Google's requests are fetched from the running peer before the folder is kept; if the
        // file cannot be opened, the folder is still kept, just without it.
        QFile requests(m_root.filePath(QStringLiteral("google-requests.json")));
        if (requests.open(QIODevice::WriteOnly))
            requests.write(m_google->control("/peer/requests"));
        m_root.setAutoRemove(false);
        std::fprintf(stderr, "The failed test's folder is kept at %s\n", qPrintable(m_root.path()));
    }
    QString home() const { return m_outlook->home(); }
    GooglePeerProcess &google() { return *m_google; }
    OutlookPeerProcess &outlook() { return *m_outlook; }

    void makeProfile(const std::function<void(HMProfile &)> &edit = {})
    {
        // ASSERT_EQ returns from this function on failure, so no profile is edited when the
        // --no-sync run that creates it fails.
        ASSERT_EQ(run({"--no-sync"}).exitCode, 0);
        editProfile([&edit](HMProfile &profile) {
            profile.setContactSyncEnabled(false);
            profile.setCalendarSyncEnabled(false);
            profile.setTaskSyncEnabled(true);
            // The caller's edit runs after the defaults, so it can switch conduits back on or
            // change the direction.
            if (edit)
                edit(profile);
        });
    }
    void editProfile(const std::function<void(HMProfile &)> &edit) { editStoredProfile(home(), edit); }
    DriverRun run(const QStringList &more = {}, const QMap<QString, QString> &extra = {})
    {
        QProcess driver;
        start(driver, more, extra);
        return finishGoogleDriver(driver, timeLimitSeconds);
    }
    void start(QProcess &driver, const QStringList &more = {}, const QMap<QString, QString> &extra = {})
    {
        startGoogleDriver(driver, googleRunEnvironment(home(), m_outlook->runtimeDir(), *m_google, m_zone), home(),
                          kEmail, timeLimitSeconds, more, extra);
    }
    // The driver's own time limit for each run.
    int timeLimitSeconds = 200;
    DriverRun sync(const QMap<QString, QString> &extra = {})
    {
        return runAfterOutlooksSecond([&] { return run({}, extra); });
    }
    // The record is taken by value so the task folder can be added; an answer without "id" gives
    // 0.
    qint64 addOutlookTask(QJsonObject record) const
    {
        record.insert("folder", 3);
        return m_outlook->control({{"op", "add"}, {"kind", "task"}, {"record", record}}).value("id").toInteger();
    }
    QJsonArray outlookTasks() const { return m_outlook->dump().value("tasks").toArray(); }
    // With two tasks of one name, the first in Outlook's dump is returned.
    std::optional<QJsonObject> outlookTask(const QString &name) const
    {
        for (const QJsonValue &task : outlookTasks()) {
            if (task.toObject()["name"].toString() == name)
                return task.toObject();
        }
        return std::nullopt;
    }
    QString putGoogleTask(const QJsonObject &task, const QString &list = QStringLiteral("@default")) const
    {
        // An answer that is not a JSON object holding "id" gives an empty id.
        return QJsonDocument::fromJson(
                   m_google->control("/peer/task", {{"email", kEmail}, {"listId", list}, {"task", task}}))
            .object()["id"]
            .toString();
    }
    // Google's tasks not deleted, of every list, with "list" set to the list's title.
    QList<QJsonObject> googleTasks() const { return m_google->aliveTasks(); }
    std::optional<QJsonObject> googleTask(const QString &title) const
    {
        for (const QJsonObject &task : googleTasks()) {
            if (task["title"].toString() == title)
                return task;
        }
        return std::nullopt;
    }
    // The task requests Google received since the last clear: method, target.
    QStringList googleTaskRequests(bool writesOnly) const
    {
        QStringList found;
        for (const QJsonValue &value : m_google->requests()) {
            const QJsonObject request = value.toObject();
            // Only paths under "/tasks/" count; with writesOnly every GET is left out. An entry
            // reads, for example, "DELETE " followed by the request's target.
            if (!request["path"].toString().startsWith("/tasks/") || (writesOnly && request["method"] == "GET"))
                continue;
            found << request["method"].toString() + u' ' + request["target"].toString();
        }
        return found;
    }
    // Every title once on each side.
    void expectEveryTitleOnceOnEachSide(const QStringList &titles) const
    {
        QHash<QString, int> inOutlook;
        for (const QJsonValue &task : outlookTasks())
            ++inOutlook[task.toObject()["name"].toString()];
        QHash<QString, int> onGoogle;
        for (const QJsonObject &task : googleTasks())
            ++onGoogle[task["title"].toString()];
        for (const QString &title : titles) {
            EXPECT_EQ(inOutlook.value(title), 1) << "Outlook " << title.toStdString();
            EXPECT_EQ(onGoogle.value(title), 1) << "Google " << title.toStdString();
        }
        // The size checks catch titles that are not asked for: with titles {"A", "B"} and Outlook
        // holding A, B and C, the counts of A and B are 1 but the size is 3, not 2.
        EXPECT_EQ(inOutlook.size(), titles.size());
        EXPECT_EQ(onGoogle.size(), titles.size());
    }

private:
    QString m_zone;
    QByteArray m_oldZone;
    QTemporaryDir m_root;
    std::unique_ptr<OutlookPeerProcess> m_outlook;
    std::unique_ptr<GooglePeerProcess> m_google;
};

// Local midnight of the day, as Outlook keeps a due day.
inline QString localDay(int year, int month, int day)
{
    // The zone is the one the constructor set through TZ, so in Europe/Berlin the 1st of March
    // 2027 gives "2027-03-01T00:00:00+01:00".
    return QDateTime(QDate(year, month, day), QTime(0, 0), QTimeZone::systemTimeZone()).toString(Qt::ISODate);
}
