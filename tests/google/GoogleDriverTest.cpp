// The Google-direct road end to end with both sides as programs: the sync driver runs a Google
// profile against the Google peer, trusted through its test CA only.
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "support/TestSupport.h"

#include "GooglePeerProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The outcome of one driver process, filled by runDriver; when the process doesn't finish in time
// runDriver returns a default value, so exitCode stays -1 and output stays empty.
struct DriverRun
{
    // -1 marks a run that never finished, so a test expecting 0 or 1 fails instead of passing on a
    // hang.
    int exitCode = -1;
    QString output;
    // Wall time measured by the test from start to finish, used to check that the delayed second
    // completion sheet arrived.
    qint64 milliseconds = 0;

    // The lines that begin with the prefix, in order.
    QStringList lines(const QString &prefix) const
    {
        // Splits on '\n' only and matches the prefix exactly at the start: with prefix "stage ",
        // the log line "Google sync stage endSync" is skipped because it does not begin with it.
        QStringList found;
        for (const QString &line : output.split(u'\n')) {
            if (line.startsWith(prefix))
                found << line;
        }
        return found;
    }
};

// Gives the driver its own home, with data under home/data and config under home/config, a UTC
// clock, the Google API host pointed at the local peer, and the peer's CA file for TLS.
QProcessEnvironment driverEnvironment(const QString &home, int port, const QString &caFile)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    environment.insert(QStringLiteral("HM_GOOGLE_API_HOST"), QStringLiteral("https://127.0.0.1:%1/").arg(port));
    environment.insert(QStringLiteral("HM_TLS_CA_FILE"), caFile);
    // Removed so a level set in the test's own environment can't change the driver's log;
    // runDriver puts it back only when asked for verbose logging.
    environment.remove(QStringLiteral("HM_SYNC_LOG_LEVEL"));
    return environment;
}

// Starts the driver with the given arguments and waits up to 120 seconds for it to exit.
DriverRun runDriver(const QString &home, const GooglePeerProcess &peer, const QStringList &arguments,
                    bool logsEverything = false)
{
    QProcess driver;
    QProcessEnvironment environment = driverEnvironment(home, peer.port, peer.caFile);
    if (logsEverything)
        environment.insert(QStringLiteral("HM_SYNC_LOG_LEVEL"), QStringLiteral("verbose"));
    driver.setProcessEnvironment(environment);
    // Merged channels put the time-stamped log lines and the printed events in one stream, so
    // tests can check their relative order.
    driver.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    driver.start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments);
    if (!driver.waitForFinished(120000))
        return {};
    // Everything the driver wrote is read after it exits and decoded as UTF-8.
    return {driver.exitCode(), QString::fromUtf8(driver.readAll()), timer.elapsed()};
}

// Arguments that create a Google profile for kEmail from the tokens file with a 30 second timeout;
// tests append "--no-sync" or "--cancel-at-stage" to them.
QStringList googleArguments(const QString &tokensFile)
{
    return {QStringLiteral("--create-google-profile"), QStringLiteral("--google-user"), kEmail,
            QStringLiteral("--google-tokens-file"), tokensFile, QStringLiteral("--timeout"), QStringLiteral("30")};
}

// The driver's profile, read as the application reads it.
std::shared_ptr<HMProfile> storedProfile(const QString &home)
{
    // The manager runs inside the test process, so XDG_DATA_HOME is pointed at the driver's data
    // folder before it loads; savedDataHome is held for the length of this function.
    const testsupport::SavedEnvironment savedDataHome({"XDG_DATA_HOME"});
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toLocal8Bit());
    HMProfileManager manager;
    const auto profiles = manager.loadProfiles();
    // Null when loading yields nothing or no profile; otherwise the first one, which in a fresh
    // home is the profile the driver created.
    return profiles && !profiles->isEmpty() ? profiles->first() : nullptr;
}

} // namespace

