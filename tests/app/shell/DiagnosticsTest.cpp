// The support key commands pressed on the main window of a launched application, the logging
// switches, the memory figures, the settings reset and the sleep and wake answers.
#include "OutlookPeerProcess.h"
#include "ShellTestSupport.h"

#include "app/HMDatabaseMaintenance.h"
#include "app/HMMainWindowController.h"
#include "app/HMWorkspaceFileRevealer.h"
#include "app/zip/HMFileRevealer.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/QtPrinters.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/ScriptedAlertResponder.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoopTimer.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/TestSupport.h"
#include "sync/HMBackgroundSyncManager.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>

namespace {

// Fixed instant that SetUp gives to platform::Clock, so stored expiry dates compare exactly. For
// example, the Control-L expiry must equal kNow plus one day, and the verbose expiry must equal
// kNow plus 172800 s, which is two days.
const QDateTime kNow(QDate(2026, 12, 7), QTime(12, 0), Qt::UTC);

// Fixture on LaunchedShell that pins the clock and adds two helpers: one that drives the shell
// into the active state, and one that lists stored profile files. The tests read m_delegate,
// m_defaults, m_home, m_alerts and m_workspaceRequests from the base.
class Diagnostics : public LaunchedShell
{
protected:
    // The base SetUp runs first, so the clock source is set after the shell's preparation, and
    // every test in the fixture reads kNow.
    void SetUp() override
    {
        LaunchedShell::SetUp();
        platform::Clock::setSource([] { return kNow; });
    }

    // Launches, then activates the delegate so it installs the key-command event monitor. Any test
    // that presses keys needs this first, because without the monitor pressKey reports the key as
    // not consumed.
    void launchActive()
    {
        launch();
        // Counts kApplicationDidBecomeActive notifications to check that each
        // applicationDidBecomeActive call posts exactly one. Two calls must give 2 and still leave
        // a monitor in place.
        int activations = 0;
        const platform::ObserverToken observer = platform::NotificationCenter::defaultCenter().addObserver(
            QStringLiteral("kApplicationDidBecomeActive"), nullptr, [&](const platform::Notification &) { ++activations; });
        m_delegate->applicationDidBecomeActive();
        m_delegate->applicationDidBecomeActive();
        EXPECT_EQ(activations, 2);
        ASSERT_TRUE(m_delegate->hasEventMonitor());
    }

