/*
 * Runs the application's scheduling of background and timed syncs, from the profiles it holds.
 * configureBackgroundSyncing either starts a repeating run-loop timer for Outlook-backed profiles
 * or hands each profile to the background sync manager. Each timer tick runs
 * checkForOutlookAutosync, which passes a chain of gates (blackout window, wake settling, open
 * settings, running sync, too-recent autosync) before syncing, polling the cloud or doing nothing.
 * A finished sync stamps every profile's autosync date and reschedules the timer. Callbacks and
 * queued work hold only a weak reference to m_lifetime, so they do nothing once the delegate is
 * destroyed, and all profile and timer work runs on the main thread.
 */
#include "app/HMAppDelegate.h"

#include "app/HMAutosyncMainWindow.h"
#include "app/HMDatabaseMaintenance.h"
#include "app/HMMainWindowController.h"
#include "cloud/HMQuillnestSync.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDFileLogger.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/StatusItem.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoopTimer.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/HMBackgroundSyncManager.h"
#include "sync/HMConfiguration.h"
#include "sync/HMDataConfigurationSource.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "sync/HMSyncController.h"

#include <QDate>
#include <QDateTime>
#include <QMenu>
#include <QMenuBar>

#include <optional>

namespace {

// Used when no profile holds an interval code that timerSecondsForIntervalCode lists.
constexpr double kDefaultTimerSeconds = 60.0;
// A check within this many seconds of a wake waits: the network is often not back yet.
constexpr double kWakeSettleSeconds = 50.0;
// The cloud is polled when this much more than one timer interval has passed since the last sync.
constexpr double kCloudPollExtraSeconds = 899.0;

const QString kOutlookBundleIdentifier = QStringLiteral("com.microsoft.Outlook");

// The timer's seconds for a stored interval code. "Automatic" checks for Outlook changes every
// minute; the others fire as often as their labels say.
std::optional<double> timerSecondsForIntervalCode(qint64 code)
{
    switch (code) {
    case 15:
        return 60.0;
    case 30:
        return 900.0;
    case 45:
        return 1800.0;
    case 60:
        return 3600.0;
    case 75:
        return 7200.0;
    case 90:
        return 14400.0;
    default:
        return std::nullopt;
    }
}

// Reads the stored setting as a 64-bit integer; a value that does not convert gives 0, which no
// case lists.
qint64 intervalCode(const HMProfile &profile)
{
    return profile.backgroundSyncInterval().toLongLong();
}

// Whether the minute of the day lies outside the window from start to end, both ends inside. A window
// whose start lies after its end spans midnight: from the start to the end of the day and from
// midnight to the end.
bool isOutsideSyncWindow(double minuteOfDay, double startMinutes, double endMinutes)
{
    // Example of a window that spans midnight, start 1320 (22:00) and end 360 (06:00): noon,
    // minute 720, is below 1320 and above 360, so it lies outside; minute 1380 is not below 1320,
    // so it lies inside.
    if (startMinutes <= endMinutes)
        return minuteOfDay < startMinutes || minuteOfDay > endMinutes;
    return minuteOfDay < startMinutes && minuteOfDay > endMinutes;
}

// Positive when date lies before now; a date in the future gives a negative count, which never
// passes a "more than" test.
double secondsSince(const QDateTime &date, const QDateTime &now)
{
    return double(date.msecsTo(now)) / 1000.0;
}

} // namespace

// m_lifetime is the only strong owner of the pointer to this; callbacks copy a weak_ptr from it,
// and once the delegate is destroyed their lock() fails and they return without touching it.
HMAppDelegate::HMAppDelegate()
    : m_connectionContext(std::make_unique<QObject>()), m_lifetime(std::make_shared<HMAppDelegate *>(this))
{
}

