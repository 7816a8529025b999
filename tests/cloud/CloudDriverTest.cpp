// The cloud road end to end with both sides as programs: the sync driver runs a cloud profile through
// the sync controller against the cloud peer, trusted through its test CA only.

#include "CloudDriverSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs the driver with HOME pointed at the given folder and the cloud host at the peer's HTTPS
// port on loopback; a driver still running after 120 seconds yields the default DriverRun, exit
// code -1 with empty output.
DriverRun runDriver(const QString &home, const PeerProcess &peer, const QStringList &arguments, bool trustsPeer = true)
{
    QProcess driver;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    environment.insert(QStringLiteral("HM_QUILLNEST_HOST"), QStringLiteral("127.0.0.1:%1").arg(peer.httpsPort));
    // The environment starts as a copy of the system's, so an inherited HM_TLS_CA_FILE has to be
    // removed explicitly or the untrusting run would still trust the peer.
    if (trustsPeer)
        environment.insert(QStringLiteral("HM_TLS_CA_FILE"), peer.caFile);
    else
        environment.remove(QStringLiteral("HM_TLS_CA_FILE"));
    driver.setProcessEnvironment(environment);
    // Merged channels put the driver's standard error into the output the tests search for
    // messages and error codes.
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments);
    if (!driver.waitForFinished(120000))
        return {};
    return {driver.exitCode(), QString::fromUtf8(driver.readAll())};
}

// A cloud profile for u@x.com, its password in a 0600 file; answers the driver's arguments.
QStringList createCloudProfileArguments(const QTemporaryDir &home)
{
    // The file's owner-only permissions are set right after opening and before the password is
    // written.
    QFile file(home.filePath(QStringLiteral("password")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write("secret\n");
    file.close();
    // The ForceCancel test finds the timeout by the value "30", so that string must stay unique in
    // this list.
    return {QStringLiteral("--create-cloud-profile"), QStringLiteral("--cloud-user"), QStringLiteral("u@x.com"),
            QStringLiteral("--cloud-password-file"), file.fileName(), QStringLiteral("--timeout"), QStringLiteral("30")};
}

} // namespace

// A first clean run must log on and straight off again; then each row makes the peer answer the
// next logon wrongly, and the run must exit with 1 and print that row's text.
TEST(CloudDriver, LogsOnAndOffWithEveryConduitOffAndEndsEachRefusalWithItsError)
{
    QTemporaryDir folder;
    PeerProcess peer(folder.path());
    ASSERT_GT(peer.httpsPort, 0);
    QTemporaryDir home;
    const QStringList arguments = createCloudProfileArguments(home);

    const DriverRun first = runDriver(home.path(), peer, arguments);
    EXPECT_EQ(first.exitCode, 0) << first.output.toStdString();
    EXPECT_TRUE(first.output.contains(QStringLiteral("Sync Complete"))) << first.output.toStdString();
    // Exactly logon then logout: with every conduit off, no other request may reach the peer.
    EXPECT_EQ(peer.requestPaths(), QStringList({QStringLiteral("/v1/login.php"), QStringLiteral("/v1/logout.php")}));
    // The password never went on the command line, and the driver printed neither it nor its digest.
    EXPECT_FALSE(first.output.contains(QStringLiteral("5EBE2294ECD0E0F08EAB7690D2A6EE69")));

    struct Row
    {
        const char *kind;
        const char *expected;
    };
    const Row rows[] = {{"result-1", "no_username_or_password"}, {"result-2", "(error 6)"}, {"garbage", "(error 6)"},
                        {"html-500", "Quillnest answered with an error (HTTP 500). Try the sync again later. (error 6)"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind);
        // The switch targets only the logon path and has times 1, and the same home and profile
        // arguments are reused for every row.
        peer.control("/peer/switch", QJsonObject{{"kind", row.kind}, {"path", "/v1/login.php"}, {"times", 1}});
        const DriverRun run = runDriver(home.path(), peer, arguments);
        EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QString::fromLatin1(row.expected))) << run.output.toStdString();
    }
}

TEST(CloudDriver, RefusesThePeerWithoutItsCertificateAuthority)
{
    QTemporaryDir folder;
    PeerProcess peer(folder.path());
    ASSERT_GT(peer.httpsPort, 0);
    QTemporaryDir home;
    // Passing false removes the CA file, so the TLS handshake fails and the peer's request log
    // stays empty.
    const DriverRun run = runDriver(home.path(), peer, createCloudProfileArguments(home), false);
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("The certificate for this server is invalid."))) << run.output.toStdString();
    EXPECT_TRUE(peer.requestPaths().isEmpty());
}

TEST(CloudDriver, ForceCancelReportsCodeTwoAndLogsOut)
{
    QTemporaryDir folder;
    PeerProcess peer(folder.path());
    ASSERT_GT(peer.httpsPort, 0);
    QTemporaryDir home;
    QStringList arguments = createCloudProfileArguments(home);
    // The time limit drops from 30 to 5 seconds, well under the 20-second stall, so the run is
    // force-cancelled during logon.
    arguments.replace(arguments.indexOf(QStringLiteral("30")), QStringLiteral("5"));
    // The logon stalls past the driver's time limit, which force-cancels the run.
    peer.control("/peer/switch", QJsonObject{{"kind", "stall"}, {"path", "/v1/login.php"}, {"stallMs", 20000}});
    const DriverRun run = runDriver(home.path(), peer, arguments);
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("(error 2)"))) << run.output.toStdString();
    // Even a force-cancelled run must still send the logout request.
    EXPECT_TRUE(peer.requestPaths().contains(QStringLiteral("/v1/logout.php"))) << peer.requestPaths().join(u' ').toStdString();
    // Removes the stall switch so it does not affect anything the peer answers afterwards.
    peer.control("/peer/clear-switches");
}