    // Lists only files, not folders, that match *.settings directly in the data folder. The reset
    // tests count these, and each saved profile appears as its own profile filename plus
    // ".settings".
    QStringList settingsFileNames() const
    {
        return QDir(m_home->dataFolder()).entryList({QStringLiteral("*.settings")}, QDir::Files);
    }
};

// The first Control-L from the launched state turns logging on. It sets the level to INFO, stores
// LogLevel 7 with an expiry one day after kNow, and starts a log file that begins with a system
// information block. The second press turns logging off, stores 0, removes the expiry and writes
// the defaults file.
TEST_F(Diagnostics, ControlLTogglesLoggingWithItsAlertsExpiryAndLogFile)
{
    launchActive();
    EXPECT_TRUE(pressKey(Qt::Key_L, Qt::ControlModifier));
    EXPECT_EQ(ddLogLevel.load(), LOG_LEVEL_INFO);
    EXPECT_EQ(alertTexts(), QStringList{"Logging Enabled"});
    EXPECT_EQ(m_defaults->integerForKey(QStringLiteral("LogLevel")), 7);
    EXPECT_EQ(m_defaults->dateForKey(QStringLiteral("LoggingExpiration")), kNow.addDays(1));
    // Flushes the logger so the file on disk holds the header and the level change before it is
    // read.
    DDLog::flushLog();
    // Exactly one log-*.txt file must exist in the log folder. The header checks below expect CRLF
    // line endings and "[SYSTEM INFO]" as the first bytes.
    const QStringList logs = QDir(m_home->logFolder()).entryList({QStringLiteral("log-*.txt")}, QDir::Files);
    ASSERT_EQ(logs.size(), 1) << "log folder " << m_home->logFolder().toStdString();
    QFile log(QDir(m_home->logFolder()).filePath(logs.front()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.startsWith("[SYSTEM INFO]\r\nSystem Version: ")) << text.left(200).toStdString();
    EXPECT_TRUE(text.contains("\r\nHarrowmere Version: Version ")) << text.toStdString();
    EXPECT_TRUE(text.contains("\r\nSystem Time Zone: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("  Log Level Changed to 7.\r\n")) << text.toStdString();

    // A press at INFO switches logging off rather than to another level. alertTexts() accumulates,
    // so the earlier alert is still expected in front of the new one.
    EXPECT_TRUE(pressKey(Qt::Key_L, Qt::ControlModifier));
    EXPECT_EQ(ddLogLevel.load(), LOG_LEVEL_OFF);
    EXPECT_EQ(alertTexts(), (QStringList{"Logging Enabled", "Logging Disabled"}));
    EXPECT_EQ(m_defaults->integerForKey(QStringLiteral("LogLevel")), 0);
    // The expiry key is removed outright: objectForKey answers an invalid QVariant, not a past
    // date.
    EXPECT_FALSE(m_defaults->objectForKey(QStringLiteral("LoggingExpiration")).isValid());
    // The toggle was written to disk: a fresh reader of the file sees it.
    platform::UserDefaults stored(m_home->path() + QStringLiteral("/defaults.plist"));
    EXPECT_EQ(stored.integerForKey(QStringLiteral("LogLevel")), 0);
}

// Rows run in order on one launched shell, so each row starts from the level the previous row
// left. For example, Control-L right after Control-P finds verbose and turns logging off. Each row
// checks whether the key was consumed, the alerts that press added, and the resulting log level.
TEST_F(Diagnostics, KeyCommandsDoTheirWorkAndPassOtherKeysOn)
{
    launchActive();
    // level is the expected ddLogLevel after the row. alerts lists only the alerts that this row's
    // press adds, not the whole history.
    struct Row { const char *name; int key; Qt::KeyboardModifiers modifiers; bool isConsumed; QStringList alerts; int32_t level; };
    const Row rows[] = {
        {"Control-P raises logging to verbose", Qt::Key_P, Qt::ControlModifier, true, {"Special Logging Enabled"}, 15},
        {"Control-L at verbose turns logging off", Qt::Key_L, Qt::ControlModifier, true, {"Logging Disabled"}, 0},
        {"a plain l passes on", Qt::Key_L, Qt::NoModifier, false, {}, 0},
        {"Control-Y without Shift passes on", Qt::Key_Y, Qt::ControlModifier, false, {}, 0},
        {"Control-Shift-Y runs database maintenance, which finds no database", Qt::Key_Y,
         Qt::ControlModifier | Qt::ShiftModifier, true,
         {"Click OK to begin database maintenance.",
          "Unable to complete database maintenance. Try closing Outlook if it's open."}, 0},
        {"Control-Shift-H switches the cloud to http", Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier, true,
         {"Quillnest configured for unsecure http protocol"}, 0},
        {"Control-Shift-H again switches it back", Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier, true,
         {"Quillnest configured for secure http protocol"}, 0},
        {"Alt-Q is not ours", Qt::Key_Q, Qt::AltModifier, false, {}, 0},
    };
    // Index into the growing alert list. mid(alertsBefore) isolates the current press's alerts,
    // then the index moves past them. For example, after the maintenance row it advances by 2.
    qsizetype alertsBefore = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // pressKey answers whether the event monitor consumed the key. Rows that expect false
        // check that the key passes on and changes neither alerts nor level.
        EXPECT_EQ(pressKey(row.key, row.modifiers), row.isConsumed);
        EXPECT_EQ(alertTexts().mid(alertsBefore), row.alerts);
        alertsBefore = alertTexts().size();
        EXPECT_EQ(ddLogLevel.load(), row.level);
    }
    // The two Control-Shift-H rows toggle the unsecure-http setting on and then back off, so it
    // must end false.
    EXPECT_FALSE(m_defaults->boolForKey(QStringLiteral("quillnestUseUnsecureHttp")));

    // Each command records one workspace request, in press order. Control-D selects the log folder
    // and Control-Shift-I the data folder; only the first request's kind is checked.
    EXPECT_TRUE(pressKey(Qt::Key_D, Qt::ControlModifier));
    EXPECT_TRUE(pressKey(Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier));
    ASSERT_EQ(m_workspaceRequests.size(), 2);
    EXPECT_EQ(m_workspaceRequests.at(0).first, platform::Workspace::RequestKind::SelectFile);
    EXPECT_EQ(m_workspaceRequests.at(0).second.toLocalFile(), m_home->logFolder());
    EXPECT_EQ(m_workspaceRequests.at(1).second.toLocalFile(), m_home->dataFolder());

    // Once the application is no longer active the commands are not watched.
    m_delegate->applicationWillResignActive();
    // Resigning active removes the monitor, so Control-L is not consumed, and the level stays off
    // as the last table row left it.
    EXPECT_FALSE(m_delegate->hasEventMonitor());
    EXPECT_FALSE(pressKey(Qt::Key_L, Qt::ControlModifier));
    EXPECT_EQ(ddLogLevel.load(), LOG_LEVEL_OFF);
}

// Records what the support archive asks the file manager to show.
class RecordingRevealer final : public HMFileRevealer
{
public:
    // Stores each requested path instead of revealing it, so a test can wait for the list to grow
    // and read the last entry.
    void revealFile(const QString &path) override { revealed.append(path); }
    // Paths in call order. The archive test compares its size before and after each press.
    QStringList revealed;
};

// Control-Shift-E and Control-Shift-B each write SupportLogs.zip into the log folder and pass its
// path to the installed revealer. With HMWorkspaceFileRevealer installed, the same command also
// makes a workspace request and shows an alert whose Copy Path answer puts the path on the
// clipboard.
TEST_F(Diagnostics, ControlShiftEAndBPackTheSupportArchiveInTheLogFolder)
{
    launchActive();
    const auto revealer = std::make_shared<RecordingRevealer>();
    m_delegate->setFileRevealer(revealer);
    const QString archive = m_home->logFolder() + QStringLiteral("/SupportLogs.zip");
    struct Row { const char *name; int key; };
    const Row rows[] = {{"Control-Shift-E", Qt::Key_E}, {"Control-Shift-B", Qt::Key_B}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Deletes the previous row's archive so the checks below read only the file this press
        // produced.
        QFile::remove(archive);
        const qsizetype revealedBefore = revealer->revealed.size();
        EXPECT_TRUE(pressKey(row.key, Qt::ControlModifier | Qt::ShiftModifier));
        // The reveal arrives after pressKey returns, so the test polls until the revealer's list
        // grows past its size before the press.
        ASSERT_TRUE(testsupport::waitUntil([&] { return revealer->revealed.size() > revealedBefore; }))
            << "awaited the archive's reveal";
        EXPECT_EQ(revealer->revealed.back(), archive);
        QFile zip(archive);
        ASSERT_TRUE(zip.open(QIODevice::ReadOnly)) << archive.toStdString();
        // Every zip archive begins with the local-file-header signature PK\x03\x04, so these four
        // bytes show the file is a zip.
        EXPECT_TRUE(zip.read(4) == QByteArray("PK\x03\x04", 4)) << "not a zip archive";
        // Zip headers store entry names uncompressed, so a plain byte search finds the entry
        // textFile.txt.
        EXPECT_TRUE(zip.readAll().contains("textFile.txt"));
    }
    // Without Shift the letters are not commands.
    EXPECT_FALSE(pressKey(Qt::Key_E, Qt::ControlModifier));

    // The application's own revealer asks the file manager and also says where the archive went, with
    // the path to copy: a desktop without a file manager shows nothing else.
    m_delegate->setFileRevealer(std::make_shared<HMWorkspaceFileRevealer>());
    // Clears the clipboard so the wait below succeeds only when the Copy Path answer has put the
    // archive path there.
    QGuiApplication::clipboard()->clear();
    const qsizetype alertsBefore = m_alerts->recordedAlerts().size();
    // Scripts the next alert's answer as the second button, Copy Path, which is what leads to the
    // clipboard write.
    m_alerts->appendReturnCode(platform::NSAlertSecondButtonReturn);
    EXPECT_TRUE(pressKey(Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier));
    ASSERT_TRUE(testsupport::waitUntil([&] { return QGuiApplication::clipboard()->text() == archive; }))
        << "awaited the archive's path on the clipboard";
    // Exactly one new alert is shown: its message, the archive path as informative text, and OK
    // before Copy Path.
    ASSERT_EQ(m_alerts->recordedAlerts().size(), alertsBefore + 1);
    EXPECT_EQ(m_alerts->recordedAlerts().back().messageText, QStringLiteral("The support logs were saved."));
    EXPECT_EQ(m_alerts->recordedAlerts().back().informativeText, archive);
    EXPECT_EQ(m_alerts->recordedAlerts().back().buttonTitles, (QStringList{"OK", "Copy Path"}));
    // The workspace revealer also records a workspace request whose URL is the archive itself.
    ASSERT_FALSE(m_workspaceRequests.isEmpty());
    EXPECT_EQ(m_workspaceRequests.back().second.toLocalFile(), archive);
}

// A maintenance that compacts successfully, to show the success text is reachable.
class CompactingDatabase final : public HMDatabaseMaintenance
{
public:
    // Both maintenance steps report success without touching any file, so vacuumSqliteDatabase
    // reaches its completion alert.
    bool setSqliteFile() override { return true; }
    bool vacuumDatabase() override { return true; }
};

// HMUnlocatedOutlookDatabase finds no database, so its vacuum fails. After CompactingDatabase is
// installed, the delegate shows the prompt and then "Database maintenance complete", and no
// failure text appears.
TEST_F(Diagnostics, DatabaseMaintenanceReportsSuccessOnlyWhenTheVacuumRan)
{
    launch();
    EXPECT_FALSE(HMUnlocatedOutlookDatabase().vacuumDatabase());
    m_delegate->setDatabaseMaintenance(std::make_shared<CompactingDatabase>());
    m_delegate->vacuumSqliteDatabase();
    EXPECT_EQ(alertTexts(), (QStringList{"Click OK to begin database maintenance.", "Database maintenance complete"}));
}

// The command on the simulated Outlook's database: compacted while nobody holds it; refused while
// Outlook holds its lock, and when no database is found at all.
TEST_F(Diagnostics, DatabaseMaintenanceCompactsOutlooksDatabase)
{
    launch();
    OutlookPeerProcess peer;
    ASSERT_TRUE(peer.isReady());
    // Both failure cases share this text: no database found, and database held by its lock.
    const QString failed = QStringLiteral("Unable to complete database maintenance. Try closing Outlook if it's open.");
    m_delegate->vacuumSqliteDatabase();
    // The test's own home holds no database, so the first run fails.
    EXPECT_EQ(alertTexts().last(), failed) << "no database under this home";
    // Points the home at the peer's, so the next run finds its database while the peer holds no
    // lock, and compacting succeeds.
    testsupport::pointHomeAt(peer.home());
    m_delegate->vacuumSqliteDatabase();
    EXPECT_EQ(alertTexts().last(), QStringLiteral("Database maintenance complete"));
    // Tells the peer to take its database lock. The third run must then fail with the same text as
    // a missing database.
    peer.control({{QStringLiteral("op"), QStringLiteral("switches")}, {QStringLiteral("lockDatabase"), true}});
    m_delegate->vacuumSqliteDatabase();
    EXPECT_EQ(alertTexts().last(), failed);
    // Restores the fixture's home so teardown and later tests use their own folders.
    testsupport::pointHomeAt(m_home->path());
}

// turnOnVerboseLog sets VERBOSE, stores level 15, and sets the expiry 172800 s (two days) after
// kNow, twice the Control-L expiry. turnOffVerboseLog stores 0. Unlike the key commands, neither
// call shows an alert.
TEST_F(Diagnostics, VerboseSwitchesSetLevelExpiryAndStoredLevel)
{
    launch();
    m_delegate->turnOnVerboseLog();
    EXPECT_EQ(ddLogLevel.load(), LOG_LEVEL_VERBOSE);
    EXPECT_EQ(m_defaults->dateForKey(QStringLiteral("LoggingExpiration")), kNow.addSecs(172800));
    EXPECT_EQ(m_defaults->integerForKey(QStringLiteral("LogLevel")), 15);
    m_delegate->turnOffVerboseLog();
    EXPECT_EQ(ddLogLevel.load(), LOG_LEVEL_OFF);
    EXPECT_EQ(m_defaults->integerForKey(QStringLiteral("LogLevel")), 0);
    EXPECT_TRUE(alertTexts().isEmpty());
}

TEST_F(Diagnostics, MemoryFiguresAreMegabytesWithOneDecimal)
{
    // A bare delegate is enough for the memory figures, since nothing is launched.
    HMAppDelegate delegate;
    // One or more digits, a dot, one digit, then " MB", with any leading spaces allowed. For
    // example "  42.3 MB" matches, but "42 MB" and "42.31 MB" do not.
    const QRegularExpression figure(QStringLiteral("^ *[0-9]+\\.[0-9] MB$"));
    for (const QString &text : {delegate.getFreeMemory(), delegate.getApplicationMemory()})
        EXPECT_TRUE(figure.match(text).hasMatch()) << text.toStdString();
    // The total figure has the same shape but carries no unit.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^ *[0-9]+\\.[0-9]$")).match(delegate.totalAvailableMemory()).hasMatch());
    // Trims the figure, takes the text before the first space and parses it. For example "  42.3
    // MB" becomes "42.3", which is 42.3 and above 1.0.
    EXPECT_GT(delegate.getApplicationMemory().trimmed().section(QLatin1Char(' '), 0, 0).toDouble(), 1.0);
}

// One saved profile. The alert is answered with its second button, Cancel, so the profile file and
// the loaded profile both remain.
TEST_F(Diagnostics, CancelledResetKeepsEveryProfile)
{
    saveProfile(*m_defaults, QStringLiteral("Phone"), QStringLiteral("ContactManagerApple"), 30);
    launch();
    m_alerts->appendReturnCode(platform::NSAlertSecondButtonReturn);
    m_delegate->resetSettingsToDefault();
    // Waits until the scripted answer is used and exactly one alert is shown. It then drains the
    // main queue so any work queued after the answer has run before the checks.
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_alerts->remainingReturnCodes() == 0 && alertTexts().size() == 1; }));
    platform::DispatchQueue::runMainQueueUntilEmpty();
    const auto alert = m_alerts->recordedAlerts().front();
    EXPECT_EQ(alert.messageText, QStringLiteral("Are you sure you want to reset your settings?"));
    EXPECT_EQ(alert.informativeText, QStringLiteral("Reseting your settings can result in data loss and/or duplication."));
    EXPECT_EQ(alert.buttonTitles, (QStringList{"OK", "Cancel"}));
    EXPECT_EQ(alert.alertStyle, platform::AlertStyle::Warning);
    EXPECT_EQ(settingsFileNames().size(), 1);
    EXPECT_EQ(m_delegate->profiles().size(), 1);
}

