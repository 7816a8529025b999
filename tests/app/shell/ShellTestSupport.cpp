/*
 * Shared fixtures and helpers for the shell tests. A global googletest environment creates the one
 * QApplication. TemporaryHome points the home and XDG variables into a temporary folder and
 * restores them when destroyed. LaunchedShell::SetUp builds the defaults, the manual scheduler,
 * the scripted alert responder and a recording workspace opener, and launch() then creates the
 * application and delegate on top of them. TearDown releases the delegate and application, drains
 * the main queue and resets process-wide state (log level, opener, appearance override, clock
 * source, synchronizing flag) so nothing leaks into the next test. The free helpers save a profile
 * and read or trigger menu items by their displayed title.
 */
#include "ShellTestSupport.h"

#include "ManualStepScheduler.h"
#include "app/HMMainWindowController.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/appkit/Appearance.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Clock.h"
#include "support/TestSupport.h"
#include "sync/HMBackgroundSyncManager.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QWindow>

namespace {

// TemporaryHome saves these variables, redirects them into its folder and restores them;
// environment() also passes each one on to a child process.
const char *const kHomeVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                     "XDG_RUNTIME_DIR"};

// Widgets need one application object for the whole test program; it renders offscreen unless the
// process was given a platform (the sheet tests run on a virtual X display).
class WidgetsEnvironment final : public testing::Environment
{
public:
    void SetUp() override
    {
        // A platform already chosen by the caller is kept, and offscreen applies only when none is
        // set.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // The argument count and vector are members because QApplication keeps referring to them
        // for its whole lifetime, so they must outlive m_application.
        m_application = std::make_unique<QApplication>(m_argc, m_argv);
        // Tests hide and close windows, and otherwise closing the last one would quit the
        // application while an event loop runs.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override { m_application.reset(); }

private:
    int m_argc = 1;
    // The name is kept in a writable array because argv entries are non-const char pointers; the
    // 14 characters plus the terminator fit in 16.
    char m_name[16] = "test_app_shell";
    char *m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_application;
};

// Registered during static initialisation; googletest takes ownership of the environment and calls
// SetUp before the first test and TearDown after the last.
[[maybe_unused]] testing::Environment *const s_environment =
    testing::AddGlobalTestEnvironment(new WidgetsEnvironment);

// Counts the key presses that reach the object it filters.
class KeyPressCounter final : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress)
            ++count;
        // Returning false lets every event, key presses included, continue to its target, so the
        // counter only observes.
        return false;
    }
    int count = 0;
};

} // namespace

TemporaryHome::TemporaryHome()
{
    // Every value is saved before any is changed. An unset variable is saved as a null QByteArray,
    // which the destructor turns back into an unset variable rather than an empty one.
    for (const char *name : kHomeVariables)
        m_savedVariables.append({QByteArray(name), qgetenv(name)});
    testsupport::pointHomeAt(m_folder.path());
    // Set after pointHomeAt, so the cache always lands in the "cache" subfolder of the temporary
    // folder.
    qputenv("XDG_CACHE_HOME", (m_folder.path() + QStringLiteral("/cache")).toUtf8());
    // Its own session too: the program's one-instance lock and socket live in the runtime folder.
    const QString runtime = m_folder.path() + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    // Owner-only permissions on the runtime folder, as the XDG base directory specification asks
    // of XDG_RUNTIME_DIR.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
}

TemporaryHome::~TemporaryHome()
{
    // Each variable gets back exactly what it had: the saved value, or no variable at all if it
    // was unset.
    for (const auto &[name, value] : std::as_const(m_savedVariables)) {
        if (value.isNull())
            qunsetenv(name.constData());
        else
            qputenv(name.constData(), value);
    }
}

QString TemporaryHome::dataFolder() const
{
    return path() + QStringLiteral("/data/com.harrowmere.Harrowmere");
}

QString TemporaryHome::logFolder() const
{
    return path() + QStringLiteral("/state/Harrowmere/Logs");
}

QString TemporaryHome::autostartFolder() const
{
    return path() + QStringLiteral("/config/autostart");
}

// Builds a small environment for a child process. It holds the six home variables as they are now,
// which point into this home while it lives, then the offscreen platform, UTC, a C.UTF-8 locale
// and the parent's PATH and ASAN_OPTIONS. An unset variable becomes "NAME=" with an empty value.
QStringList TemporaryHome::environment() const
{
    QStringList environment;
    for (const char *name : kHomeVariables)
        environment.append(QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name)));
    environment << QStringLiteral("QT_QPA_PLATFORM=offscreen") << QStringLiteral("TZ=UTC")
                << QStringLiteral("LANG=C.UTF-8") << QStringLiteral("PATH=") + qEnvironmentVariable("PATH")
                << QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS");
    return environment;
}

