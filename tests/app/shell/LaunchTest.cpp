// The harrowmere program started headless in a private home, and the launch steps in the test
// process: the start-up trace, the logging expiry, the configuration file and the import of the
// sandboxed edition's settings.
#include "ShellTestSupport.h"

#include "app/HMMainWindowController.h"
#include "foundation/Lumberjack/DDFileLogger.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/Lumberjack/DDLogFileManager.h"
#include "foundation/QtPrinters.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestSupport.h"
#include "sync/HMConfiguration.h"
#include "sync/HMProfile.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

// Expected start-up trace of a normal launch, with "showWindow called" appearing twice.
// loginLaunchTrace overwrites indices 1 and 14, so adding or removing an entry before them changes
// what those edits replace.
const QStringList kNormalLaunchTrace = {
    "applicationWillFinishLaunching", "Normal launch", "applicationDidFinishLaunching",
    "checkForUpgradeFromAppStoreVersion", "configureLogging", "[1]", "[2]", "[3]", "configureUserProfiles",
    "configureBackgroundSyncing", "showMainWindow", "showMainWindow[1]", "newMainWindowController allocated",
    "showWindow called", "showWindow called", "Assigning newWindowController to mainWindowController", "returning"};

// Returns a copy with entry inserted just after the first occurrence of after. If after is
// missing, indexOf gives -1 and the entry goes to the front.
QStringList traceWith(QStringList trace, const QString &after, const QString &entry)
{
    trace.insert(trace.indexOf(after) + 1, entry);
    return trace;
}

// A login launch differs in two places: index 1 says "Login launch", and index 14, the second
// "showWindow called", becomes the paint entry.
QStringList loginLaunchTrace()
{
    QStringList trace = kNormalLaunchTrace;
    trace[1] = QStringLiteral("Login launch");
    trace[14] = QStringLiteral("[newMainWindowController paint]");
    return trace;
}

// The trace file's entries in their numbered order; fails the test when a key is not the next number.
QStringList traceEntries(const QString &dataFolder)
{
    // The trace is a property-list dictionary whose keys are the decimal numbers "1", "2" and so
    // on.
    const platform::Result<QVariantMap> trace =
        platform::readPropertyListDictionary(dataFolder + QStringLiteral("/startuplog.plist"));
    if (!trace) {
        // An unreadable or missing trace adds one failure and answers an empty list, so the
        // caller's comparison fails with a readable diff.
        ADD_FAILURE() << trace.error().message().toStdString();
        return {};
    }
    QStringList entries;
    // Reads keys 1 to the dictionary's size. A gap shows as a failed type check. For example, keys
    // "1", "2" and "4" give size 3, and key "3" fails and adds an empty string.
    for (qsizetype number = 1; number <= trace->size(); ++number) {
        const QVariant entry = trace->value(QString::number(number));
        EXPECT_EQ(entry.typeId(), QMetaType::QString) << "entry " << number;
        entries.append(entry.toString());
    }
    return entries;
}

// Starts the program in the home and waits until its start-up trace ends with "returning" while it
// still runs; then stops it. Answers the trace.
QStringList runProgramUntilStarted(const TemporaryHome &home, const QStringList &arguments)
{
    // Removes the last run's trace so its final "returning" cannot satisfy this run's wait.
    QFile::remove(home.dataFolder() + QStringLiteral("/startuplog.plist"));
    QProcess program;
    program.setEnvironment(home.environment());
    // Passes the program's standard error through to the test's, so start-up errors appear in the
    // test output.
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(HM_HARROWMERE_PATH), arguments);
    EXPECT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();
    const QString tracePath = home.dataFolder() + QStringLiteral("/startuplog.plist");
    // The wait ends when the entry numbered by the dictionary's size, which is the last entry,
    // reads "returning", or when the program has exited.
    const bool isStarted = testsupport::waitUntil([&] {
        const platform::Result<QVariantMap> trace = platform::readPropertyListDictionary(tracePath);
        return program.state() != QProcess::Running
               || (trace && trace->value(QString::number(trace->size())).toString() == QLatin1String("returning"));
    });
    EXPECT_TRUE(isStarted) << "awaited the trace's last entry \"returning\"";
    // The wait also ends if the program exits early. This check tells that case apart from a
    // finished start-up.
    EXPECT_EQ(program.state(), QProcess::Running) << "the program ended during start-up: " << program.exitCode();
    // The program does not end by itself once started, so it is killed and reaped before the trace
    // is read.
    program.kill();
    program.waitForFinished(10000);
    return traceEntries(home.dataFolder());
}

class ProgramLaunch : public testing::Test
{
protected:
    // Each test gets its own temporary home, so runs within a test share files but tests do not.
    TemporaryHome m_home;
};