// Two profiles are saved, and launch yields one background sync configuration and a running
// autosync timer. A confirmed reset during a running sync must replace the window, remove the
// profiles, schedules and timer, and then delete the file the sync writes back when it finishes.
TEST_F(Diagnostics, ResetRemovesProfilesTheirAutomaticSyncsAndWhatARunningSyncWritesBack)
{
    saveProfile(*m_defaults, QStringLiteral("Phone"), QStringLiteral("ContactManagerApple"), 30);
    saveProfile(*m_defaults, QStringLiteral("Outlook"), QStringLiteral("ContactManagerOutlook14"), 30);
    launch();
    m_delegate->observeSchedulingNotifications();
    ASSERT_EQ(m_delegate->backgroundSyncManager()->syncConfigurations().size(), 1u);
    ASSERT_TRUE(m_delegate->outlookAutosyncTimer());
    // Keeps the first loaded profile as the one being synchronised. The reset must not keep it,
    // nor let its file come back.
    const std::shared_ptr<HMProfile> syncing = m_delegate->profiles().front();
    const auto oldWindow = m_delegate->mainWindowController();
    // Marks a sync as running, so the reset proceeds while a sync can still write its profile
    // back.
    GlobalVariables::setIsSynchronizing(true);

    // Scripts the first button, OK, which confirms the reset.
    m_alerts->appendReturnCode(platform::NSAlertFirstButtonReturn);
    m_delegate->resetSettingsToDefault();
    // The reset replaces the main window controller, so the wait ends when the pointer differs
    // from the one saved before.
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_delegate->mainWindowController() != oldWindow; }))
        << "awaited the new main window";
    // Only the new window's default profile may be saved meanwhile (the progress sheet of the running
    // sync comes back over the new window, which then saves it).
    const auto hasFileOf = [&](const HMProfile &profile) {
        // True when the data folder holds this profile's filename plus ".settings".
        return settingsFileNames().contains(profile.filename() + QStringLiteral(".settings"));
    };
    // Zero files are allowed, or exactly one file that belongs to the new default profile.
    EXPECT_EQ(settingsFileNames().size(), hasFileOf(*m_delegate->profiles().front()) ? 1 : 0);
    // The new window finds no profile and starts one new, unsaved default profile.
    ASSERT_EQ(m_delegate->profiles().size(), 1);
    // Compares shared pointers, so even a profile with the same contents must be a new object.
    EXPECT_NE(m_delegate->profiles().front(), syncing);
    EXPECT_TRUE(m_delegate->backgroundSyncManager()->syncConfigurations().empty());
    EXPECT_FALSE(m_delegate->outlookAutosyncTimer());
    EXPECT_EQ(m_delegate->mainWindowController()->outlet<QLabel>(QStringLiteral("profileNameLabel"))->text(),
              m_delegate->profiles().front()->name());

    // The sync that ran saves its profile as it ends; the removed profile must not come back.
    HMProfileManager(*m_defaults).saveProfile(*syncing);
    // Right after the save the written-back file exists. The finish notification below is what
    // must get it removed.
    EXPECT_TRUE(hasFileOf(*syncing));
    GlobalVariables::setIsSynchronizing(false);
    // Clearing the running flag and posting kSynchronizationDidFinish is the ending the delegate
    // answers by deleting the written-back file.
    platform::NotificationCenter::defaultCenter().postNotificationName(QStringLiteral("kSynchronizationDidFinish"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !hasFileOf(*syncing); }))
        << "awaited the removal of the written-back profile";
}