// A positive intervalCode enables background sync, and the code is stored as the interval either
// way: 30 gives an enabled profile with interval 30, while 0 gives a disabled profile with
// interval 0. A failed save is only a non-fatal failure, so the profile is still returned.
std::shared_ptr<HMProfile> saveProfile(platform::UserDefaults &userDefaults, const QString &name,
                                       const QString &contactManager, qint64 intervalCode)
{
    HMProfileManager manager(userDefaults);
    const std::shared_ptr<HMProfile> profile = manager.newProfile();
    profile->setName(name);
    profile->setContactManagerName(contactManager);
    profile->setBackgroundSyncEnabled(intervalCode > 0);
    profile->setBackgroundSyncInterval(intervalCode);
    EXPECT_TRUE(manager.saveProfile(*profile));
    return profile;
}

// Separators become "-" and every ampersand is dropped, so expected lists can be written as
// displayed text.
QStringList menuTitles(const QMenu &menu)
{
    QStringList titles;
    for (const QAction *action : menu.actions())
        titles.append(action->isSeparator() ? QStringLiteral("-") : QString(action->text()).remove(u'&'));
    return titles;
}

// Only the first action with a matching title is triggered. With no match the failure is non-fatal
// and lists the menu's titles joined by "|", so the test goes on.
void triggerMenuItem(QMenu &menu, const QString &title)
{
    for (QAction *action : menu.actions()) {
        if (QString(action->text()).remove(u'&') == title) {
            action->trigger();
            return;
        }
    }
    ADD_FAILURE() << "no menu item " << title.toStdString() << " in " << menuTitles(menu).join(QLatin1Char('|')).toStdString();
}

void LaunchedShell::SetUp()
{
    // The home comes first because the defaults file lives inside it.
    m_home = std::make_unique<TemporaryHome>();
    m_defaults = std::make_unique<platform::UserDefaults>(m_home->path() + QStringLiteral("/defaults.plist"));
    m_scheduler = std::make_shared<ManualStepScheduler>();
    m_alerts = std::make_unique<platform::ScriptedAlertResponder>();
    // The opener is process-wide. It records each request instead of opening anything and reports
    // success; TearDown clears it because the lambda captures this.
    platform::Workspace::sharedWorkspace().setOpener([this](platform::Workspace::RequestKind kind, const QUrl &url) {
        m_workspaceRequests.append({kind, url});
        return true;
    });
    // Each test starts in the light appearance and with no sync marked as running.
    platform::Appearance::shared().setOverride(false);
    GlobalVariables::setIsSynchronizing(false);
}

void LaunchedShell::TearDown()
{
    // The delegate and application go first. Draining the main queue then runs work they left
    // queued while the temporary home still exists.
    m_delegate.reset();
    m_application.reset();
    platform::DispatchQueue::runMainQueueUntilEmpty();
    // The log is flushed before its level is switched off, so pending messages are still written.
    DDLog::flushLog();
    ddLogLevel.store(LOG_LEVEL_OFF);
    platform::Workspace::sharedWorkspace().setOpener({});
    platform::Appearance::shared().setOverride(std::nullopt);
    platform::Clock::setSource({});
    GlobalVariables::setIsSynchronizing(false);
    m_alerts.reset();
    // The home goes last, so the variables are restored only after everything using its folders is
    // gone.
    m_home.reset();
}

void LaunchedShell::launch(const QStringList &extraArguments)
{
    // The program name is the first argument and any extra arguments, such as
    // "--launched-at-login", follow it.
    m_application = std::make_unique<platform::Application>(QStringList{QStringLiteral("harrowmere")} + extraArguments);
    m_delegate = std::make_unique<HMAppDelegate>();
    m_delegate->setUserDefaults(*m_defaults);
    // The factory captures the defaults pointer and its own copy of the shared scheduler, not
    // this, so the managers it builds keep the scheduler alive on their own.
    platform::UserDefaults *const defaults = m_defaults.get();
    const std::shared_ptr<ManualStepScheduler> scheduler = m_scheduler;
    m_delegate->setBackgroundSyncManagerFactory([defaults, scheduler] {
        return std::make_shared<HMBackgroundSyncManager>(*defaults, scheduler->function(), [] { return false; });
    });
    // This hook lets a test adjust the delegate after the factory is set but before the
    // application finishes launching.
    if (m_beforeLaunch)
        m_beforeLaunch(*m_delegate);
    // The delegate is set before finishLaunching so the launch callbacks reach it.
    m_application->setDelegate(m_delegate.get());
    m_application->finishLaunching();
}

QStringList LaunchedShell::alertTexts() const
{
    QStringList texts;
    for (const auto &alert : m_alerts->recordedAlerts())
        texts.append(alert.messageText);
    return texts;
}

bool LaunchedShell::pressKey(int key, Qt::KeyboardModifiers modifiers)
{
    // Showing the window gives it a native window, and the key is sent to that QWindow as a real
    // key press would be.
    QDialog *const window = m_delegate->mainWindowController()->window();
    window->show();
    QWindow *const handle = window->windowHandle();
    if (handle == nullptr) {
        ADD_FAILURE() << "the main window has no native window";
        return false;
    }
    // A consumed key press never reaches the window's widgets.
    KeyPressCounter counter;
    window->installEventFilter(&counter);
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(handle, &press);
    // Removed before the counter, a stack object, goes out of scope. A count of zero means a
    // shortcut or a focused child took the key; a key a child ignores travels up to the dialog and
    // is counted, which gives false.
    window->removeEventFilter(&counter);
    return counter.count == 0;
}
