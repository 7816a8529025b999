#include "WiFiSyncTestSupport.h"

#include "RestKitTestSupport.h"
#include "support/TestSupport.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "sync/HMSyncController.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

// Every ending goes through one list under the lock. Bool results format as 1 or 0, so a
// successful logon is recorded as "logon:1".
void RecordingSyncDelegate::note(const QString &ending)
{
    const std::lock_guard lock(m_mutex);
    m_endings.append(ending);
}

void RecordingSyncDelegate::logonCommandReturned(bool wasSuccessful, const QVariantMap &reply)
{
    {
        const std::lock_guard lock(m_mutex);
        m_logonReply = reply;
    }
    note(QStringLiteral("logon:%1").arg(wasSuccessful));
}

void RecordingSyncDelegate::logoffCommandReturned(bool wasSuccessful)
{
    note(QStringLiteral("logoff:%1").arg(wasSuccessful));
}

void RecordingSyncDelegate::purgeCommandReturned(bool wasSuccessful)
{
    note(QStringLiteral("purge:%1").arg(wasSuccessful));
}

void RecordingSyncDelegate::setIdsForNonDeletedWiFiRecords(const HMDeviceIds &recordIds, const QString &conduitLetter)
{
    const std::lock_guard lock(m_mutex);
    m_ids = recordIds.toStringList();
    // Appended directly rather than through note because the lock is already held here; conduit
    // letter "C" gives "ids:C".
    m_endings.append(QStringLiteral("ids:%1").arg(conduitLetter));
}

void RecordingSyncDelegate::idListCommandReturnedWithDictionaries(const HMDeviceIds &deviceIds)
{
    const std::lock_guard lock(m_mutex);
    m_idRows = deviceIds.toStringList();
}

void RecordingSyncDelegate::idListCommandFinishedSuccessful(bool wasSuccessful)
{
    note(QStringLiteral("idListFinished:%1").arg(wasSuccessful));
}

void RecordingSyncDelegate::listCommandReturnedWithDictionaries(const QList<QVariantMap> &records)
{
    const std::lock_guard lock(m_mutex);
    // Batches accumulate, so several calls during one list command end up in a single list.
    m_listed += records;
}

void RecordingSyncDelegate::listCommandFinishedSuccessful(bool wasSuccessful)
{
    note(QStringLiteral("listFinished:%1").arg(wasSuccessful));
}

void RecordingSyncDelegate::writeRemainOnCurrentConduit(bool remain)
{
    const std::lock_guard lock(m_mutex);
    // Only the latest value is kept, unlike m_remainOnUpdate, which keeps one entry per call.
    m_remainOnList = remain;
}

void RecordingSyncDelegate::writeRemainOnUpdateConduit(bool remain)
{
    const std::lock_guard lock(m_mutex);
    m_remainOnUpdate.append(remain);
}

void RecordingSyncDelegate::updateCommandReturnedWithDictionary(const QVariantMap &ids, quint64 conduit)
{
    Q_UNUSED(conduit);
    const std::lock_guard lock(m_mutex);
    m_updateIds.append(ids);
}

void RecordingSyncDelegate::updateCommandReturnedSuccessful(bool wasSuccessful)
{
    note(QStringLiteral("update:%1").arg(wasSuccessful));
}

void RecordingSyncDelegate::updateTempWiFiId(const QString &temporaryId, const QString &permanentId)
{
    note(QStringLiteral("tempId:%1=%2").arg(temporaryId, permanentId));
}

void RecordingSyncDelegate::commandErroredStopProcessing()
{
    note(QStringLiteral("stop"));
}

void RecordingSyncDelegate::commandWasForceCancelled()
{
    note(QStringLiteral("forceCancelled"));
}

void RecordingSyncDelegate::didErrorWithError(quint64 errorCode, const QString &errorMessage)
{
    const std::lock_guard lock(m_mutex);
    m_errors.append(Error{errorCode, errorMessage});
    // The full error goes to m_errors, while the ending carries only the code, e.g. "error:42", so
    // tests can wait on it.
    m_endings.append(QStringLiteral("error:%1").arg(errorCode));
}

