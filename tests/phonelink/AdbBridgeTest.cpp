/*
 * Tests AdbBridge against a FakeAdb whose recorded calls take the same bracketed form that call,
 * forwardCall and processesCall build, so whole call sequences compare as string lists. The tests
 * cover parsing of the devices listing and the single server restart when the first listing is
 * empty. They check the localized message chosen for each reason a device cannot sync, and that a
 * serial reaches adb as one argument. They check the runner's blank answer for unusable output,
 * and that only a server a sync started is stopped at exit. AdbServerPort points
 * ANDROID_ADB_SERVER_PORT at a local socket, so a test can decide whether a server seems to
 * answer.
 */
#include "FakeAdb.h"

#include "phonelink/AdbBridge.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileIO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Serial used wherever one ready device is enough; expected calls are always built from this same
// value.
const QString kSerial = QStringLiteral("R58M12ABCDE");

QString call(const QStringList &arguments)
{
    // Wraps each argument in brackets, so {"-s", "X", "shell", "ps"} gives "[-s][X][shell][ps]";
    // the brackets keep argument boundaries visible, so a serial holding blanks still reads as one
    // argument.
    return QLatin1Char('[') + arguments.join(QStringLiteral("][")) + QLatin1Char(']');
}

QString forwardCall(const QString &serial)
{
    // Expected call forwarding host tcp:8090 to device tcp:8090 on the given serial.
    return call({QStringLiteral("-s"), serial, QStringLiteral("forward"), QStringLiteral("tcp:8090"),
                 QStringLiteral("tcp:8090")});
}

QString processesCall(const QString &serial)
{
    // Expected call listing the device's processes through adb shell ps.
    return call({QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("ps")});
}

TEST(AdbBridgeTest, ReadsTheDevicesListing)
{
    struct Row
    {
        const char *name;
        QString output;
        QList<AdbDevice> devices;
    };
    // A line yields a device only when it splits into exactly two parts on a tab or a single
    // blank. A second blank leaves three parts and yields none, and the header, the daemon
    // messages and the lone blank yield nothing. Devices keep output order, so "B2" before "A1"
    // stays that way.
    const Row rows[] = {
        {"one device after the header",
         QStringLiteral("List of devices attached\nR58M\tdevice\n\n"),
         {{QStringLiteral("R58M"), QStringLiteral("device")}}},
        {"header with its trailing blank",
         QStringLiteral("List of devices attached \nR58M\tunauthorized\n"),
         {{QStringLiteral("R58M"), QStringLiteral("unauthorized")}}},
        {"one blank between the parts",
         QStringLiteral("emulator-5554 offline\n"),
         {{QStringLiteral("emulator-5554"), QStringLiteral("offline")}}},
        {"two blanks make three parts", QStringLiteral("emulator-5554  offline\n"), {}},
        {"three parts is no device", QStringLiteral("R58M\tdevice\tusb:1-1\n"), {}},
        {"two devices in output order",
         QStringLiteral("B2\tdevice\nA1\tdevice\n"),
         {{QStringLiteral("B2"), QStringLiteral("device")}, {QStringLiteral("A1"), QStringLiteral("device")}}},
        {"daemon start messages", QStringLiteral("* daemon not running; starting now at tcp:5037\n"), {}},
        {"the runner's blank for no output", QStringLiteral(" "), {}},
    };
    for (const Row &row : rows) {
        // Names the row in any failure reported by the EXPECT below.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AdbBridge::devicesFromOutput(row.output), row.devices);
    }
}

TEST(AdbBridgeTest, RestartsTheServerOnceWhenTheFirstListingIsEmptyThenForwards)
{
    FakeAdb adb;
    ASSERT_TRUE(adb.isValid());
    // Listing 1 is empty and listing 2 holds kSerial, so the first devices call finds nothing and
    // the one after the restart finds the phone.
    adb.setDevicesOutput(FakeAdb::devicesListing({}), 1);
    adb.setDevicesOutput(FakeAdb::devicesListing({{kSerial, QStringLiteral("device")}}), 2);
    adb.setProcessesOutput(FakeAdb::processesWithUsbSync());
    QList<std::chrono::milliseconds> waits;
    AdbBridge bridge;
    // Records each wait instead of sleeping, so the test runs at once and can check the pause
    // taken.
    bridge.setWait([&](std::chrono::milliseconds time) { waits.append(time); });

    const auto serial = bridge.forwardSyncPortOfFirstDevice();

    ASSERT_TRUE(serial) << serial.error().message().toStdString();
    EXPECT_EQ(*serial, kSerial);
    // Start, empty listing, kill and start again, list again, then check processes and forward: a
    // single restart, and the forward comes last.
    EXPECT_EQ(adb.calls(), (QStringList{QStringLiteral("[start-server]"), QStringLiteral("[devices]"),
                                        QStringLiteral("[kill-server]"), QStringLiteral("[start-server]"),
                                        QStringLiteral("[devices]"), processesCall(kSerial), forwardCall(kSerial)}));
    // The whole sequence contains exactly one wait, of 1000 ms.
    EXPECT_EQ(waits, (QList<std::chrono::milliseconds>{std::chrono::milliseconds(1000)}));
}