// Each registration is undone only if it still points at this delegate, so a newer delegate that
// took over the manager, the application or the global window slot keeps its hooks.
HMAppDelegate::~HMAppDelegate()
{
    if (m_outlookAutosyncTimer)
        m_outlookAutosyncTimer->invalidate();
    if (m_syncStatusAnimationTimer)
        m_syncStatusAnimationTimer->invalidate();
    if (m_backgroundSyncManager && m_backgroundSyncManager->delegate() == this)
        m_backgroundSyncManager->setDelegate(nullptr);
    if (platform::Application *const application = platform::Application::shared()) {
        if (m_eventMonitor != 0)
            application->removeMonitor(m_eventMonitor);
        if (application->delegate() == this)
            application->setDelegate(nullptr);
    }
    if (m_fileLogger)
        DDLog::removeLogger(m_fileLogger);
    // The windows go with the application object; nothing may keep one past the delegate.
    if (m_mainWindowController && GlobalVariables::getMainWindowController() == m_mainWindowController)
        GlobalVariables::setMainWindowController(nullptr);
}

// An injected store takes precedence; without one the process-wide standard defaults are used.
platform::UserDefaults &HMAppDelegate::userDefaults() const
{
    return m_userDefaults != nullptr ? *m_userDefaults : platform::UserDefaults::standardUserDefaults();
}

// Null when there is no application or its delegate is of another type.
HMAppDelegate *HMAppDelegate::sharedDelegate()
{
    platform::Application *const application = platform::Application::shared();
    return application != nullptr ? dynamic_cast<HMAppDelegate *>(application->delegate()) : nullptr;
}

void HMAppDelegate::configureBackgroundSyncing()
{
    // The first pass sets the direct-sync flag before any profile is handed on, because the
    // timer's checks read it.
    HM_ASSERT(platform::DispatchQueue::isMainThread(), "configureBackgroundSyncing runs on the main thread");
    m_isGoogleDirectSync = false;
    for (const auto &profile : std::as_const(m_profiles)) {
        if (profile->syncMethod() == HMSyncMethod::GoogleDirect)
            m_isGoogleDirectSync = true;
    }

    bool handedToManager = false;
    for (const auto &profile : std::as_const(m_profiles)) {
        const bool usesOutlook = profile->contactManagerName().contains(QLatin1String("Outlook"));
        // Every enabled Outlook profile restarts the timer; since scheduling replaces the old
        // timer, only one runs. Outlook profiles with background sync off fall through to the
        // manager and are ended there.
        if (profile->backgroundSyncEnabled() && usesOutlook) {
            configureOutlookAutosync(true);
            continue;
        }
        // Without a manager, profiles not handled by the timer are left as they are.
        if (!m_backgroundSyncManager)
            continue;
        auto source = std::make_shared<HMDataConfigurationSource>(m_profileManager, profile);
        if (!profile->backgroundSyncEnabled()) {
            m_backgroundSyncManager->endBackgroundExecutionForSyncConfiguration(source);
            continue;
        }
        // runInBackground ends up true only if the manager accepted at least one profile.
        if (m_backgroundSyncManager->beginBackgroundExecutionForSyncConfiguration(source))
            handedToManager = true;
    }
    if (m_configuration)
        m_configuration->setRunInBackground(handedToManager);
}

void HMAppDelegate::configureOutlookAutosync(bool on)
{
    if (on) {
        platform::consoleLog(QStringLiteral("Autosync On!"));
        startOutlookAutosyncTimer();
    } else {
        platform::consoleLog(QStringLiteral("Autosync Off!"));
        stopOutlookAutosyncTimer();
    }
}

// Each profile with a listed code overwrites the result, so the last one in m_profiles wins: codes
// 30 then 90 give 14400 seconds, and codes 0 then 0 leave 60.
double HMAppDelegate::outlookAutosyncTimerInterval() const
{
    double seconds = kDefaultTimerSeconds;
    for (const auto &profile : std::as_const(m_profiles)) {
        if (const auto listed = timerSecondsForIntervalCode(intervalCode(*profile)))
            seconds = *listed;
    }
    return seconds;
}