QStringList RecordingSyncDelegate::endings() const
{
    const std::lock_guard lock(m_mutex);
    return m_endings;
}

qsizetype RecordingSyncDelegate::count(const QString &ending) const
{
    const std::lock_guard lock(m_mutex);
    return m_endings.count(ending);
}

bool RecordingSyncDelegate::waitFor(const QString &ending) const
{
    // Polls for up to 20 seconds and returns false on timeout. Endings stay until clear(), so one
    // recorded in an earlier step also satisfies the wait.
    return testsupport::waitUntil([this, &ending] { return count(ending) > 0; }, std::chrono::seconds(20));
}

QList<RecordingSyncDelegate::Error> RecordingSyncDelegate::errors() const
{
    const std::lock_guard lock(m_mutex);
    return m_errors;
}

QVariantMap RecordingSyncDelegate::logonReply() const
{
    const std::lock_guard lock(m_mutex);
    return m_logonReply;
}

QStringList RecordingSyncDelegate::ids() const
{
    const std::lock_guard lock(m_mutex);
    return m_ids;
}

QStringList RecordingSyncDelegate::idRows() const
{
    const std::lock_guard lock(m_mutex);
    return m_idRows;
}

bool RecordingSyncDelegate::contentsAboutToBeSentForConduit(const QMap<QString, QString> &contentById, quint64 conduit)
{
    Q_UNUSED(conduit);
    const std::lock_guard lock(m_mutex);
    // Merging replaces the content of an id already present. The method always returns true.
    m_sentContents.insert(contentById);
    return true;
}

QMap<QString, QString> RecordingSyncDelegate::sentContents() const
{
    const std::lock_guard lock(m_mutex);
    return m_sentContents;
}

QList<QVariantMap> RecordingSyncDelegate::listedRecords() const
{
    const std::lock_guard lock(m_mutex);
    return m_listed;
}

QList<QVariantMap> RecordingSyncDelegate::updateIds() const
{
    const std::lock_guard lock(m_mutex);
    return m_updateIds;
}

QList<bool> RecordingSyncDelegate::remainOnUpdate() const
{
    const std::lock_guard lock(m_mutex);
    return m_remainOnUpdate;
}

bool RecordingSyncDelegate::remainOnList() const
{
    const std::lock_guard lock(m_mutex);
    return m_remainOnList;
}

// m_logonReply and m_remainOnList are not reset here and keep their last values.
void RecordingSyncDelegate::clear()
{
    const std::lock_guard lock(m_mutex);
    m_endings.clear();
    m_errors.clear();
    m_ids.clear();
    m_idRows.clear();
    m_listed.clear();
    m_sentContents.clear();
    m_updateIds.clear();
    m_remainOnUpdate.clear();
}

HMWiFiSync::Timing fastTiming()
{
    // Zero logon pause and retries of tens of milliseconds keep the connect and retry loops short,
    // while the logon and command timeouts still leave seconds for the local peer to answer.
    HMWiFiSync::Timing timing;
    timing.logonPause = std::chrono::milliseconds(0);
    timing.connectionTryWindow = std::chrono::milliseconds(400);
    timing.passiveRetryDelay = std::chrono::milliseconds(20);
    timing.waitRetryDelay = std::chrono::milliseconds(20);
    timing.idListRetryPause = std::chrono::milliseconds(20);
    timing.logonTimeoutSeconds = 2.0;
    timing.commandTimeoutSeconds = 5.0;
    return timing;
}

PeerHarness::PeerHarness(HMWiFiSync::Timing timing)
{
    preparePhoneLinkTests();
    phonepeer::PhonePeer::Options options;
    // Port 0 lets the peer bind a free port, which is read back through port() for the sync
    // client.
    options.port = 0;
    m_peer = std::make_unique<phonepeer::PhonePeer>(options);
    QString problem;
    if (!m_peer->start(problem))
        ADD_FAILURE() << "the phone peer did not start: " << problem.toStdString();
    HMWiFiSync::ConnectionSettings settings;
    settings.deviceType = 2;
    settings.ipAddress = QStringLiteral("127.0.0.1");
    // The peer's device id serves as both device name and password.
    settings.deviceName = m_peer->deviceId();
    settings.password = m_peer->deviceId();
    m_sync = std::make_unique<HMWiFiSync>(settings, timing);
    m_sync->setServerPort(m_peer->port());
    m_sync->setDelegate(&m_delegate);
    QString error;
    (void)m_sync->setup(error);
}

