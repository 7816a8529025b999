// The application delegate's start-up: the launch sequence and its trace, the import of the
// sandboxed edition's settings, logging, configuration and profiles, the main window, and the
// answers to activation, hiding, sleep, wake and appearance changes.
#include "app/HMAppDelegate.h"

#include "app/HMConfigurationManager.h"
#include "app/HMMainWindowController.h"
#include "datasources/calendar/HMBaseCalendarData.h"
#include "datasources/calendar/HMTaskEventKitHelper.h"
#include "foundation/GlobalVariables.h"
#include "foundation/HMFileManager.h"
#include "foundation/Lumberjack/DDFileLogger.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/Lumberjack/DDLogFileManager.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "outlook/HMOutlookSQLiteHelper.h"
#include "platform/appkit/Appearance.h"
#include "platform/appkit/Workspace.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "push/Client/HMXMPPClient.h"
#include "sync/HMConfiguration.h"
#include "sync/HMDataConfigurationSource.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QStandardPaths>

#include <map>

namespace {

// Runs the delegate's start-up in a fixed order and answers the application's later lifecycle
// events. applicationDidFinishLaunching notes whether this is a login launch, then runs
// launchStepsUpToProfiles (settings import from the sandboxed folder, logging, configuration,
// background sync manager, profiles) and launchStepsFromBackgroundSyncing (background syncing,
// configuration save, window, observers, menu and status item). Each step adds a numbered entry to
// m_startupLogDictionary, and the whole dictionary is rewritten as a property list in the data
// folder, so the file shows how far a start got. Sleep, wake and appearance callbacks capture the
// weak m_lifetime handle or a connection context, never a bare delegate pointer.
const QString kStartupLogFileName = QStringLiteral("startuplog.plist");
const QString kSandboxCopyDateKey = QStringLiteral("NSDateSandboxLastModifiedDateAtCopy");
// Limits handed to the file logger in configureLogging: the largest size of one log file, the
// rolling period in seconds, and how many log files are kept.
constexpr quint64 kMaximumLogFileSize = 20971520;
constexpr double kLogRollingFrequencySeconds = 86400.0;
constexpr quint64 kMaximumLogFiles = 4;
// Seconds between a screen wake and the check of the autosync timers in
// receiveScreenWakeNotification.
constexpr double kWakeCheckDelaySeconds = 15.0;
// Index of the Window menu in the bar makeMainMenu builds (application, File, Edit, View,
// Synchronize, Window), so it must change if that order does.
constexpr int kWindowMenuIndex = 5;
// A settings walk stops after this many items: a sandbox folder is a handful of files.
constexpr int kMaxWalkedItems = 10000;

// The settings files of a folder and its subfolders by date: each file's modification date (the
// previous file's when it has none) plus a thousandth of a second per file found before it, so that no
// two files share a date. Links are not followed.
std::map<QDateTime, QString> settingsFilesByDate(const QString &folder)
{
    std::map<QDateTime, QString> files;
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    // Date for files met before any file with a valid date: a thousand years before the epoch, so
    // they sort ahead of every dated file.
    QDateTime previousDate = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC).addYears(-1000);
    qint64 offsetMs = 0;
    // The cap counts every file the walk returns, skipped ones too, so it holds however few of
    // them are settings files.
    for (int count = 0; walk.hasNext() && count < kMaxWalkedItems; ++count) {
        const QFileInfo info(walk.next());
        const QString name = info.fileName();
        // A file is kept when its name contains either word: "prefs.plist" and
        // "sync-settings.json" are kept, "notes.txt" is not.
        if (info.isSymLink() || (!name.contains(QLatin1String("settings")) && !name.contains(QLatin1String("plist"))))
            continue;
        const QDateTime modified = info.lastModified().toUTC();
        if (modified.isValid())
            previousDate = modified;
        // Example: three kept files all dated 10:00:00.000 get keys 10:00:00.000, 10:00:00.001 and
        // 10:00:00.002; a fourth with no valid date then gets 10:00:00.003 from the third's date.
        // emplace keeps the first entry for a key.
        files.emplace(previousDate.addMSecs(offsetMs), info.filePath());
        ++offsetMs;
    }
    return files;
}