// A mistyped option is refused with a word on standard error and the usage's exit code, before
// anything starts.
TEST_F(ProgramLaunch, AnUnknownOptionIsRefusedBeforeAnythingStarts)
{
    QProcess program;
    program.setEnvironment(m_home.environment());
    // The misspelling is deliberate; the program must refuse it.
    program.start(QStringLiteral(HM_HARROWMERE_PATH), {QStringLiteral("--lauched-at-login")});
    ASSERT_TRUE(program.waitForFinished(20000)) << "the program started anyway";
    EXPECT_EQ(program.exitCode(), 2);
    EXPECT_EQ(QString::fromUtf8(program.readAllStandardError()),
              QStringLiteral("harrowmere: unknown option '--lauched-at-login'\nTry 'harrowmere --help' for more "
                             "information.\n"));
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    // No trace file appears, which shows the option was refused before any launch step ran.
    EXPECT_FALSE(QFileInfo::exists(m_home.dataFolder() + QStringLiteral("/startuplog.plist")));
}

TEST_F(ProgramLaunch, TraceHoldsTheOrderedStepsOfEachLaunchAndOnlyTheLatest)
{
    EXPECT_EQ(runProgramUntilStarted(m_home, {QStringLiteral("--launched-at-login")}), loginLaunchTrace());
    // The second start writes its own entries from "1" over the first start's.
    EXPECT_EQ(runProgramUntilStarted(m_home, {}), kNormalLaunchTrace);

    // Writes a profile into the standard defaults path the program reads. The third launch then
    // adds "showStatusBarMenu" after "configureBackgroundSyncing".
    platform::UserDefaults defaults(platform::UserDefaults::standardDefaultsPath());
    saveProfile(defaults, QStringLiteral("Phone"), QStringLiteral("ContactManagerApple"), 30);
    EXPECT_EQ(runProgramUntilStarted(m_home, {}),
              traceWith(kNormalLaunchTrace, QStringLiteral("configureBackgroundSyncing"), QStringLiteral("showStatusBarMenu")));

    const platform::Result<QVariantMap> configuration =
        platform::readPropertyListDictionary(m_home.dataFolder() + QStringLiteral("/HMConfiguration.plist"));
    ASSERT_TRUE(configuration) << configuration.error().message().toStdString();
    // After the three runs, the configuration file holds exactly these three keys, with
    // runInBackground true and hmVersion 0.
    EXPECT_EQ(configuration->keys(), (QStringList{"hmVersion", "lastRunDate", "runInBackground"}));
    EXPECT_EQ(configuration->value(QStringLiteral("runInBackground")), QVariant(true));
    EXPECT_EQ(configuration->value(QStringLiteral("hmVersion")), QVariant(qint64(0)));
}

// Runs the launch steps inside the test process through LaunchedShell, so the delegate's state can
// be inspected directly.
class ShellLaunch : public LaunchedShell
{
};

TEST_F(ShellLaunch, LoginLaunchLeavesTheApplicationHiddenWithoutTaskBarWindows)
{
    // A login launch hides the application, uses the accessory activation policy, and creates the
    // main window without showing it.
    launch({QStringLiteral("--launched-at-login")});
    EXPECT_TRUE(m_delegate->isLoginLaunch());
    EXPECT_TRUE(m_application->isHidden());
    EXPECT_EQ(m_application->activationPolicy(), platform::ActivationPolicy::Accessory);
    ASSERT_TRUE(m_delegate->mainWindowController());
    EXPECT_FALSE(m_delegate->mainWindowController()->window()->isVisible());
    EXPECT_EQ(traceEntries(m_home->dataFolder()), loginLaunchTrace());
}