PeerHarness::~PeerHarness()
{
    // The sync object is destroyed while the peer is still running, and only then is the peer
    // stopped.
    m_sync.reset();
    m_peer->stop();
}

bool PeerHarness::logOn()
{
    // Fails at once if the logon cannot be started. Otherwise it waits for either outcome and
    // succeeds only on exactly one "logon:1".
    if (!m_sync->logon())
        return false;
    const bool replied = testsupport::waitUntil(
        [this] { return m_delegate.count(QStringLiteral("logon:1")) + m_delegate.count(QStringLiteral("logon:0")) > 0; });
    return replied && m_delegate.count(QStringLiteral("logon:1")) == 1;
}

void preparePhoneLinkTests()
{
    // One folder for the whole test executable, set before anything reads the folders.
    static QTemporaryDir s_home;
    // The lambda runs once per process, so home is redirected once; the static s_home keeps the
    // folder alive until the executable exits.
    static const bool s_isPrepared = [] {
        testsupport::pointHomeAt(s_home.path());
        return true;
    }();
    Q_UNUSED(s_isPrepared);
    ensureApplication();
}

std::unique_ptr<QProcess> startSyncDriver(const QString &home, const QStringList &arguments, const QString &shellPrefix)
{
    auto driver = std::make_unique<QProcess>();
    // TZ is forced to UTC, and the merged channels let readAll return stdout and stderr together.
    driver->setProcessEnvironment(driverEnvironment(home, {{QStringLiteral("TZ"), QStringLiteral("UTC")}}));
    driver->setProcessChannelMode(QProcess::MergedChannels);
    if (shellPrefix.isEmpty()) {
        driver->start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments);
        return driver;
    }
    // With a prefix P, the command becomes P exec '<driver>' '--port' '5000'. exec replaces the
    // shell with the driver, so the QProcess ends when the driver does.
    QString command = shellPrefix + QStringLiteral(" exec '") + QStringLiteral(HM_SYNC_ONCE_PATH) + u'\'';
    for (const QString &argument : arguments)
        command += QStringLiteral(" '") + argument + u'\'';
    driver->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    return driver;
}