void HMAppDelegate::startOutlookAutosyncTimer()
{
    HM_ASSERT(platform::DispatchQueue::isMainThread(), "the autosync timer is started on the main thread");
    const double interval = outlookAutosyncTimerInterval();
    DDLogInfo(QStringLiteral("startOutlookAutosyncTimer"));
    scheduleOutlookAutosyncTimer(interval);
}

void HMAppDelegate::resetOutlookAutosyncTimer()
{
    HM_ASSERT(platform::DispatchQueue::isMainThread(), "the autosync timer is reset on the main thread");
    const double interval = outlookAutosyncTimerInterval();
    // The interval is read before the check, but it is only used when some profile, Outlook or
    // not, still syncs in the background; otherwise the timer is torn down.
    if (!anyProfileSyncsInBackground()) {
        stopOutlookAutosyncTimer();
        return;
    }
    DDLogInfo(QStringLiteral("resetOutlookAutosyncTimer"));
    scheduleOutlookAutosyncTimer(interval);
}

void HMAppDelegate::stopOutlookAutosyncTimer()
{
    HM_ASSERT(platform::DispatchQueue::isMainThread(), "the autosync timer is stopped on the main thread");
    DDLogInfo(QStringLiteral("stopOutlookAutosyncTimer"));
    if (m_outlookAutosyncTimer)
        m_outlookAutosyncTimer->invalidate();
    // Clearing the pointer lets later calls and the destructor see that no timer is running.
    m_outlookAutosyncTimer.reset();
}

void HMAppDelegate::scheduleOutlookAutosyncTimer(double intervalSeconds)
{
    // Invalidating first keeps a single repeating timer alive, whatever path called here.
    if (m_outlookAutosyncTimer)
        m_outlookAutosyncTimer->invalidate();
    const std::weak_ptr<HMAppDelegate *> lifetime = m_lifetime;
    m_outlookAutosyncTimer = platform::RunLoopTimer::scheduled(
        intervalSeconds, platform::RunLoopTimer::Repeats::Yes, [lifetime](platform::RunLoopTimer &) {
            // The tick runs on the run loop that scheduled it, the main one, so
            // checkForOutlookAutosync's thread assertion holds.
            if (const auto delegate = lifetime.lock())
                (*delegate)->checkForOutlookAutosync();
        });
}

bool HMAppDelegate::anyProfileSyncsInBackground() const
{
    for (const auto &profile : std::as_const(m_profiles)) {
        if (profile->backgroundSyncEnabled())
            return true;
    }
    return false;
}

// True when any profile using a blackout period has the current local time outside its window; one
// such profile holds back the check for all of them.
bool HMAppDelegate::isBlackoutPeriod() const
{
    const QDateTime now = platform::Clock::now();
    const QDateTime startOfToday = now.toLocalTime().date().startOfDay();
    // If today's start cannot be formed, no blackout is assumed.
    if (!startOfToday.isValid())
        return false;
    // Minutes since local midnight as a fraction: 13:30:30 gives 810.5.
    const double minuteOfDay = double(startOfToday.msecsTo(now)) / 60000.0;
    for (const auto &profile : std::as_const(m_profiles)) {
        if (!profile->useBlackoutPeriod())
            continue;
        const double startMinutes = profile->syncBetweenTheseTimesStartMinutes().toDouble();
        const double endMinutes = profile->syncBetweenTheseTimesEndMinutes().toDouble();
        if (isOutsideSyncWindow(minuteOfDay, startMinutes, endMinutes))
            return true;
    }
    return false;
}

