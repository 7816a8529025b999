/*
 * Drives the adb command-line program to reach a phone over USB. It takes the first listed device,
 * checks that the phone app's sync process runs, and forwards a local TCP port to the phone. Every
 * adb call goes through executeCommand, which answers a single blank when the program fails or
 * prints nothing, so callers only ever parse text. A process-wide flag records whether this
 * program started the adb server, and stopServerIfStarted stops a server only when that flag is
 * set. m_wait supplies the settling pause.
 */
#include "phonelink/AdbBridge.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ChildProcess.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using platform::Error;
using platform::ErrorCode;

const QString AdbBridge::kPhoneAppPackage = QStringLiteral("com.quillpad.android");
const QString AdbBridge::kUsbSyncProcessName = AdbBridge::kPhoneAppPackage + QStringLiteral(".hmusbsync");
// The sync process name followed by ":remote", looked for in the phone's process list.
const QString AdbBridge::kUsbSyncRemoteProcessName = AdbBridge::kUsbSyncProcessName + QStringLiteral(":remote");

namespace {

const QString kAdb = QStringLiteral("adb");
// Lines are compared whole, trailing blank included, so only this exact header line is skipped.
const QString kDevicesHeader = QStringLiteral("List of devices attached ");
const QString kReadyState = QStringLiteral("device");
// A phone that has just been listed may not answer shell commands at once.
constexpr std::chrono::milliseconds kSettleTime{1000};
// adb answers in seconds; a program that has not ended after this long is taken as failed.
constexpr std::chrono::milliseconds kCommandTimeLimit{60'000};
// What the runner answers when a program leaves nothing readable.
const QString kNoOutput = QStringLiteral(" ");
// adb's own server port when the environment names none.
constexpr quint16 kDefaultServerPort = 5037;
// Set when a sync started the adb server, cleared when one stops it: the program stops a server it
// started and no sync stopped (a sync whose set-up failed, a quit during a sync).
std::atomic<bool> s_hasStartedServer = false;

quint16 serverPort()
{
    // A value that is not a number or lies outside 1 to 65535 falls back to 5037; "70000" and
    // "abc" both give 5037.
    bool isNumber = false;
    const uint port = qEnvironmentVariable("ANDROID_ADB_SERVER_PORT").toUInt(&isNumber);
    return isNumber && port > 0 && port <= 65535 ? quint16(port) : kDefaultServerPort;
}

QString programPath(const QString &programName)
{
    // An executable copy in the bundle's resources comes first, then one found on the search path.
    // When neither exists, the bundled path is still returned, so the run fails and the failure is
    // logged.
    const QString bundled = platform::Bundle::resourcePath() + QLatin1Char('/') + programName;
    if (QFileInfo(bundled).isExecutable())
        return bundled;
    const QString installed = QStandardPaths::findExecutable(programName);
    return installed.isEmpty() ? bundled : installed;
}

Error userError(ErrorCode code, const char *localizationKey)
{
    return Error(code, platform::Bundle::localizedString(QString::fromLatin1(localizationKey)));
}

} // namespace

// By default the wait blocks the calling thread for the whole time.
AdbBridge::AdbBridge() : m_wait([](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }) {}

QString AdbBridge::executeCommand(const QString &programName, const QStringList &arguments)
{
    DDLogInfo(QStringLiteral("Executing Command: %1 %2").arg(programName, arguments.join(QLatin1Char(' '))));
    const auto finished = platform::ChildProcess::run(programPath(programName), arguments, kCommandTimeLimit);
    if (!finished) {
        DDLogError(QStringLiteral("Could not run %1: %2").arg(programName, finished.error().message()));
        return kNoOutput;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString output = decoder.decode(finished->standardOutput);
    // Output that is not valid UTF-8 is treated like empty output.
    if (decoder.hasError() || output.isEmpty()) {
        DDLogInfo(QStringLiteral("-- %1").arg(kNoOutput));
        return kNoOutput;
    }
    DDLogInfo(QStringLiteral("-- %1").arg(output));
    return output;
}

QList<AdbDevice> AdbBridge::devicesFromOutput(const QString &devicesOutput)
{
    static const QRegularExpression blankOrTab(QStringLiteral("[ \\t]"));
    QList<AdbDevice> devices;
    const QStringList lines = devicesOutput.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.isEmpty() || line == kDevicesHeader)
            continue;
        DDLogVerbose(QStringLiteral("Processing Device Item: '%1'").arg(line));
        // A device line such as "emulator-5554\tdevice" gives exactly two parts. A line with more
        // blank-separated words gives more parts and is skipped.
        const QStringList parts = line.split(blankOrTab);
        // A lone blank splits into two empty parts; it is what the runner answers when adb could not
        // run, and must not pass for a device.
        if (parts.size() == 2 && !parts.at(0).isEmpty() && !parts.at(1).isEmpty())
            devices.append(AdbDevice{parts.at(0), parts.at(1)});
    }
    return devices;
}