TEST(GoogleDriver, EveryConduitOffRefreshesTheTokenPassesThePurgeAndEndsComplete)
{
    QTemporaryDir folder;
    // The peer runs as its own program with its files in a temporary folder; a port not above 0
    // means it didn't start.
    GooglePeerProcess peer(folder.path(), QStringLiteral(HM_GOOGLE_PEER_PATH));
    ASSERT_GT(peer.port, 0);
    QTemporaryDir home;
    const QStringList arguments = googleArguments(writeTokens(home.path(), "1//rt"));
    // This first run only creates the profile, so the later run is the sync under test.
    ASSERT_EQ(runDriver(home.path(), peer, arguments + QStringList{QStringLiteral("--no-sync")}).exitCode, 0);
    // Both reread flags are set here so the final checks can show the sync cleared them.
    editStoredProfile(home.path(), [](HMProfile &profile) {
        profile.setRereadAppleOnNextSync(true);
        profile.setRereadDeviceOnNextSync(true);
        profile.setSyncDeletionsName(QStringLiteral("Records deleted from Google will be deleted from Outlook"));
    });
    // The peer hands out this access token, which lets the later check for "ya29" cover the token
    // as received.
    peer.control("/peer/access-token", QJsonObject{{"token", "ya29.a/b"}});

    // Verbose logging is needed for the progress callback names checked below.
    const DriverRun run = runDriver(home.path(), peer, arguments, true);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // With every conduit off, nothing runs between purge and endSync.
    EXPECT_EQ(run.lines("stage "), QStringList({"stage retrieveTokens", "stage purge", "stage endSync"}));
    // The token request's progress callbacks leave their names in the verbose log, once each, in order.
    const qsizetype started = run.output.indexOf(QStringLiteral("requestDidStartLoad:"));
    const qsizetype head = run.output.indexOf(QStringLiteral("request:didReceiveResponse:"));
    const qsizetype loaded = run.output.indexOf(QStringLiteral("request:didLoadResponse:"));
    // Because started >= 0 and each index must exceed the one before, head and loaded are proven
    // found too: a -1 for either would fail the comparison.
    EXPECT_TRUE(started >= 0 && started < head && head < loaded) << run.output.toStdString();
    EXPECT_EQ(run.output.count(QStringLiteral("requestDidStartLoad:")), 1);
    EXPECT_EQ(run.output.count(QStringLiteral("request:didLoadResponse:")), 1);
    EXPECT_EQ(run.lines("notification ") + run.lines("distributed "),
              QStringList({"notification kSynchronizationDidFinish", "notification HMSyncDidFinishNotification",
                           "distributed HMSyncDidFinishNotification"}));
    // Keeps only the text after the first "stage endSync" line.
    QString tail = run.output.section(QStringLiteral("stage endSync\n"), 1);
    // Log lines (time-stamped) interleave with the printed events; the events alone, in order.
    tail = QStringList(tail.split(u'\n').filter(QRegularExpression(QStringLiteral("^(notification|distributed|sheet) ")))).join(u'\n') + u'\n';
    EXPECT_EQ(tail, QStringLiteral("notification kSynchronizationDidFinish\nnotification HMSyncDidFinishNotification\n"
                                   "distributed HMSyncDidFinishNotification\nsheet completed: Sync Complete\n"
                                   "sheet completed: Sync Complete\n"));
    // The second "Sync Complete" comes a second after the end.
    EXPECT_GE(run.milliseconds, 1000);
    // No alert of any kind was printed.
    EXPECT_EQ(run.lines("alert"), QStringList());

    // The refresh form byte for byte, and nothing else sent: no conduit asked for more.
    const QJsonArray requests = peer.requests();
    // One request in all: the token refresh.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.at(0).toObject().value("body").toString(),
              "client_id=884120357716-hmsyncdesktop.apps.googleusercontent.com&client_secret=Qw7TzRkLm2VbXa9PfHsN4cJe"
              "&refresh_token=1//rt&grant_type=refresh_token");
    // The refresh carries its credentials in the form body, so no authorization header is sent.
    EXPECT_EQ(requests.at(0).toObject().value("authorization").toString(), "");
    // Neither the token nor the form reached the driver's output, every log line included.
    EXPECT_TRUE(run.output.contains("Google sync stage endSync")) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains("1//rt"));
    EXPECT_FALSE(run.output.contains("ya29"));

    const std::shared_ptr<HMProfile> profile = storedProfile(home.path());
    ASSERT_TRUE(profile);
    EXPECT_FALSE(profile->rereadAppleOnNextSync());
    EXPECT_FALSE(profile->rereadDeviceOnNextSync());
    // Last-sync dates stay invalid because no conduit synced anything.
    EXPECT_FALSE(profile->contactLastSyncDate().isValid());
    EXPECT_FALSE(profile->calendarLastSyncDate().isValid());
    EXPECT_FALSE(profile->taskLastSyncDate().isValid());
}

// A SIGKILL just after the completion sheet still finds both reread flags cleared in the stored
// profile.
TEST(GoogleDriver, KilledRightAfterTheEndLeavesTheProfileWithoutItsRereadFlags)
{
    QTemporaryDir folder;
    GooglePeerProcess peer(folder.path(), QStringLiteral(HM_GOOGLE_PEER_PATH));
    ASSERT_GT(peer.port, 0);
    QTemporaryDir home;
    const QStringList arguments = googleArguments(writeTokens(home.path(), "1//rt"));
    ASSERT_EQ(runDriver(home.path(), peer, arguments + QStringList{QStringLiteral("--no-sync")}).exitCode, 0);
    editStoredProfile(home.path(), [](HMProfile &profile) {
        profile.setRereadAppleOnNextSync(true);
        profile.setRereadDeviceOnNextSync(true);
    });
    QProcess driver;
    driver.setProcessEnvironment(driverEnvironment(home.path(), peer.port, peer.caFile));
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments);
    QByteArray output;
    // Reads until the completion line appears or 30 seconds pass without output; the kill follows
    // either way.
    while (!output.contains("sheet completed: Sync Complete") && driver.waitForReadyRead(30000))
        output += driver.readAll();
    ::kill(pid_t(driver.processId()), SIGKILL);
    driver.waitForFinished(10000);
    // Asserted after the kill, so the driver is gone even when this fails.
    ASSERT_TRUE(output.contains("sheet completed: Sync Complete")) << output.toStdString();
    const std::shared_ptr<HMProfile> profile = storedProfile(home.path());
    ASSERT_TRUE(profile);
    EXPECT_FALSE(profile->rereadAppleOnNextSync());
    EXPECT_FALSE(profile->rereadDeviceOnNextSync());
}