void HMAppDelegate::checkForOutlookAutosync()
{
    HM_ASSERT(platform::DispatchQueue::isMainThread(), "the autosync check runs on the main thread");
    // The gates run cheapest first; a check stopped by any of them leaves the timer running for
    // the next tick.
    if (isBlackoutPeriod())
        return;
    const double interval = outlookAutosyncTimerInterval();
    const QDateTime now = platform::Clock::now();
    if (isAutosyncHeldBack(now) || isTooSoonForAutosync(now, interval))
        return;

    bool usesCloud = false;
    const QString conduits = enabledConduits(usesCloud);
    // With no cloud profile, stale cloud modification dates are cleared so that nothing acts on
    // them.
    if (!usesCloud)
        GlobalVariables::setQuillnestLastModifiedDictionary({});
    DDLogInfo(QStringLiteral("conduits enabled: %1").arg(conduits));

    // Without an injected change test, no Outlook change is ever seen, and only the cloud or
    // direct-sync paths below can start a sync.
    const bool shouldSync = m_outlookChangeTest && m_outlookChangeTest(conduits);
    DDLogInfo(QStringLiteral("shouldAutosync %1").arg(int(shouldSync)));
    if (shouldSync) {
        synchronizeFromTimer();
        return;
    }
    pollOrSyncWhenDue(now, interval, usesCloud);
}

// Whether the machine woke a moment ago, the settings are open, the desktop program a direct sync
// reads from is not running, or a sync is running.
bool HMAppDelegate::isAutosyncHeldBack(const QDateTime &now) const
{
    const QDateTime lastWake = GlobalVariables::getLastWakeTime();
    // Example: a wake 30 seconds ago holds back the check; at 50 seconds or more it goes ahead. An
    // invalid date means no wake was recorded.
    if (lastWake.isValid() && secondsSince(lastWake, now) < kWakeSettleSeconds) {
        DDLogInfo(QStringLiteral("Not autosyncing due to last wake time."));
        return true;
    }
    if (GlobalVariables::getAdvancedSettingsIsOpen()) {
        DDLogInfo(QStringLiteral("Not autosyncing due to settings window open."));
        return true;
    }
    // A direct sync reads Outlook's data, so the check waits until Outlook reports that it has
    // finished launching.
    if (m_isGoogleDirectSync && !isOutlookRunning())
        return true;

    const bool isSynchronizing = GlobalVariables::getIsSynchronizing();
    DDLogInfo(QStringLiteral("checkForOutlookAutosync"));
    DDLogInfo(QStringLiteral("Sync running: %1").arg(int(isSynchronizing)));
    return isSynchronizing;
}

// Whether any profile autosynced less than an interval ago.
bool HMAppDelegate::isTooSoonForAutosync(const QDateTime &now, double interval) const
{
    for (const auto &profile : std::as_const(m_profiles)) {
        const QDateTime lastAutosync = profile->lastOutlookAutosyncDate();
        if (!lastAutosync.isValid())
            continue;
        const double passed = secondsSince(lastAutosync, now);
        // One second of slack lets a tick that fires a little early still go ahead: with a
        // 60-second interval, 59.5 seconds passed is allowed and 58 is too soon.
        if (passed < interval - 1.0) {
            DDLogInfo(QStringLiteral("Not autosyncing due to last autosync date (to soon): %1")
                          .arg(passed, 0, 'f', 6));
            return true;
        }
    }
    return false;
}

// The letters of the conduits the profiles sync (A contacts, D calendars, T tasks), and whether any
// profile syncs through the cloud.
QString HMAppDelegate::enabledConduits(bool &usesCloud) const
{
    // Letters repeat once for each profile, so two profiles syncing contacts give "AA".
    QString conduits;
    for (const auto &profile : std::as_const(m_profiles)) {
        if (profile->contactSyncEnabled())
            conduits += QLatin1Char('A');
        if (profile->calendarSyncEnabled())
            conduits += QLatin1Char('D');
        if (profile->taskSyncEnabled())
            conduits += QLatin1Char('T');
        // usesCloud is only ever set to true here, so the caller must pass it in as false.
        if (profile->syncMethod() == HMSyncMethod::Quillnest)
            usesCloud = true;
    }
    return conduits;
}