QDateTime mostRecentDate(const std::map<QDateTime, QString> &files)
{
    // The last key is the newest date plus that file's offset; an empty map gives an invalid
    // QDateTime, which callers test with isValid.
    return files.empty() ? QDateTime() : files.rbegin()->first;
}

} // namespace

QString HMAppDelegate::dataFolderPath() const
{
    // An empty path makes writeStringToFile keep its entry only in memory and makes the sandbox
    // import do nothing.
    return HMFileManager::dataStorageURL().toLocalFile();
}

void HMAppDelegate::writeStringToFile(const QString &text)
{
    HM_ASSERT(platform::DispatchQueue::isMainThread(), "the start-up trace is written on the main thread");
    // Entries are keyed "1", "2", "3" in call order; the entry is stored before the folder check,
    // so a later successful write still carries entries made while no folder was found.
    ++m_startupLogCounter;
    m_startupLogDictionary.insert(QString::number(m_startupLogCounter), text);
    const QString folder = dataFolderPath();
    if (folder.isEmpty())
        return;
    // The trace only helps support: a failed write must not disturb the start.
    static_cast<void>(platform::writePropertyList(QDir(folder).filePath(kStartupLogFileName), m_startupLogDictionary));
}

void HMAppDelegate::applicationWillFinishLaunching()
{
    // Runs before applicationDidFinishLaunching, so the menu bar exists before any window is
    // shown; a main menu that is already set is kept.
    writeStringToFile(QStringLiteral("applicationWillFinishLaunching"));
    platform::Application *const application = platform::Application::shared();
    if (application != nullptr && application->mainMenu() == nullptr)
        application->setMainMenu(makeMainMenu());
}

void HMAppDelegate::applicationDidFinishLaunching()
{
    platform::Application *const application = platform::Application::shared();
    // m_isLoginLaunch is read again by showMainWindow, which hides the application after
    // launchStepsFromBackgroundSyncing has made every start regular and active.
    m_isLoginLaunch = application != nullptr && application->isLaunchedAsLoginItem();
    if (m_isLoginLaunch) {
        writeStringToFile(QStringLiteral("Login launch"));
        application->hide();
        application->setActivationPolicy(platform::ActivationPolicy::Accessory);
    } else {
        writeStringToFile(QStringLiteral("Normal launch"));
    }
    writeStringToFile(QStringLiteral("applicationDidFinishLaunching"));
    // This order is needed: the second half dereferences m_configuration, which
    // configureApplication sets in the first.
    launchStepsUpToProfiles();
    launchStepsFromBackgroundSyncing();
}

void HMAppDelegate::launchStepsUpToProfiles()
{
    checkForUpgradeFromAppStoreVersion();
    writeStringToFile(QStringLiteral("checkForUpgradeFromAppStoreVersion"));
    configureLogging();
    writeStringToFile(QStringLiteral("configureLogging"));
    DDLogInfo(QStringLiteral("Configured Logging"));

    // An expiry date that has passed is removed from the defaults; an expiry still in the future,
    // or none, is left as is.
    const QDateTime expiration = userDefaults().dateForKey(QLatin1String(kLoggingExpirationKey));
    // The bare bracketed markers place a failed start between the steps around them in the trace
    // file.
    writeStringToFile(QStringLiteral("[1]"));
    if (expiration.isValid() && expiration < platform::Clock::now())
        userDefaults().removeObjectForKey(QLatin1String(kLoggingExpirationKey));
    writeStringToFile(QStringLiteral("[2]"));
    // Every start begins with logging off; only the logging switches raise it.
    ddLogLevel.store(LOG_LEVEL_OFF);

    configureApplication();
    writeStringToFile(QStringLiteral("[3]"));
    // A factory, when set, supplies the manager instead of a default one; the delegate is set as
    // its delegate so the manager can call back into it.
    m_backgroundSyncManager = m_backgroundSyncManagerFactory ? m_backgroundSyncManagerFactory()
                                                             : std::make_shared<HMBackgroundSyncManager>();
    m_backgroundSyncManager->setDelegate(this);
    // A manual sync of the desktop's stores fetches the chosen reminder lists anew before it runs.
    m_backgroundSyncManager->setRemindersListRebuilder([] {
        if (HMBaseCalendarData::isEventKitSystem())
            HMTaskEventKitHelper::rebuildTasksArray();
    });
    // The sync core does not link the push channel: it makes its push clients through this maker.
    HMBackgroundSyncManager::setPushClientMaker([] { return HMXMPPClient::init(); });
    writeStringToFile(QStringLiteral("configureUserProfiles"));
    DDLogInfo(QStringLiteral("configureUserProfiles"));
    configureUserProfiles();
}