TEST(GoogleDriver, EachTokenFailureEndsWithItsText)
{
    QTemporaryDir folder;
    GooglePeerProcess peer(folder.path(), QStringLiteral(HM_GOOGLE_PEER_PATH));
    ASSERT_GT(peer.port, 0);
    QTemporaryDir home;
    const QString reauthorize = QStringLiteral(
        "sheet completed: Your Google account is inaccessible.\nClick below to reauthorize access to your Google account.");
    // One failure case: what the peer injects, the refresh token written for the run, the sheet
    // text expected, and whether the reauthorize sheet is printed.
    struct Row
    {
        const char *kind;
        QByteArray refreshToken;
        QString expected;
        bool showsButtons;
    };
    const Row rows[] = {
        {"invalid-grant", "1//rt", reauthorize, true},
        {"", "1//revoked", reauthorize, true},
        {"garbage", "1//rt", reauthorize, true},
        {"cut-before", "1//rt", QStringLiteral("sheet completed: The connection timed out."), false},
        {"", "", QStringLiteral("sheet completed: Unable to access Google.\nClick the gear icon in Harrowmere to allow "
                                "access to your Google account."),
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + row.refreshToken.toStdString());
        // An empty kind leaves the peer answering normally; the failure then comes from the
        // refresh token alone.
        if (*row.kind != '\0')
            peer.control("/peer/switch", QJsonObject{{"kind", row.kind}, {"path", "/oauth2/v4/token"}, {"times", 1}});
        // Each row starts with an empty request log on the peer.
        peer.control("/peer/clear-requests");
        const DriverRun run = runDriver(home.path(), peer, googleArguments(writeTokens(home.path(), row.refreshToken)));
        // Every token failure ends the driver with exit code 1.
        EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(row.expected)) << run.output.toStdString();
        EXPECT_EQ(run.output.contains("sheet reauthorize"), row.showsButtons) << run.output.toStdString();
        // The run stops at retrieveTokens, before any purge.
        EXPECT_EQ(run.lines("stage "), QStringList({"stage retrieveTokens"}));
        // Two notifications are printed even when the run fails.
        EXPECT_EQ(run.lines("notification ").size(), 2);
    }

    // A stored token with a line break is never sent: the form could carry a second field.
    editStoredProfile(home.path(), [](HMProfile &profile) { profile.setGoogleRefreshToken("1//rt\r\nX-Evil: 1"); });
    peer.control("/peer/clear-requests");
    // Without --create-google-profile the driver syncs the stored profile with the edited token.
    const DriverRun run = runDriver(home.path(), peer, {QStringLiteral("--timeout"), QStringLiteral("30")});
    EXPECT_TRUE(run.output.contains(reauthorize)) << run.output.toStdString();
    // Not a single request reached the peer.
    EXPECT_EQ(peer.requestPaths(), QStringList());
}

TEST(GoogleDriver, APeerThatIsDownTimesOutAndACancelInThePurgeSendsNothingMore)
{
    QTemporaryDir folder;
    GooglePeerProcess peer(folder.path(), QStringLiteral(HM_GOOGLE_PEER_PATH));
    ASSERT_GT(peer.port, 0);
    QTemporaryDir home;
    const QStringList arguments = googleArguments(writeTokens(home.path(), "1//rt"));

    // Cancels at purge, after the token request was already sent.
    const DriverRun canceled = runDriver(home.path(), peer, arguments + QStringList{"--cancel-at-stage", "purge"});
    EXPECT_EQ(canceled.exitCode, 1);
    EXPECT_TRUE(canceled.output.contains("sheet completed: Synchronization Canceled")) << canceled.output.toStdString();
    EXPECT_EQ(canceled.lines("stage "), QStringList({"stage retrieveTokens", "stage purge"}));
    // Only the token path was requested; the canceled purge sent nothing.
    EXPECT_EQ(peer.requestPaths(), QStringList({"/oauth2/v4/token"}));

    // With the peer stopped, the same arguments end in the timeout text and exit code 1.
    peer.stop();
    const DriverRun down = runDriver(home.path(), peer, arguments);
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_TRUE(down.output.contains("sheet completed: The connection timed out.")) << down.output.toStdString();
}