// With no change seen in the desktop program: asks the cloud for changes once its poll is due, or
// syncs a direct sync once the longer interval has passed.
void HMAppDelegate::pollOrSyncWhenDue(const QDateTime &now, double interval, bool usesCloud)
{
    // With the default 60-second interval this is 959 seconds since the profile's last autosync.
    const double cloudInterval = interval + kCloudPollExtraSeconds;
    for (const auto &profile : std::as_const(m_profiles)) {
        const QDateTime lastAutosync = profile->lastOutlookAutosyncDate();
        // A profile that has never autosynced is skipped; syncCompleted gives every profile a
        // date.
        if (!lastAutosync.isValid())
            continue;
        const double passed = secondsSince(lastAutosync, now);
        // usesCloud covers all profiles, so any profile past the long interval can trigger the
        // cloud poll; a profile whose poll is not yet due lets the loop try the next one.
        if (usesCloud && passed > cloudInterval) {
            DDLogInfo(QStringLiteral("15 minute check for Quillnest modifications"));
            if (!isCloudPollDue(*profile, now, cloudInterval))
                continue;
            // Stamping the check before asking the window spaces polls by at least the long
            // interval, even when the window starts no sync.
            profile->setLastQuillnestAutosyncCheck(now);
            if (const auto window = mainWindow())
                window->shouldAutosyncQuillnest();
            return;
        }
        if (passed > cloudInterval && m_isGoogleDirectSync) {
            synchronizeFromTimer();
            return;
        }
    }
}

// A profile never checked is due at once; after that, more than cloudInterval seconds must pass
// since its last check, so exactly 959 seconds is not enough.
bool HMAppDelegate::isCloudPollDue(const HMProfile &profile, const QDateTime &now, double cloudInterval)
{
    const QDateTime lastCheck = profile.lastQuillnestAutosyncCheck();
    if (!lastCheck.isValid())
        return true;
    const double sinceCheck = secondsSince(lastCheck, now);
    if (sinceCheck <= cloudInterval)
        return false;
    DDLogInfo(QStringLiteral("Time interval since last check: %1").arg(sinceCheck, 0, 'f', 6));
    return true;
}

void HMAppDelegate::synchronizeFromTimer()
{
    // The timer stops before the sync starts so that no tick runs during it; syncCompleted
    // reschedules it.
    stopOutlookAutosyncTimer();
    if (const auto window = mainWindow())
        window->synchronizeProfile(this);
    else
        DDLogError(QStringLiteral("The autosync check found no main window to synchronise from"));
    // The window's own checks may refuse; then no sync ends to restart the timer, so restart it here.
    if (!GlobalVariables::getIsSynchronizing()) {
        DDLogInfo(QStringLiteral("The autosync check started no sync; restarting the timer"));
        startOutlookAutosyncTimer();
    }
}

// An injected source takes precedence over the stored controller; either may yield null, which
// callers test.
std::shared_ptr<HMAutosyncMainWindow> HMAppDelegate::mainWindow() const
{
    if (m_mainWindowSource)
        return m_mainWindowSource();
    return m_mainWindowController;
}

void HMAppDelegate::syncCompleted()
{
    HM_ASSERT(platform::DispatchQueue::isMainThread(), "syncCompleted runs on the main thread");
    // All profiles get the same completion time, which restarts the too-soon gap for every one of
    // them.
    deleteRemovedProfileFiles();
    const QDateTime now = platform::Clock::now();
    for (const auto &profile : std::as_const(m_profiles)) {
        profile->setLastOutlookAutosyncDate(now);
        // Purge flags last for one sync: they are cleared after it, whichever conduits it covered.
        profile->setPurgeContactsOnNextSync(false);
        profile->setPurgeCalendarOnNextSync(false);
        profile->setPurgeTasksOnNextSync(false);
        profile->setPurgeMemosOnNextSync(false);
    }
    // Rescheduling picks up any interval change made during the sync, or stops the timer if no
    // profile still syncs in the background.
    resetOutlookAutosyncTimer();
}