// Before each launch the level is forced to VERBOSE, yet launch always sets it to OFF. An expiry
// 60 s in the past is removed, while one 3600 s ahead is kept.
TEST_F(ShellLaunch, EveryLaunchStartsWithLoggingOffAndDropsAPastExpiry)
{
    const QDateTime now(QDate(2026, 12, 7), QTime(12, 0), Qt::UTC);
    platform::Clock::setSource([now] { return now; });
    struct Row { const char *name; qint64 offsetSeconds; bool staysStored; };
    const Row rows[] = {{"an expiry in the past is removed", -60, false},
                        {"an expiry in the future stays", 3600, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_defaults->setObject(now.addSecs(row.offsetSeconds), QStringLiteral("LoggingExpiration"));
        ddLogLevel.store(LOG_LEVEL_VERBOSE);
        launch();
        EXPECT_EQ(ddLogLevel.load(), LOG_LEVEL_OFF);
        EXPECT_EQ(m_defaults->dateForKey(QStringLiteral("LoggingExpiration")).isValid(), row.staysStored);
        // Drops the delegate and application so the next row's launch starts fresh, while
        // m_defaults keeps what the row stored.
        m_delegate.reset();
        m_application.reset();
    }
}

TEST_F(ShellLaunch, ConfigurationIsStampedWithTheLaunchTimeAndProfilesAreLoaded)
{
    const QDateTime now(QDate(2026, 12, 7), QTime(9, 30), Qt::UTC);
    platform::Clock::setSource([now] { return now; });
    saveProfile(*m_defaults, QStringLiteral("Work phone"), QStringLiteral("ContactManagerApple"), 0);
    launch();
    ASSERT_TRUE(m_delegate->configuration());
    // lastRunDate equals the clock's time at launch, not the real time.
    EXPECT_EQ(m_delegate->configuration()->lastRunDate(), now);
    EXPECT_FALSE(m_delegate->configuration()->runInBackground());
    ASSERT_EQ(m_delegate->profiles().size(), 1);
    EXPECT_EQ(m_delegate->profiles().front()->name(), QStringLiteral("Work phone"));
    EXPECT_EQ(m_delegate->backgroundSyncManager()->delegate(), m_delegate.get());
    EXPECT_EQ(m_delegate->statusItem(), nullptr);
    ASSERT_TRUE(m_delegate->mainWindowController());
    EXPECT_TRUE(m_delegate->mainWindowController()->window()->isVisible());

    ASSERT_TRUE(m_delegate->fileLogger());
    // 20971520 bytes is 20 MiB per file. Files roll every 86400 s (one day), at most four are
    // kept, and they are written to the home's log folder.
    EXPECT_EQ(m_delegate->fileLogger()->maximumFileSize(), 20971520u);
    EXPECT_EQ(m_delegate->fileLogger()->rollingFrequency(), 86400.0);
    EXPECT_EQ(m_delegate->fileLogger()->logFileManager()->maximumNumberOfLogFiles(), 4u);
    EXPECT_EQ(m_delegate->fileLogger()->logFileManager()->logsDirectory(), m_home->logFolder());
}

// Writes a file with the given modification time.
void writeFileAt(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    // Creates the parent folders, so nested paths such as nested/b.settings can be written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
    file.flush();
    // The flush comes first so no buffered write reaches the file after its modification time is
    // set, since such a write would change it.
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// Each row uses a fresh home and defaults. The sandbox's settings files are imported only when
// their modification time is newer than the data folder's settings and newer than any stored copy
// date.
TEST_F(ShellLaunch, SandboxSettingsAreImportedOnlyWhenNewer)
{
    const QDateTime base(QDate(2026, 11, 1), QTime(8, 0), Qt::UTC);
    struct Row
    {
        const char *name;
        bool hasSource;
        qint64 sourceAgeSeconds;      // the sandbox's settings are this much older than the base
        qint64 destinationAgeSeconds; // the data folder's (negative: none)
        qint64 copiedAgeSeconds;      // the stored copy date, set as the import stores it (negative: none)
        bool isImported;
    };
    const Row rows[] = {
        {"no sandbox folder", false, 0, -1, -1, false},
        {"newer sandbox settings are copied", true, 0, 600, -1, true},
        {"older sandbox settings stay", true, 600, 0, -1, false},
        {"the same state was copied before", true, 0, 600, 0, false},
        {"a later copy date was stored", true, 600, 1200, 0, false},
        {"an earlier copy date lets it copy", true, 0, 1200, 600, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryHome home;
        platform::UserDefaults defaults;
        // The sandboxed edition's data folder inside the temporary home.
        const QString sandbox = home.path() + QStringLiteral("/.var/app/com.harrowmere.Harrowmere/data/com.harrowmere.Harrowmere");
        if (row.hasSource) {
            // Both settings files share one age, including the nested one. Import places
            // b.settings flat in the data folder, and notes.txt is never copied.
            writeFileAt(sandbox + QStringLiteral("/a.settings"), "first", base.addSecs(-row.sourceAgeSeconds));
            writeFileAt(sandbox + QStringLiteral("/nested/b.settings"), "second", base.addSecs(-row.sourceAgeSeconds));
            writeFileAt(sandbox + QStringLiteral("/notes.txt"), "not a setting", base);
        }
        if (row.destinationAgeSeconds >= 0)
            writeFileAt(home.dataFolder() + QStringLiteral("/old.settings"), "kept", base.addSecs(-row.destinationAgeSeconds));
        if (row.copiedAgeSeconds >= 0)
            defaults.setObject(base.addSecs(-row.copiedAgeSeconds).addMSecs(1), QStringLiteral("NSDateSandboxLastModifiedDateAtCopy"));
        HMAppDelegate delegate;
        delegate.setUserDefaults(defaults);
        // Calls the import step directly on a delegate that was never launched.
        delegate.checkForUpgradeFromAppStoreVersion();
        const QDir data(home.dataFolder());
        EXPECT_EQ(data.exists(QStringLiteral("a.settings")), row.isImported);
        EXPECT_EQ(data.exists(QStringLiteral("b.settings")), row.isImported);
        EXPECT_FALSE(data.exists(QStringLiteral("notes.txt")));
        if (row.isImported) {
            QFile imported(data.filePath(QStringLiteral("b.settings")));
            ASSERT_TRUE(imported.open(QIODevice::ReadOnly));
            EXPECT_EQ(imported.readAll(), QByteArray("second"));
            // Neither group nor other users may read the imported file.
            EXPECT_EQ(imported.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
            // After an import, the stored copy date is the source's modification time plus 1 ms.
            EXPECT_EQ(defaults.dateForKey(QStringLiteral("NSDateSandboxLastModifiedDateAtCopy")),
                      base.addSecs(-row.sourceAgeSeconds).addMSecs(1));
        }
    }
}

} // namespace