::testing::AssertionResult runSyncDriverToEnd(const QString &home, const QStringList &arguments, int limitMs)
{
    const std::unique_ptr<QProcess> driver = startSyncDriver(home, arguments);
    if (!driver->waitForFinished(limitMs))
        return ::testing::AssertionFailure() << "the driver did not end";
    // Only a normal exit with code 0 counts as success; a crash or a nonzero code reports the
    // merged output.
    if (driver->exitStatus() == QProcess::NormalExit && driver->exitCode() == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << driver->exitCode() << ": " << driver->readAll().toStdString();
}

QStringList folderStoreDriverArguments(const phonepeer::PhonePeer &peer, const QString &contactsFolder,
                                       const QString &calendarsFolder)
{
    // A logon pause of 0 matches fastTiming, and --create-profile lets the driver build its
    // profile from these arguments.
    return {QStringLiteral("--create-profile"), QStringLiteral("--phone-id"), peer.deviceId(),
            QStringLiteral("--port"), QString::number(peer.port()), QStringLiteral("--logon-pause-ms"),
            QStringLiteral("0"), QStringLiteral("--contacts-folder"), contactsFolder,
            QStringLiteral("--calendars-folder"), calendarsFolder};
}

std::unique_ptr<phonepeer::PhonePeer> startPhonePeer(int port, const QString &dataFile)
{
    phonepeer::PhonePeer::Options options;
    // Unlike PeerHarness, the caller picks the port, and the data file decides what the peer
    // holds.
    options.port = port;
    options.dataFile = dataFile;
    auto peer = std::make_unique<phonepeer::PhonePeer>(options);
    QString problem;
    if (!peer->start(problem))
        ADD_FAILURE() << "the phone peer did not start: " << problem.toStdString();
    return peer;
}

void registerLoopbackTransport(int port, double commandTimeoutSeconds)
{
    // Registers a factory under transport key 1. Each client it builds gets fastTiming with the
    // given command timeout and talks to the fixed port.
    HMSyncController::registerTransport(
        1, [port, commandTimeoutSeconds](const std::shared_ptr<HMSyncControllerConfigurationProtocol> &configuration)
               -> std::unique_ptr<HMSyncClient> {
            HMWiFiSync::Timing timing = fastTiming();
            timing.commandTimeoutSeconds = commandTimeoutSeconds;
            std::unique_ptr<HMWiFiSync> sync = HMWiFiSync::initWithConfiguration(configuration, timing);
            sync->setServerPort(port);
            return sync;
        });
}

std::shared_ptr<HMProfile> newLoopbackProfile(HMProfileManager &manager, const QString &deviceId)
{
    // Every sync kind starts disabled, so a test turns on only the ones it exercises.
    std::shared_ptr<HMProfile> profile = manager.newProfile();
    profile->setDeviceTypeName(QStringLiteral("android"));
    profile->setSyncMethodName(QStringLiteral("wifi"));
    profile->setContactManagerName(QStringLiteral("ContactManagerApple"));
    profile->setContactManager(HMContactManager::Apple);
    profile->setHhIpAddress(QStringLiteral("127.0.0.1"));
    profile->setHhPassword(deviceId);
    profile->setContactSyncEnabled(false);
    profile->setCalendarSyncEnabled(false);
    profile->setTaskSyncEnabled(false);
    profile->setMemoSyncEnabled(false);
    return profile;
}

QMap<QString, QString> phoneFields(std::initializer_list<std::pair<const char *, QString>> fields)
{
    QMap<QString, QString> result;
    // Keys are read as Latin-1, and a repeated key keeps its last value, e.g.
    // {{"x","1"},{"x","2"}} maps x to "2".
    for (const auto &[key, value] : fields)
        result.insert(QLatin1String(key), value);
    return result;
}

QProcessEnvironment driverEnvironment(const QString &home, const QMap<QString, QString> &extra)
{
    // Starts from the system environment so PATH and similar stay available. With home /tmp/h,
    // XDG_CONFIG_HOME becomes /tmp/h/config.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    // The extra entries are applied last, so they can override HOME and the XDG entries as well.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

void killDriverAndResume(const QString &home, const QStringList &arguments, const std::function<bool()> &killWhen,
                         const QMap<QString, QString> &extraEnvironment)
{
    QProcess killed;
    killed.setProcessEnvironment(driverEnvironment(home, extraEnvironment));
    // Unlike startSyncDriver, no TZ is added here and stdout and stderr stay separate.
    killed.start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments);
    ASSERT_TRUE(killed.waitForStarted());
    // Waits until killWhen reports progress or the first run has already ended, for at most 90
    // seconds.
    EXPECT_TRUE(testsupport::waitUntil([&] { return killWhen() || killed.state() == QProcess::NotRunning; },
                                       std::chrono::seconds(90)))
        << "the first run wrote nothing";
    killed.kill();
    // A run that ended on its own before the kill is fine too: the next run checks the same.
    ASSERT_TRUE(killed.state() == QProcess::NotRunning || killed.waitForFinished(10000));
    // Even the interrupted run must not have exited with code 2; its stderr is shown if it did.
    ASSERT_NE(killed.exitCode(), 2) << killed.readAllStandardError().toStdString();

    // The second run uses the same home and arguments, so it starts from whatever state the first
    // run left behind, and it must end with code 0.
    QProcess resumed;
    resumed.setProcessEnvironment(driverEnvironment(home, extraEnvironment));
    resumed.start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments);
    // The driver's own time limit (its --timeout) ends a run that hangs; this one only outlasts it.
    ASSERT_TRUE(resumed.waitForFinished(300000));
    ASSERT_EQ(resumed.exitCode(), 0) << resumed.readAllStandardOutput().toStdString()
                                     << resumed.readAllStandardError().toStdString();
}