void HMAppDelegate::shouldAutosyncQuillnest(const platform::Notification &notification)
{
    // The dates travel as the notification's object: the cloud client posts a pointer to its
    // QVariantMap, which lives while the (synchronous) post delivers it. The user info carries nothing.
    const auto *dates = static_cast<const QVariantMap *>(notification.object);
    // A null object stores an empty map, clearing earlier dates.
    GlobalVariables::setQuillnestLastModifiedDictionary(dates != nullptr ? *dates : QVariantMap());
}

bool HMAppDelegate::isOutlookRunning() const
{
    // With no injected source the list is empty, so Outlook counts as not running and direct syncs
    // stay held back.
    const QList<RunningApplication> applications = m_runningApplications ? m_runningApplications()
                                                                         : QList<RunningApplication>();
    for (const RunningApplication &application : applications) {
        platform::consoleLog(QStringLiteral("a.bundleIdentifier %1").arg(application.bundleIdentifier));
        // The first matching entry decides, by its launch state, and the comparison ignores case.
        if (application.bundleIdentifier.compare(kOutlookBundleIdentifier, Qt::CaseInsensitive) == 0)
            return application.isFinishedLaunching;
    }
    return false;
}

// Only logs Outlook's state; nothing is returned or changed.
void HMAppDelegate::checkForAutosyncGoogleDirect() const
{
    const QList<RunningApplication> applications = m_runningApplications ? m_runningApplications()
                                                                         : QList<RunningApplication>();
    for (const RunningApplication &application : applications) {
        if (application.bundleIdentifier.compare(kOutlookBundleIdentifier, Qt::CaseInsensitive) != 0)
            continue;
        platform::consoleLog(QStringLiteral("Outlook is running!"));
        platform::consoleLog(application.isFinishedLaunching ? QStringLiteral("outlookFinishedLaunching!")
                                                             : QStringLiteral("Outlook not FinishedLaunching!"));
        return;
    }
    platform::consoleLog(QStringLiteral("Outlook not running!"));
}

void HMAppDelegate::observeSchedulingNotifications()
{
    // The returned tokens are kept in members; a second call replaces them.
    auto &center = platform::NotificationCenter::defaultCenter();
    const std::weak_ptr<HMAppDelegate *> lifetime = m_lifetime;
    // The finishing sync posts on its own queue; profiles and the timer belong to the main thread.
    m_syncFinishedObserver =
        center.addObserver(kSynchronizationDidFinish, nullptr, [lifetime](const platform::Notification &) {
            // The completion is queued rather than run here, so the profiles and timer are only
            // touched on the main thread.
            runOnMainQueue(lifetime, [](HMAppDelegate &delegate) { delegate.syncCompleted(); });
        });
    // The dates the notification's object points at live only while it is posted: they are copied
    // here, on the posting thread, and handed to the main thread as the object of a notification of
    // their own.
    m_quillnestModifiedObserver = center.addObserver(
        kHMQuillnestLastModified, nullptr, [lifetime](const platform::Notification &notification) {
            const auto *posted = static_cast<const QVariantMap *>(notification.object);
            // The shared copy keeps the dates alive until the queued block has run; null stays
            // null and clears the stored dates.
            const auto dates = posted != nullptr ? std::make_shared<const QVariantMap>(*posted) : nullptr;
            runOnMainQueue(lifetime, [dates](HMAppDelegate &delegate) {
                // The rebuilt notification points into the shared copy, which outlives this
                // synchronous call.
                delegate.shouldAutosyncQuillnest(
                    platform::Notification{kHMQuillnestLastModified, dates.get(), QVariantMap()});
            });
        });
}

// The weak reference is locked when the block runs, not when it is queued, so work queued before
// the delegate was destroyed is skipped.
void HMAppDelegate::runOnMainQueue(const std::weak_ptr<HMAppDelegate *> &lifetime,
                                   std::function<void(HMAppDelegate &)> work)
{
    platform::DispatchQueue::main()->async([lifetime, work = std::move(work)] {
        if (const auto delegate = lifetime.lock())
            work(**delegate);
    });
}