void HMAppDelegate::launchStepsFromBackgroundSyncing()
{
    DDLogInfo(QStringLiteral("configureBackgroundSyncing"));
    writeStringToFile(QStringLiteral("configureBackgroundSyncing"));
    // The configuration is saved a second time here, after background syncing is configured; a
    // failed save is only logged and the start goes on.
    configureBackgroundSyncing();
    if (const platform::Status saved = HMConfigurationManager::saveConfigurationFileForCurrentApplication(*m_configuration);
        !saved)
        DDLogError(QStringLiteral("Could not save the configuration: %1").arg(saved.error().message()));

    if (platform::Application *const application = platform::Application::shared()) {
        application->setActivationPolicy(platform::ActivationPolicy::Regular);
        application->activateIgnoringOtherApps();
    }
    // The square pause/resume item exists only when the configuration asks to run in the
    // background; the main status item is made for every start by setMainStatus at the end.
    if (m_configuration->runInBackground()) {
        DDLogInfo(QStringLiteral("showStatusBarMenu"));
        writeStringToFile(QStringLiteral("showStatusBarMenu"));
        showStatusBarMenu();
    } else {
        DDLogInfo(QStringLiteral("!_configuration.runInBackground"));
    }
    DDLogInfo(QStringLiteral("showMainWindow"));
    writeStringToFile(QStringLiteral("showMainWindow"));
    showMainWindow();
    observeSchedulingNotifications();
    registerLaunchObservers();
    writeStringToFile(QStringLiteral("returning"));
    // The Window menu's tagged item is hidden once the window is shown; setMainStatus then builds
    // the main status item and its menu from whether the application is hidden.
    hideMainMenuWindowItem();
    setMainStatus();
}