// The workspace will-sleep notification stops the autosync timer. checkAutosyncTimersAfterWake
// creates it again with a 900 s (15 minute) interval. The screens-did-sleep notification also
// stops it.
TEST_F(Diagnostics, SleepStopsTheAutosyncTimerAndTheWakeCheckRestartsIt)
{
    saveProfile(*m_defaults, QStringLiteral("Outlook"), QStringLiteral("ContactManagerOutlook14"), 30);
    launch();
    ASSERT_TRUE(m_delegate->outlookAutosyncTimer());
    platform::Workspace::sharedWorkspace().notificationCenter().postNotificationName(
        QLatin1String(platform::NSWorkspaceWillSleepNotification));
    // The timer is stopped after the post returns, so the test polls for it.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !m_delegate->outlookAutosyncTimer(); }))
        << "awaited the timer's stop on sleep";
    m_delegate->checkAutosyncTimersAfterWake();
    ASSERT_TRUE(m_delegate->outlookAutosyncTimer());
    EXPECT_EQ(m_delegate->outlookAutosyncTimer()->timeInterval(), 900.0);
    platform::Workspace::sharedWorkspace().notificationCenter().postNotificationName(
        QLatin1String(platform::NSWorkspaceScreensDidSleepNotification));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !m_delegate->outlookAutosyncTimer(); }));
}

} // namespace