bool AdbBridge::outputHasLineContaining(const QString &output, const QString &text)
{
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.contains(text))
            return true;
    }
    return false;
}

bool AdbBridge::isServerRunning()
{
    // Any listener that accepts a TCP connection on the loopback port counts as the server.
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool isAnswering = ::connect(socketFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(socketFd);
    return isAnswering;
}

void AdbBridge::stopServerIfStarted()
{
    // exchange reads and clears the flag in one step, so two callers cannot both stop the server.
    if (!s_hasStartedServer.exchange(false))
        return;
    DDLogInfo(QStringLiteral("Stopping the adb server a USB sync started"));
    AdbBridge().killServer();
}

QList<AdbDevice> AdbBridge::discoverDevices()
{
    // The flag is set before start-server runs, whether or not that start succeeds. A server that
    // was already running leaves the flag as it was.
    if (!isServerRunning())
        s_hasStartedServer.store(true);
    const QString startOutput = executeCommand(kAdb, {QStringLiteral("start-server")});
    DDLogVerbose(QStringLiteral("adb start-server\n%1").arg(startOutput));
    const QString devicesOutput = executeCommand(kAdb, {QStringLiteral("devices")});
    DDLogVerbose(QStringLiteral("devicesResult: %1").arg(devicesOutput));
    return devicesFromOutput(devicesOutput);
}

platform::Result<QString> AdbBridge::forwardSyncPortOfFirstDevice()
{
    QList<AdbDevice> devices = discoverDevices();
    if (devices.isEmpty()) {
        DDLogInfo(QStringLiteral("No devices found, trying again"));
        // Only one retry is made. killServer clears the flag, and the next discovery sets it again
        // because the server is then down.
        killServer();
        devices = discoverDevices();
    }
    if (devices.isEmpty())
        return userError(ErrorCode::PeerOther, "adb_device_not_found");

    // Only the first listed device is used; any others are ignored.
    const AdbDevice device = devices.constFirst();
    // A device in any state other than "device", such as "offline", is refused.
    if (device.state != kReadyState) {
        DDLogError(QStringLiteral("ERROR: ADB device not ready (%1)").arg(device.serial));
        return userError(ErrorCode::PeerRefused, "adb_device_not_ready");
    }

    // The pause comes before the first shell command, which the phone may not answer right after
    // it is listed.
    m_wait(kSettleTime);
    if (const platform::Status service = checkUsbSyncService(device.serial); !service)
        return service.error();

    DDLogInfo(QStringLiteral("Forwarding HTTP commands to '%1'").arg(device.serial));
    const QString port = QStringLiteral("tcp:%1").arg(kForwardedPort);
    // The output of forward is not checked, so the serial is returned even when forwarding failed.
    executeCommand(kAdb, {QStringLiteral("-s"), device.serial, QStringLiteral("forward"), port, port});
    return device.serial;
}

platform::Status AdbBridge::checkUsbSyncService(const QString &serial)
{
    const QString processes =
        executeCommand(kAdb, {QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("ps")});
    if (!outputHasLineContaining(processes, kUsbSyncProcessName)) {
        const QString packages = executeCommand(kAdb, {QStringLiteral("-s"), serial, QStringLiteral("shell"),
                                                       QStringLiteral("dumpsys"), QStringLiteral("package")});
        // The package dump tells an app that is installed but not running apart from one that is
        // missing.
        if (outputHasLineContaining(packages, kPhoneAppPackage))
            return userError(ErrorCode::PeerOther, "qpd_not_running");
        return userError(ErrorCode::PeerOther, "qpd_not_installed");
    }
    // A missing remote process is only logged, and the check still succeeds.
    if (!outputHasLineContaining(processes, kUsbSyncRemoteProcessName)) {
        DDLogError(QStringLiteral("ERROR: Could not find process '%1' on adb device.").arg(kUsbSyncRemoteProcessName));
    }
    return platform::success();
}

void AdbBridge::killServer()
{
    // The flag is cleared here too, since the server stops whoever started it.
    s_hasStartedServer.store(false);
    const QString output = executeCommand(kAdb, {QStringLiteral("kill-server")});
    DDLogVerbose(QStringLiteral("adb kill-server\n%1").arg(output));
}