void HMAppDelegate::checkForUpgradeFromAppStoreVersion()
{
    // The sandboxed (Flatpak) edition keeps its data folder under its own home.
    const QString home = QDir::homePath();
    const QString bundleIdentifier = platform::Bundle::bundleIdentifier();
    // Example: with home /home/u and bundle identifier a.b the source is
    // /home/u/.var/app/a.b/data/a.b.
    const QString source = QStringLiteral("%1/.var/app/%2/data/%2").arg(home, bundleIdentifier);
    const QString destination = dataFolderPath();
    // Nothing happens without a data folder or when the sandboxed folder does not exist.
    if (destination.isEmpty() || !QFileInfo(source).isDir())
        return;
    const std::map<QDateTime, QString> sourceFiles = settingsFilesByDate(source);
    const std::map<QDateTime, QString> destinationFiles = settingsFilesByDate(destination);
    const QDateTime sourceDate = mostRecentDate(sourceFiles);
    const QDateTime destinationDate = mostRecentDate(destinationFiles);
    // Copying goes on only when the sandboxed folder has settings files and the data folder has
    // none, or its newest date is older than the sandboxed folder's newest.
    if (sourceFiles.empty() || (destinationDate.isValid() && sourceDate <= destinationDate))
        return;
    // The newest source date already copied is kept in the defaults: stored 10:00 and source
    // newest 10:00 gives no copy; the source edited at 11:00 gives a new copy.
    const QDateTime copiedDate = userDefaults().dateForKey(kSandboxCopyDateKey);
    if (copiedDate.isValid() && copiedDate >= sourceDate)
        return;
    // The date is stored and written out before any file is copied, so a copy that fails part-way
    // is not tried again for the same source date.
    userDefaults().setObject(sourceDate, kSandboxCopyDateKey);
    static_cast<void>(userDefaults().synchronize());
    for (const auto &[date, path] : sourceFiles) {
        // Files from subfolders land flat in the data folder under their file name; of two with
        // the same name, the older in date order is copied and the later copy meets an existing
        // file.
        const QString target = QDir(destination).filePath(QFileInfo(path).fileName());
        // A copy onto an existing file fails and is left so: nothing of the destination is replaced.
        if (QFileInfo(path).isReadable() && QFile::copy(path, target))
            QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

void HMAppDelegate::configureLogging()
{
    // Each call makes a new logger and stores it in the member; the level is set off before it is
    // added, and launchStepsUpToProfiles sets it off again after the expiry check.
    m_fileLogger = std::make_shared<DDFileLogger>();
    m_fileLogger->setMaximumFileSize(kMaximumLogFileSize);
    m_fileLogger->setRollingFrequency(kLogRollingFrequencySeconds);
    m_fileLogger->logFileManager()->setMaximumNumberOfLogFiles(kMaximumLogFiles);
    ddLogLevel.store(LOG_LEVEL_OFF);
    DDLog::addLogger(m_fileLogger);
    DDLogVerbose(QStringLiteral("Logging started"));
}

void HMAppDelegate::configureApplication()
{
    // A missing configuration file gives the default configuration; either way the last-run date
    // is set to now and saved at once.
    std::shared_ptr<HMConfiguration> configuration = HMConfigurationManager::configurationFileForCurrentApplication();
    if (!configuration)
        configuration = HMConfigurationManager::defaultConfiguration();
    configuration->setLastRunDate(platform::Clock::now());
    if (const platform::Status saved = HMConfigurationManager::saveConfigurationFileForCurrentApplication(*configuration);
        !saved)
        DDLogError(QStringLiteral("Could not save the configuration: %1").arg(saved.error().message()));
    // m_configuration is set whether or not the save worked, so the later steps always have a
    // configuration.
    m_configuration = configuration;
}

void HMAppDelegate::configureUserProfiles()
{
    m_profileManager = std::make_shared<HMProfileManager>(userDefaults());
    m_profileManager->setConfiguration(m_configuration);
    // Default Outlook folders are saved through this manager; record counts come from the maps.
    const std::weak_ptr<HMProfileManager> manager = m_profileManager;
    HMOutlookSQLiteHelper::setProfileSaver([manager](const HMProfile &profile) {
        const std::shared_ptr<HMProfileManager> strong = manager.lock();
        return strong && strong->saveProfile(profile);
    });
    HMDataConfigurationSource::setOutlookRecordCounter(
        [](const QString &conduitName) { return HMOutlookDatFileHelper().countRecordsForConduit(conduitName); });
    configureOutlookAutosyncCheck();
    // A failed load leaves m_profiles empty, which checkAutosyncTimersAfterWake then treats as
    // nothing to restart.
    platform::Result<QList<std::shared_ptr<HMProfile>>> loaded = m_profileManager->loadProfiles();
    m_profiles = loaded ? std::move(*loaded) : QList<std::shared_ptr<HMProfile>>();
}

void HMAppDelegate::showMainWindow()
{
    writeStringToFile(QStringLiteral("showMainWindow[1]"));
    DDLogInfo(QStringLiteral("showMainWindow"));
    // A new controller is made on every call; the optional preparer can change it before its
    // window is shown.
    const auto controller = std::make_shared<HMMainWindowController>(*this);
    if (m_mainWindowPreparer)
        m_mainWindowPreparer(*controller);
    writeStringToFile(QStringLiteral("newMainWindowController allocated"));
    DDLogInfo(QStringLiteral("newMainWindowController allocated"));
    controller->showWindow();
    writeStringToFile(QStringLiteral("showWindow called"));
    DDLogInfo(QStringLiteral("showWindow called"));
    platform::Application *const application = platform::Application::shared();
    // For a login launch the window is shown once and the application is then hidden and made an
    // accessory, so the start ends out of sight.
    if (m_isLoginLaunch && application != nullptr) {
        application->hide();
        application->setActivationPolicy(platform::ActivationPolicy::Accessory);
        writeStringToFile(QStringLiteral("[newMainWindowController paint]"));
    } else {
        controller->showWindow();
        writeStringToFile(QStringLiteral("showWindow called"));
        DDLogInfo(QStringLiteral("showWindow called"));
    }
    // The window being replaced goes with its controller; the menu bar it showed is taken back first.
    m_mainWindowController = controller;
    // The global copy is how showInterface and synchronizeMenuOptionSelected find this controller.
    GlobalVariables::setMainWindowController(controller);
    writeStringToFile(QStringLiteral("Assigning newWindowController to mainWindowController"));
    DDLogInfo(QStringLiteral("Assigning newWindowController to mainWindowController"));
}

void HMAppDelegate::registerLaunchObservers()
{
    platform::Workspace &workspace = platform::Workspace::sharedWorkspace();
    workspace.observeSleepAndWake();
    platform::NotificationCenter &center = workspace.notificationCenter();
    // Callbacks capture the weak lifetime handle, not this; onMainQueue turns a member function
    // such as receiveWillSleepNotification into a notification callback that hands it to
    // runOnMainQueue.
    const std::weak_ptr<HMAppDelegate *> lifetime = m_lifetime;
    const auto onMainQueue = [lifetime](void (HMAppDelegate::*handler)()) {
        return [lifetime, handler](const platform::Notification &) {
            runOnMainQueue(lifetime, [handler](HMAppDelegate &delegate) { (delegate.*handler)(); });
        };
    };
    m_didSleepObserver = center.addObserver(QLatin1String(platform::NSWorkspaceScreensDidSleepNotification), nullptr,
                                            onMainQueue(&HMAppDelegate::receiveDidSleepNotification));
    m_willSleepObserver = center.addObserver(QLatin1String(platform::NSWorkspaceWillSleepNotification), nullptr,
                                             onMainQueue(&HMAppDelegate::receiveWillSleepNotification));
    m_screenWakeObserver = center.addObserver(QLatin1String(platform::NSWorkspaceScreensDidWakeNotification), nullptr,
                                              onMainQueue(&HMAppDelegate::receiveScreenWakeNotification));
    // The connection is tied to m_connectionContext, so Qt removes it when that object is
    // destroyed.
    QObject::connect(&platform::Appearance::shared(), &platform::Appearance::changed, m_connectionContext.get(),
                     [this] { themeChanged(); });
}

namespace {

// The submenu of the main menu's sixth item, where the items that stand for the main window live.
QMenu *mainMenuWindowMenu()
{
    platform::Application *const application = platform::Application::shared();
    QMenuBar *const mainMenu = application != nullptr ? application->mainMenu() : nullptr;
    // Null when there is no application, no main menu or fewer than six top-level items; callers
    // then leave the menu alone.
    if (mainMenu == nullptr || mainMenu->actions().size() <= kWindowMenuIndex)
        return nullptr;
    return mainMenu->actions().at(kWindowMenuIndex)->menu();
}

} // namespace

void HMAppDelegate::hideMainMenuWindowItem()
{
    QMenu *const windowMenu = mainMenuWindowMenu();
    if (windowMenu == nullptr)
        return;
    for (QAction *item : windowMenu->actions()) {
        // Only the first action carrying the tag is hidden.
        if (item->property("tag").toInt() == kMainWindowMenuItemTag) {
            item->setVisible(false);
            return;
        }
    }
}

void HMAppDelegate::updateMainMenuWindowItems(bool isMainWindowVisible)
{
    QMenu *const windowMenu = mainMenuWindowMenu();
    if (windowMenu == nullptr)
        return;
    for (QAction *item : windowMenu->actions()) {
        // The item's title without its mnemonic.
        if (QString(item->text()).remove(u'&') != QLatin1String("Harrowmere"))
            continue;
        // Among items with the application's title, the tagged one shows only while the window is
        // hidden and the others only while it is visible: a visible window hides the tagged item
        // and shows the rest.
        const bool isWindowItem = item->property("tag").toInt() == kMainWindowMenuItemTag;
        item->setVisible(isMainWindowVisible ? !isWindowItem : isWindowItem);
    }
}

void HMAppDelegate::applicationDidBecomeActive()
{
    DDLogVerbose(QStringLiteral("applicationDidBecomeActive"));
    // The notification is posted on every activation; the key monitor is added only while
    // m_eventMonitor is zero, and applicationWillResignActive removes it and sets it back to zero.
    platform::NotificationCenter::defaultCenter().postNotificationName(QLatin1String(kApplicationDidBecomeActive));
    platform::Application *const application = platform::Application::shared();
    if (m_eventMonitor != 0 || application == nullptr)
        return;
    m_eventMonitor = application->addLocalMonitorForKeyDownEvents(
        [this](const platform::KeyEvent &event) { return handleKeyDown(event); });
}

void HMAppDelegate::applicationWillResignActive()
{
    DDLogVerbose(QStringLiteral("applicationWillResignActive"));
    if (platform::Application *const application = platform::Application::shared(); application != nullptr)
        application->removeMonitor(m_eventMonitor);
    m_eventMonitor = 0;
}

bool HMAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    DDLogVerbose(QStringLiteral("applicationShouldHandleReopen"));
    // The window is shown only when none is visible and a controller exists; true is returned only
    // in that case.
    if (hasVisibleWindows || !m_mainWindowController)
        return false;
    m_mainWindowController->showWindow();
    return true;
}

void HMAppDelegate::applicationDidHide()
{
    DDLogInfo(QStringLiteral("applicationDidHide"));
    // Hide and unhide both recompute visibility from the application and window state rather than
    // from the event itself.
    mainWindowVisibilityChanged();
}

void HMAppDelegate::applicationDidUnhide()
{
    DDLogInfo(QStringLiteral("applicationDidUnhide"));
    mainWindowVisibilityChanged();
}

void HMAppDelegate::applicationDidChangeOcclusionState()
{
    DDLogInfo(QStringLiteral("applicationDidChangeOcclusionState"));
    // An unloaded window counts as not visible, and window() is only reached once isWindowLoaded
    // is true.
    const bool isMainWindowVisible = m_mainWindowController && m_mainWindowController->isWindowLoaded()
                                     && m_mainWindowController->window()->isVisible();
    // A running sync whose progress sheet went out of sight gets it back when its window is seen
    // again; a deletions question on screen is left alone. A hidden window gets no sheet: it would
    // stand alone on the screen.
    if (GlobalVariables::getIsSynchronizing() && m_mainWindowController
        && !m_mainWindowController->isProgressControllerVisible()) {
        if (GlobalVariables::getDeletionsWarningIsShowing())
            return;
        if (isMainWindowVisible)
            m_mainWindowController->showSyncStatusProgressController();
    }
    DDLogInfo(QStringLiteral("."));
    // Not reached when a deletions warning is showing during a sync without a progress sheet; the
    // menu items then stay as they were.
    updateMainMenuWindowItems(isMainWindowVisible);
}

void HMAppDelegate::receiveDidSleepNotification()
{
    stopAutosyncForSleep(QStringLiteral("receiveDidSleepNotification"));
}

void HMAppDelegate::receiveWillSleepNotification()
{
    stopAutosyncForSleep(QStringLiteral("receiveWillSleepNotification"));
}

// Both sleep notifications end here: the name goes to the console and the log file, then the
// autosync timer stops.
void HMAppDelegate::stopAutosyncForSleep(const QString &notification)
{
    platform::consoleLog(notification);
    DDLogInfo(notification);
    stopOutlookAutosyncTimer();
}

void HMAppDelegate::receiveScreenWakeNotification()
{
    DDLogInfo(QStringLiteral("receiveScreenWakeNotification"));
    const std::weak_ptr<HMAppDelegate *> lifetime = m_lifetime;
    // Each wake schedules its own delayed check, which does nothing if the delegate is gone when
    // it fires.
    platform::DispatchQueue::main()->after(kWakeCheckDelaySeconds, [lifetime] {
        if (const auto delegate = lifetime.lock())
            (*delegate)->checkAutosyncTimersAfterWake();
    });
}

void HMAppDelegate::checkAutosyncTimersAfterWake()
{
    // Only the first profile decides: an interval above zero restarts autosync; zero, a negative
    // value, one that does not convert to a number, or no profiles leaves it stopped.
    if (!m_profiles.isEmpty() && m_profiles.front()->backgroundSyncInterval().toLongLong() > 0)
        configureOutlookAutosync(true);
}

void HMAppDelegate::themeChanged()
{
    // A theme change rebuilds the main status item, so its image follows the new dark or light
    // appearance.
    setMainStatus();
}