TEST(AdbBridgeTest, ReportsEachReasonTheDeviceCannotSync)
{
    struct Row
    {
        const char *name;
        QString devices;
        QString processes;
        QString packages;
        const char *localizationKey;
        int expectedCalls;
    };
    const QString ready = FakeAdb::devicesListing({{kSerial, QStringLiteral("device")}});
    const QString packageLine =
        QStringLiteral("Packages:\n  Package [%1] (3f2a1c):\n").arg(AdbBridge::kPhoneAppPackage);
    // expectedCalls counts adb runs before the failure. 5 for no device is start, devices, kill,
    // start, devices. 2 for an unauthorised first device is start and devices, so B2, though
    // ready, is never tried. 4 is start, devices, ps and the package query. Empty answers end as
    // not installed.
    const Row rows[] = {
        {"no device twice", FakeAdb::devicesListing({}), {}, {}, "adb_device_not_found", 5},
        {"first device not authorised",
         FakeAdb::devicesListing(
             {{kSerial, QStringLiteral("unauthorized")}, {QStringLiteral("B2"), QStringLiteral("device")}}),
         {},
         {},
         "adb_device_not_ready",
         2},
        {"service stopped, app installed", ready, QStringLiteral("root 1 0 S init\n"), packageLine, "qpd_not_running",
         4},
        {"service stopped, app missing", ready, QStringLiteral("root 1 0 S init\n"),
         QStringLiteral("Packages:\n  Package [com.example.other] (1):\n"), "qpd_not_installed", 4},
        {"adb answers nothing about the phone", ready, {}, {}, "qpd_not_installed", 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeAdb adb;
        adb.setDevicesOutput(row.devices);
        adb.setProcessesOutput(row.processes);
        adb.setPackagesOutput(row.packages);
        AdbBridge bridge;
        bridge.setWait([](std::chrono::milliseconds) {});

        const auto serial = bridge.forwardSyncPortOfFirstDevice();

        ASSERT_FALSE(serial);
        // Messages are compared as localized text; the EXPECT_NE makes sure localizedString did
        // not hand back the key itself, which would let key and message match trivially.
        const QString expected = platform::Bundle::localizedString(QString::fromLatin1(row.localizationKey));
        EXPECT_NE(expected, QString::fromLatin1(row.localizationKey)) << "the strings table was not found";
        EXPECT_EQ(serial.error().message(), expected);
        const QStringList calls = adb.calls();
        EXPECT_EQ(calls.size(), row.expectedCalls) << calls.join(QLatin1Char(' ')).toStdString();
        // No failing case may reach the forward step.
        EXPECT_FALSE(calls.contains(forwardCall(kSerial)));
    }
}

TEST(AdbBridgeTest, AMissingRemoteProcessIsLoggedAndTheSetUpGoesOn)
{
    FakeAdb adb;
    adb.setDevicesOutput(FakeAdb::devicesListing({{kSerial, QStringLiteral("device")}}));
    // The process listing lacks the sync service, yet the forward is still the final call.
    adb.setProcessesOutput(FakeAdb::processesWithUsbSync(false));
    AdbBridge bridge;
    bridge.setWait([](std::chrono::milliseconds) {});

    const auto serial = bridge.forwardSyncPortOfFirstDevice();

    ASSERT_TRUE(serial) << serial.error().message().toStdString();
    EXPECT_EQ(adb.calls().constLast(), forwardCall(kSerial));
}

TEST(AdbBridgeTest, ASerialFullOfShellWordsReachesAdbAsOneArgumentAndRunsNothing)
{
    FakeAdb adb;
    const QString marker = adb.folder() + QStringLiteral("/pwned");
    // Every shell substitution in this serial would create the marker file if a shell evaluated
    // it; the marker lives in the fake's folder so the check stays local.
    const QString hostileSerial = QStringLiteral("emu$(touch${IFS}%1);touch${IFS}%1`touch${IFS}%1`").arg(marker);
    adb.setDevicesOutput(FakeAdb::devicesListing({{hostileSerial, QStringLiteral("device")}}));
    adb.setProcessesOutput(FakeAdb::processesWithUsbSync());
    AdbBridge bridge;
    bridge.setWait([](std::chrono::milliseconds) {});

    const auto serial = bridge.forwardSyncPortOfFirstDevice();

    ASSERT_TRUE(serial) << serial.error().message().toStdString();
    EXPECT_EQ(*serial, hostileSerial);
    // The bracketed form shows the whole serial arrived as the single argument after -s.
    EXPECT_TRUE(adb.calls().contains(processesCall(hostileSerial)));
    EXPECT_EQ(adb.calls().constLast(), forwardCall(hostileSerial));
    // No marker file means no shell ever ran the serial.
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST(AdbBridgeTest, TheRunnerAnswersABlankWhenNothingReadableComesBack)
{
    FakeAdb adb;
    const QString garbled = adb.folder() + QStringLiteral("/garbled");
    // A script whose output ends in two bytes above 127, so it is not readable text.
    ASSERT_TRUE(platform::writeFileAtomically(garbled, "#!/bin/sh\nprintf 'ok \\377\\376'\n"));
    QFile::setPermissions(garbled, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString quiet = adb.folder() + QStringLiteral("/quiet");
    // A script that writes only to stderr and fails with status 3.
    ASSERT_TRUE(platform::writeFileAtomically(quiet, "#!/bin/sh\necho to-stderr >&2\nexit 3\n"));
    QFile::setPermissions(quiet, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Unreadable output, empty output with a failing exit and a program that does not exist all
    // come back as a single blank, not an empty string, matching the blank row of the listing
    // test.
    EXPECT_EQ(AdbBridge::executeCommand(QStringLiteral("garbled"), {}), QStringLiteral(" "));
    EXPECT_EQ(AdbBridge::executeCommand(QStringLiteral("quiet"), {}), QStringLiteral(" "));
    EXPECT_EQ(AdbBridge::executeCommand(QStringLiteral("harrowmere-no-such-program"), {}), QStringLiteral(" "));
    adb.setDevicesOutput(QStringLiteral("List of devices attached \nR1\tdevice\n"));
    // Readable output comes back verbatim, trailing blank on the header included.
    EXPECT_EQ(AdbBridge::executeCommand(QStringLiteral("adb"), {QStringLiteral("devices")}),
              QStringLiteral("List of devices attached \nR1\tdevice\n"));
}

// A listening loopback socket on a free port, standing for an adb server; the port is the adb
// server port of the process (ANDROID_ADB_SERVER_PORT) while the object lives.
class AdbServerPort final
{
public:
    // Binds to loopback port 0 so the system picks a free port, reads it back with getsockname and
    // publishes it. listen waits for answer(), so until then nothing accepts on the port.
    AdbServerPort()
    {
        // Both the old value and whether the variable existed are kept, because an empty value and
        // an unset variable are restored differently.
        m_saved = qgetenv("ANDROID_ADB_SERVER_PORT");
        m_hadPort = qEnvironmentVariableIsSet("ANDROID_ADB_SERVER_PORT");
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address);
        getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length);
        qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(ntohs(address.sin_port)));
    }
    // Closes the socket and puts the environment variable back exactly as it was found.
    ~AdbServerPort()
    {
        close(m_socket);
        if (m_hadPort)
            qputenv("ANDROID_ADB_SERVER_PORT", m_saved);
        else
            qunsetenv("ANDROID_ADB_SERVER_PORT");
    }
    // Not copyable: a copy would close the same socket and restore the environment twice.
    AdbServerPort(const AdbServerPort &) = delete;
    AdbServerPort &operator=(const AdbServerPort &) = delete;

    // The server answers on the port from now on.
    bool answer() { return listen(m_socket, 4) == 0; }

private:
    int m_socket = -1;
    QByteArray m_saved;
    bool m_hadPort = false;
};

// The program ends by stopping an adb server that a sync started and none stopped, once; a server that
// answered before the sync is the user's and is left running.
TEST(AdbBridgeTest, TheProgramStopsOnlyTheServerASyncStarted)
{
    FakeAdb adb;
    AdbServerPort port;
    adb.setDevicesOutput(FakeAdb::devicesListing({{kSerial, QStringLiteral("device")}}));
    // Counts the kill-server calls the fake recorded so far.
    const auto stops = [&adb] { return adb.calls().count(call({QStringLiteral("kill-server")})); };

    // Nothing answers on the port yet, so the server this discovery starts counts as started by a
    // sync and is stopped once at exit.
    AdbBridge().discoverDevices();
    AdbBridge::stopServerIfStarted();
    EXPECT_EQ(stops(), 1);
    AdbBridge::stopServerIfStarted();
    EXPECT_EQ(stops(), 1) << "a server is stopped once";

    // A sync that stops the server itself leaves nothing to stop at the end.
    AdbBridge bridge;
    bridge.discoverDevices();
    // killServer stops it directly, raising the count to 2, and the exit stop finds nothing left
    // to stop.
    bridge.killServer();
    AdbBridge::stopServerIfStarted();
    EXPECT_EQ(stops(), 2);

    // Once the port listens, isServerRunning sees a server before discovery, so that server is the
    // user's and the exit stop leaves the count at 2.
    ASSERT_TRUE(port.answer());
    EXPECT_TRUE(AdbBridge::isServerRunning());
    AdbBridge().discoverDevices();
    AdbBridge::stopServerIfStarted();
    EXPECT_EQ(stops(), 2) << "the user's own server was stopped";
}

} // namespace
