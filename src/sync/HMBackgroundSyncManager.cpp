/*
 * Schedules and starts HMSyncController syncs, both the interval syncs of listed profiles and
 * manual ones, and keeps to one running sync at a time. A due sync travels as a tokened step
 * through the injected scheduler onto the manager queue (schedule, runDueSync). It waits while
 * another sync runs (startIntervalSyncWhenIdle) and starts under m_startMutex (startIntervalSync,
 * startController). The controller reports back through syncDidStartForController and, on the main
 * queue, syncDidFinishForController. That method tells the delegate and progress sheet, trims the
 * heap and reschedules interval syncs. Shared state sits behind m_mutex, flags are atomics, queued
 * steps hold the manager weakly, and custom blocks run in repeating passes on a dispatch group.
 */
#include "sync/HMBackgroundSyncManager.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMSyncProgressReporting.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LockedField.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/restkit/RKClient.h"

#include <algorithm>
#include <malloc.h>

namespace {

// A due sync that finds another sync running looks again this much later.
constexpr std::chrono::milliseconds kWaitForRunningSync{100};
// In the cloud's push mode the cloud asks for syncs itself and no interval sync follows.
constexpr qint64 kPushModeIntervalSeconds = 119;

// Handed to the progress sheet by reportRefusedManualSync in place of a controller's error
// description.
const QString kRefusedManualSyncText = QStringLiteral("Another synchronization is running. Please try again when it has finished.");

// Converts a delay without overflow: negative seconds become 0, and counts too large for
// milliseconds are capped before the multiplication by 1000. For example -5 gives 0 ms and 30
// gives 30000 ms.
std::chrono::milliseconds millisecondsFromSeconds(qint64 seconds)
{
    // The largest whole number of seconds whose millisecond count still fits
    // std::chrono::milliseconds.
    constexpr qint64 kLongestDelaySeconds = std::chrono::milliseconds::max().count() / 1000;
    return std::chrono::milliseconds(std::clamp<qint64>(seconds, 0, kLongestDelaySeconds) * 1000);
}

// True only when the shared client exists, has determined reachability and reports no network; a
// missing client or undetermined reachability counts as reachable.
bool isNetworkKnownUnreachableToSharedClient()
{
    const auto client = platform::RKClient::sharedClient();
    return client && client->isReachabilityDetermined() && !client->isNetworkReachable();
}

} // namespace

// Passing null for the scheduler and the network test selects the defaults installed by the other
// constructor.
HMBackgroundSyncManager::HMBackgroundSyncManager()
    : HMBackgroundSyncManager(platform::UserDefaults::standardUserDefaults(), nullptr, nullptr)
{
}

HMBackgroundSyncManager::HMBackgroundSyncManager(platform::UserDefaults &userDefaults, StepScheduler scheduler,
                                                 NetworkUnreachableTest isNetworkUnreachable)
    : m_userDefaults(userDefaults),
      m_syncManagerQueue(platform::DispatchQueue::createConcurrent(
          platform::Bundle::bundleIdentifier() + QStringLiteral(".backgroundsyncmanagerqueue"))),
      m_syncManagerGroup(platform::DispatchGroup::create()), m_scheduler(std::move(scheduler)),
      m_isNetworkUnreachable(std::move(isNetworkUnreachable))
{
    if (!m_scheduler) {
        // The default scheduler captures the queue rather than the manager, so a waiting step
        // keeps only the queue alive and reaches the manager through schedule's weak reference.
        m_scheduler = [queue = m_syncManagerQueue](std::chrono::milliseconds delay, std::function<void()> step) {
            queue->after(delay, std::move(step));
        };
    }
    if (!m_isNetworkUnreachable)
        m_isNetworkUnreachable = isNetworkKnownUnreachableToSharedClient;
}

HMBackgroundSyncManager::~HMBackgroundSyncManager() = default;

// A nullopt result means no interval sync; begin refuses such a configuration and restart and
// reschedule skip it. Example: a QVariant holding 2700 (45 * 60) gives 1800, while 600 matches no
// code and comes back as 600.
std::optional<qint64> HMBackgroundSyncManager::secondsBetweenIntervalSyncs(const QVariant &configuredSeconds)
{
    if (!configuredSeconds.isValid())
        return std::nullopt;
    bool isNumber = false;
    // A variant that does not convert to a number leaves isNumber false and also yields nullopt.
    const qint64 seconds = configuredSeconds.toLongLong(&isNumber);
    if (!isNumber || seconds <= 0)
        return std::nullopt;
    switch (seconds) {
    case 15 * 60:
    case 30 * 60:
        return 900;
    case 45 * 60:
        return 1800;
    case 60 * 60:
        return 3600;
    case 75 * 60:
        return 7200;
    case 90 * 60:
        return 14400;
    default:
        return seconds;
    }
}

bool HMBackgroundSyncManager::beginBackgroundExecutionForSyncConfiguration(const Configuration &configuration)
{
    DDLogInfo(QStringLiteral("beginBackgroundExecutionForSyncConfiguration"));
    if (!configuration)
        return false;
    // The id is checked twice. The first check, under the lock, answers early. The interval is
    // then read with the lock released, so another thread may add the same id in between. Only the
    // second check, in the same critical section as push_back, keeps ids unique.
    bool isAlreadyListed = false;
    {
        std::lock_guard lock(m_mutex);
        isAlreadyListed = isListed(configuration->configurationId());
    }
    if (isAlreadyListed)
        return true;
    if (!secondsBetweenIntervalSyncs(configuration->backgroundSyncInterval())) {
        DDLogError(QStringLiteral("Could not add sync configuration with no interval to background sync manager."));
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        if (isListed(configuration->configurationId()))
            return true;
        m_entries.push_back(Entry{configuration});
    }
    // A delay of 0 makes the first sync due at once. If the entry was ended in the meantime,
    // scheduleSyncInSeconds finds no entry and schedules nothing.
    scheduleSyncInSeconds(0, configuration);
    return true;
}

void HMBackgroundSyncManager::endBackgroundExecutionForSyncConfiguration(const Configuration &configuration)
{
    if (!configuration)
        return;
    const QString configurationId = configuration->configurationId();
    std::lock_guard lock(m_mutex);
    // Searches from the back, so if entries ever shared an id only the latest one is removed;
    // std::next(found).base() turns the reverse iterator into the forward iterator of the same
    // element.
    const auto found = std::find_if(m_entries.rbegin(), m_entries.rend(), [&](const Entry &entry) {
        return entry.configuration->configurationId() == configurationId;
    });
    if (found != m_entries.rend())
        m_entries.erase(std::next(found).base());
}

void HMBackgroundSyncManager::clearBackgroundExecution()
{
    // A pending step of a cleared entry finds no entry in runDueSync. A sync already running still
    // reports its end, but rescheduleAfter then finds no entry to reschedule.
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

void HMBackgroundSyncManager::scheduleSyncInSeconds(qint64 seconds, const Configuration &configuration)
{
    // The entry is matched by object, not id, so an unlisted object schedules nothing. Each call
    // stores a fresh token as pendingStep, and runDueSync proceeds only while the token still
    // matches. Two calls taking tokens 4 and 5 leave only the step with token 5 effective.
    quint64 token = 0;
    {
        std::lock_guard lock(m_mutex);
        Entry *entry = entryFor(configuration.get());
        if (!entry)
            return;
        // Pre-increment makes the first token 1, so 0 stays free to mean that no step is pending.
        token = ++m_lastStepToken;
        entry->pendingStep = token;
    }
    schedule(millisecondsFromSeconds(seconds), [configuration, token](HMBackgroundSyncManager &manager) {
        manager.runDueSync(configuration, token);
    });
}

void HMBackgroundSyncManager::schedule(std::chrono::milliseconds delay,
                                       std::function<void(HMBackgroundSyncManager &)> step)
{
    // The scheduler may fire on any thread, so the step is posted once more onto the manager
    // queue. Both hops lock the weak reference and drop the step silently once the manager is
    // gone.
    const std::weak_ptr<HMBackgroundSyncManager> weakSelf = weak_from_this();
    m_scheduler(delay, [weakSelf, step = std::move(step)] {
        const auto self = weakSelf.lock();
        if (!self)
            return;
        self->m_syncManagerQueue->async([weakSelf, step] {
            if (const auto manager = weakSelf.lock())
                step(*manager);
        });
    });
}

// Runs on the manager queue.
void HMBackgroundSyncManager::runDueSync(const Configuration &configuration, quint64 token)
{
    bool isReplaced = false;
    bool isDropped = false;
    {
        std::lock_guard lock(m_mutex);
        Entry *entry = entryFor(configuration.get());
        if (!entry) {
            isReplaced = isListed(configuration->configurationId());
        } else if (entry->pendingStep != token) {
            // A step that a later schedule replaced, or that a pause stopped, does nothing.
            return;
        } else {
            // Clearing pendingStep marks the step consumed. isScheduled stays true while the sync
            // waits and runs, so a restart does not schedule the profile twice. When paused, it
            // stays false so that a restart schedules the profile again.
            entry->pendingStep = 0;
            isDropped = m_isPaused.load();
            entry->isScheduled = !isDropped;
        }
    }
    if (isReplaced)
        DDLogWarn(QStringLiteral("Could not find the configuration in the current configuration list, aborting sync"));
    if (isReplaced || isDropped) {
        if (isDropped)
            DDLogInfo(QStringLiteral("Background synchronization is paused; dropping the due sync"));
        return;
    }
    startIntervalSyncWhenIdle(configuration);
}

// Runs on the manager queue.
void HMBackgroundSyncManager::startIntervalSyncWhenIdle(const Configuration &configuration)
{
    // Only SyncRunning retries, every 100 ms with no limit on the count; pausing does not stop the
    // retries. They end once a start succeeds or the configuration is gone.
    switch (startIntervalSync(configuration)) {
    case StartOutcome::Started:
    case StartOutcome::ConfigurationGone:
        return;
    case StartOutcome::SyncRunning:
        // Waits without holding a thread of the queue; the step looks again a little later.
        schedule(kWaitForRunningSync, [configuration](HMBackgroundSyncManager &manager) {
            manager.startIntervalSyncWhenIdle(configuration);
        });
        return;
    }
}

HMBackgroundSyncManager::StartOutcome HMBackgroundSyncManager::startIntervalSync(const Configuration &configuration)
{
    // m_startMutex spans the idle check through startController, so a manual start on this manager
    // cannot slip between them. The object check, not the id check, turns away a configuration
    // that a same-id object replaced.
    std::lock_guard startLock(m_startMutex);
    if (!isListedObject(configuration)) {
        DDLogInfo(QStringLiteral("The due sync's profile left background sync; the sync does not start"));
        return StartOutcome::ConfigurationGone;
    }
    // An accepted manual request goes first: the user is waiting for it.
    if (HMSyncController::getIsSynchronizing() || m_pendingManualStarts.load() > 0)
        return StartOutcome::SyncRunning;

    const auto controller = HMSyncController::initWithConfiguration(configuration);
    // A null controller ends the attempt like a removed configuration, so no retry follows.
    if (!controller)
        return StartOutcome::ConfigurationGone;
    // The delegate is set before startProcessing so that syncDidStartForController reaches this
    // manager and records m_lastStartedController.
    controller->setDelegate(std::weak_ptr<HMSyncControllerDelegate>(shared_from_this()));
    {
        // The entry is looked up again because it may have been ended since the object check.
        // Storing the controller lets sharedController and rescheduleAfter find the entry from the
        // controller alone.
        std::lock_guard lock(m_mutex);
        Entry *entry = entryFor(configuration.get());
        if (!entry)
            return StartOutcome::ConfigurationGone;
        entry->controller = controller;
    }
    m_isProcessingInBackground.store(true);
    m_isRunningBackgroundSync.store(true);
    // A false answer means the start callback did not record this controller. The entry's
    // controller is then cleared only if it is still this one, and the caller retries later.
    if (startController(controller))
        return StartOutcome::Started;

    DDLogInfo(QStringLiteral("Another synchronization started first; the interval sync waits for it"));
    std::lock_guard lock(m_mutex);
    if (Entry *entry = entryFor(configuration.get()); entry && entry->controller == controller)
        entry->controller.reset();
    return StartOutcome::SyncRunning;
}

// Answers true only if syncDidStartForController recorded this controller by the time
// startProcessing returned. m_mutex is not held during startProcessing, because the start callback
// takes it.
bool HMBackgroundSyncManager::startController(const std::shared_ptr<HMSyncController> &controller)
{
    {
        std::lock_guard lock(m_mutex);
        m_lastStartedController = nullptr;
    }
    controller->startProcessing();
    std::lock_guard lock(m_mutex);
    return m_lastStartedController == controller.get();
}

bool HMBackgroundSyncManager::runManualBackgroundSyncWithConfiguration(const Configuration &configuration)
{
    if (!configuration)
        return false;
    // For non-Outlook profiles the unwritable-calendar flags are cleared even when the request is
    // then refused.
    const bool isOutlookSync = GlobalVariables::getIsOutlookSync();
    if (!isOutlookSync) {
        GlobalVariables::setunwritableCalendar(false);
        GlobalVariables::setunwritableEKCalendar(false);
    }
    // The pending count counts as a running sync here. Without it, a second request accepted
    // before the first reaches startManualSync would also pass.
    if (HMSyncController::getIsSynchronizing() || m_pendingManualStarts.load() > 0) {
        DDLogWarn(QStringLiteral("A synchronization is running; the manual synchronization was not started"));
        return false;
    }
    if (!isOutlookSync) {
        // The rebuilder is copied under the lock and called outside it, so it runs without the
        // manager's state locked.
        const std::function<void()> rebuild = platform::lockedCopy(m_mutex, m_rebuildRemindersList);
        if (rebuild)
            rebuild();
    }
    // Windows and the Outlook autosync check see the sync as running from this moment on.
    GlobalVariables::setIsSynchronizing(true);
    // The count rises before the hop to the queue. Due interval syncs then keep waiting during the
    // gap until startManualSync takes the mutex.
    ++m_pendingManualStarts;
    DDLogInfo(QStringLiteral("runManualBackgroundSyncWithConfiguration"));
    const std::weak_ptr<HMBackgroundSyncManager> weakSelf = weak_from_this();
    m_syncManagerQueue->async([weakSelf, configuration] {
        if (const auto self = weakSelf.lock())
            self->startManualSync(configuration);
    });
    return true;
}

// Runs on the manager queue.
void HMBackgroundSyncManager::startManualSync(const Configuration &configuration)
{
    // The count drops under m_startMutex, so an interval start blocked on the mutex sees either
    // the pending request or the started sync. If another sync started after acceptance, the
    // request is refused and reported.
    std::unique_lock startLock(m_startMutex);
    --m_pendingManualStarts;
    if (HMSyncController::getIsSynchronizing()) {
        // The start mutex is released before reporting, so calling out to the progress sheet never
        // holds up other starts.
        startLock.unlock();
        reportRefusedManualSync();
        return;
    }
    m_isRunningBackgroundSync.store(true);
    m_isProcessingInBackground.store(true);
    const auto controller = HMSyncController::initWithConfiguration(configuration);
    if (!controller) {
        startLock.unlock();
        reportRefusedManualSync();
        return;
    }
    controller->setDelegate(std::weak_ptr<HMSyncControllerDelegate>(shared_from_this()));
    {
        std::lock_guard lock(m_mutex);
        // Remembering the one-time controller lets sharedController recognise it at start, which
        // marks its StartedSync as manual so that its end is not rescheduled.
        m_oneTimeCallSyncController = controller;
    }
    if (startController(controller))
        return;
    startLock.unlock();
    reportRefusedManualSync();
}

void HMBackgroundSyncManager::reportRefusedManualSync()
{
    DDLogWarn(QStringLiteral("A synchronization is running; the manual synchronization was not started"));
    // The process flag set on acceptance is cleared only when HMSyncController reports no sync
    // running.
    if (!HMSyncController::getIsSynchronizing())
        GlobalVariables::setIsSynchronizing(false);
    if (const auto sheet = GlobalVariables::getCurrentSyncProgressController())
        sheet->syncCompleted(kRefusedManualSyncText);
}

void HMBackgroundSyncManager::pauseBackgroundSynchronization()
{
    DDLogInfo(QStringLiteral("pauseBackgroundSynchronization"));
    std::lock_guard lock(m_mutex);
    // Zeroing every pendingStep makes each waiting step mismatch its token in runDueSync. With
    // isScheduled still false, restart can find these entries again. Steps already past runDueSync
    // keep going.
    m_isPaused.store(true);
    for (Entry &entry : m_entries)
        entry.pendingStep = 0;
}

void HMBackgroundSyncManager::restartBackgroundSynchronization()
{
    DDLogInfo(QStringLiteral("restartBackgroundSynchronization"));
    std::vector<std::pair<Configuration, qint64>> toSchedule;
    {
        std::lock_guard lock(m_mutex);
        m_isPaused.store(false);
        // Only entries neither taken up nor pending are scheduled, one interval later rather than
        // at once, and entries without an interval are skipped.
        for (const Entry &entry : m_entries) {
            if (entry.isScheduled || entry.pendingStep != 0)
                continue;
            if (const auto seconds = secondsBetweenIntervalSyncs(entry.configuration->backgroundSyncInterval()))
                toSchedule.emplace_back(entry.configuration, *seconds);
        }
    }
    // Scheduling waits until the lock is released, because scheduleSyncInSeconds locks m_mutex
    // itself and std::mutex is not recursive.
    for (const auto &[configuration, seconds] : toSchedule)
        scheduleSyncInSeconds(seconds, configuration);
    executeConcurrentCustomBlocks();
}

std::shared_ptr<HMSyncController> HMBackgroundSyncManager::syncControllerForCurrentProcess() const
{
    return platform::lockedCopy(m_mutex, m_runningController);
}

void HMBackgroundSyncManager::syncDidStartForController(HMSyncController &controller)
{
    std::shared_ptr<HMSyncController> started;
    {
        std::lock_guard lock(m_mutex);
        m_lastStartedController = &controller;
        // m_lastStartedController is recorded even for a controller the manager did not make. Only
        // the one-time controller or an entry's controller gets a StartedSync and becomes the
        // running controller; any other clears the running controller.
        started = sharedController(controller);
        if (started)
            m_startedSyncs.push_back(StartedSync{started, m_oneTimeCallSyncController == started});
        m_runningController = started;
    }
    if (!started)
        return;
    const std::weak_ptr<HMBackgroundSyncManager> weakSelf = weak_from_this();
    // The delegate is told on the main queue with the lock already released, where the end of each
    // sync is also told.
    platform::DispatchQueue::main()->async([weakSelf, started] {
        const auto self = weakSelf.lock();
        if (!self)
            return;
        if (HMBackgroundSyncManagerDelegate *delegate = self->delegate())
            delegate->syncConfigurationStartedBackgroundSyncWithController(started);
    });
}

// Runs on the main queue, once for every controller that really ran. The next sync may have started
// already (the controller clears the process's running flag before its end reaches the main queue),
// and a manual one may have replaced the one-time controller: the end is matched to the sync that
// started with this controller.
void HMBackgroundSyncManager::syncDidFinishForController(HMSyncController &controller)
{
    DDLogInfo(QStringLiteral("syncDidFinishForController:"));
    StartedSync finished;
    bool isAnotherSyncRunning = false;
    {
        std::lock_guard lock(m_mutex);
        const auto found = std::find_if(m_startedSyncs.begin(), m_startedSyncs.end(),
                                        [&](const StartedSync &sync) { return sync.controller.get() == &controller; });
        // An end with no StartedSync skips the delegate but still updates the sheet, flags and
        // heap. It counts as not manual, so it reaches rescheduleAfter, which logs it as
        // unrecognized.
        if (found != m_startedSyncs.end()) {
            finished = *found;
            m_startedSyncs.erase(found);
        }
        // Cleared only while it still names this controller; when the next sync has already
        // started, both flags below stay true.
        if (m_runningController.get() == &controller)
            m_runningController.reset();
        isAnotherSyncRunning = m_runningController != nullptr;
    }
    // Already on the main queue: told at once, so the delegate hears this end before the start of a
    // sync that followed it.
    HMBackgroundSyncManagerDelegate *delegate = this->delegate();
    if (finished.controller && delegate) {
        DDLogInfo(QStringLiteral("syncConfigurationFinishedBackgroundSyncWithController:"));
        delegate->syncConfigurationFinishedBackgroundSyncWithController(finished.controller);
    }
    if (const auto sheet = GlobalVariables::getCurrentSyncProgressController())
        sheet->syncCompleted(controller.syncErrorDescription());
    m_isProcessingInBackground.store(isAnotherSyncRunning);
    m_isRunningBackgroundSync.store(isAnotherSyncRunning);
    handFreedMemoryBack();

    if (finished.isManual)
        return;
    rescheduleAfter(controller);
}

// What the sync read and freed stays resident in the heap's holes until a trim hands it back: the
// application waits long between syncs, so it does so once a sync is over, off the main queue. The
// trim walks every free block of the heap, seconds for a large one, which is why no sync pays for it
// between its conduits (the next conduit reuses the holes anyway).
void HMBackgroundSyncManager::handFreedMemoryBack()
{
    // With a pad of 0, malloc_trim keeps no extra free space at the top of the heap.
    platform::DispatchQueue::global(platform::QueuePriority::Low)->async([] { ::malloc_trim(0); });
}

void HMBackgroundSyncManager::rescheduleAfter(HMSyncController &controller)
{
    // Checks run in order: an errored sync, push mode, an empty list and an unreachable network
    // each end without a reschedule. They leave the entry's isScheduled and controller as they
    // are.
    if (controller.syncStage() == HMSyncStage::Errored) {
        DDLogInfo(QStringLiteral("Synchronization errored"));
        return;
    }
    // Push mode needs both the stored interval of kPushModeIntervalSeconds and the sync method
    // setting; either one alone still reschedules.
    if (m_userDefaults.integerForKey(QStringLiteral("AutoSyncronizationIntervalSeconds")) == kPushModeIntervalSeconds
        && m_userDefaults.stringForKey(QStringLiteral("SyncMethodSetting")) == QLatin1String("quillnest"))
        return;
    bool hasEntries = false;
    {
        std::lock_guard lock(m_mutex);
        hasEntries = !m_entries.empty();
    }
    if (!hasEntries) {
        DDLogVerbose(QStringLiteral("[_syncConfigurations count] == 0"));
        return;
    }
    if (m_isNetworkUnreachable()) {
        DDLogInfo(QStringLiteral("The network is unreachable; no further interval sync is scheduled"));
        controller.setSyncStage(HMSyncStage::Errored);
        return;
    }

    Configuration configuration;
    {
        std::lock_guard lock(m_mutex);
        // The entry is found through its controller. Clearing isScheduled and the controller
        // before scheduling puts the entry back into the state that restart and the next start
        // expect.
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [&](const Entry &entry) { return entry.controller.get() == &controller; });
        if (found != m_entries.end()) {
            found->isScheduled = false;
            found->controller.reset();
            configuration = found->configuration;
        }
    }
    if (!configuration) {
        DDLogError(QStringLiteral("Unrecognized controller returned from sync, ignoring"));
        return;
    }
    // An interval that has become invalid gives 0 and leaves the entry idle. Example: a stored
    // code of 60 gives 3600, so the next sync falls due 3600 s after this end.
    const qint64 seconds = secondsBetweenIntervalSyncs(configuration->backgroundSyncInterval()).value_or(0);
    if (seconds <= 0)
        return;
    scheduleSyncInSeconds(seconds, configuration);
    DDLogInfo(QStringLiteral("Scheduled another sync in %1 seconds").arg(seconds));
}

void HMBackgroundSyncManager::addConcurrentCustomBlock(CustomBlock block)
{
    std::lock_guard lock(m_mutex);
    // Each pass copies the list, so a block added during a pass first runs in the next one.
    m_concurrentCustomBlocks.push_back(std::move(block));
}

void HMBackgroundSyncManager::setConcurrentCustomBlockExecutionIntervalInSeconds(qint64 seconds)
{
    // A value of -1 stops repetition once the current pass ends.
    platform::lockedAssign(m_mutex, m_concurrentCustomBlocksTimerSeconds, seconds);
}

void HMBackgroundSyncManager::beginConcurrentCustomBlockExecution()
{
    executeConcurrentCustomBlocks();
}

void HMBackgroundSyncManager::clearConcurrentCustomBlocks()
{
    std::lock_guard lock(m_mutex);
    m_concurrentCustomBlocks.clear();
    // Resetting the interval too means a pass in flight finishes without scheduling another.
    m_concurrentCustomBlocksTimerSeconds = -1;
}

void HMBackgroundSyncManager::executeConcurrentCustomBlocks()
{
    DDLogInfo(QStringLiteral("executingConcurrentCustomBlocks"));
    std::vector<CustomBlock> blocks;
    {
        std::lock_guard lock(m_mutex);
        // The blocks run from a copy, without the lock, so a block may call back into the manager.
        blocks = m_concurrentCustomBlocks;
    }
    for (CustomBlock &block : blocks)
        m_syncManagerGroup->async(m_syncManagerQueue, std::move(block));
    const std::weak_ptr<HMBackgroundSyncManager> weakSelf = weak_from_this();
    m_syncManagerGroup->notify(m_syncManagerQueue, [weakSelf] {
        if (const auto self = weakSelf.lock())
            self->finishCustomBlockPass();
    });
}

// Runs on the manager queue when every block of a pass has finished.
void HMBackgroundSyncManager::finishCustomBlockPass()
{
    m_isProcessingInBackground.store(false);
    m_isRunningCustomBlocks.store(false);
    qint64 seconds = -1;
    {
        std::lock_guard lock(m_mutex);
        seconds = m_concurrentCustomBlocksTimerSeconds;
    }
    if (seconds == -1) {
        DDLogInfo(QStringLiteral("Not Scheduling any more custom blocks for execution"));
        return;
    }
    // A pass falling due while paused is skipped and no later pass is scheduled. The flags are
    // raised again only when the pass really runs.
    schedule(millisecondsFromSeconds(seconds), [](HMBackgroundSyncManager &manager) {
        if (manager.isPaused())
            return;
        manager.m_isProcessingInBackground.store(true);
        manager.m_isRunningCustomBlocks.store(true);
        manager.executeConcurrentCustomBlocks();
    });
}

void HMBackgroundSyncManager::setRemindersListRebuilder(std::function<void()> rebuild)
{
    platform::lockedAssign(m_mutex, m_rebuildRemindersList, std::move(rebuild));
}

std::shared_ptr<HMConfiguration> HMBackgroundSyncManager::configuration() const
{
    return platform::lockedCopy(m_mutex, m_configuration);
}

void HMBackgroundSyncManager::setConfiguration(std::shared_ptr<HMConfiguration> configuration)
{
    platform::lockedAssign(m_mutex, m_configuration, std::move(configuration));
}

std::shared_ptr<HMProfilesController> HMBackgroundSyncManager::profilesController() const
{
    return platform::lockedCopy(m_mutex, m_profilesController);
}

void HMBackgroundSyncManager::setProfilesController(std::shared_ptr<HMProfilesController> controller)
{
    platform::lockedAssign(m_mutex, m_profilesController, std::move(controller));
}

std::vector<HMBackgroundSyncManager::Configuration> HMBackgroundSyncManager::syncConfigurations() const
{
    // Returns copies of the shared pointers, so callers can iterate without the lock.
    std::lock_guard lock(m_mutex);
    std::vector<Configuration> configurations;
    configurations.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        configurations.push_back(entry.configuration);
    return configurations;
}

// Matches by object identity, not id, and is called with m_mutex held. The pointer stays valid
// only until m_entries next grows or shrinks, since vector insertion and erase move elements.
HMBackgroundSyncManager::Entry *HMBackgroundSyncManager::entryFor(const HMSyncControllerConfigurationProtocol *configuration)
{
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const Entry &entry) { return entry.configuration.get() == configuration; });
    return found == m_entries.end() ? nullptr : &*found;
}

bool HMBackgroundSyncManager::isListedObject(const Configuration &configuration) const
{
    // Takes m_mutex itself, so callers must not hold it.
    std::lock_guard lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const Entry &entry) { return entry.configuration == configuration; });
}

std::shared_ptr<HMSyncController> HMBackgroundSyncManager::sharedController(const HMSyncController &controller) const
{
    // The one-time controller is tried before the entries.
    if (m_oneTimeCallSyncController.get() == &controller)
        return m_oneTimeCallSyncController;
    for (const Entry &entry : m_entries) {
        if (entry.controller.get() == &controller)
            return entry.controller;
    }
    return nullptr;
}

bool HMBackgroundSyncManager::isListed(const QString &configurationId) const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry &entry) {
        return entry.configuration->configurationId() == configurationId;
    });
}

// ---- The push channel ----

namespace {

std::mutex &pushClientMakerMutex()
{
    // Function-local statics are initialised once and thread-safely, and the maker is shared by
    // every instance.
    static std::mutex mutex;
    return mutex;
}

HMPushClient::Maker &pushClientMaker()
{
    static HMPushClient::Maker maker;
    return maker;
}

} // namespace

void HMBackgroundSyncManager::setPushClientMaker(HMPushClient::Maker maker)
{
    const std::lock_guard lock(pushClientMakerMutex());
    pushClientMaker() = std::move(maker);
}

void HMBackgroundSyncManager::turnOffXmppForConfiguration(const Configuration &configuration)
{
    // Does nothing when no profile is under interval sync or the configuration is null.
    if (syncConfigurations().empty() || !configuration)
        return;
    DDLogInfo(QStringLiteral("Turning off XMPP"));
    HMPushClient::Maker maker;
    {
        const std::lock_guard lock(pushClientMakerMutex());
        // The maker is copied under its mutex and called outside it, so making the client holds no
        // lock.
        maker = pushClientMaker();
    }
    const std::shared_ptr<HMPushClient> client = maker ? maker() : nullptr;
    if (!client)
        return;
    // Settings 35 to 38 fill host, user, password and device; the manager is the client's delegate
    // only for the disconnect.
    client->setDelegate(this);
    client->setHostName(configuration->stringValueForSetting(35));
    client->setUserName(configuration->stringValueForSetting(36));
    client->setPassword(configuration->stringValueForSetting(37));
    client->setDeviceName(configuration->stringValueForSetting(38));
    client->disconnect();
    client->setDelegate(nullptr);
}

void HMBackgroundSyncManager::hmXmppClientDidConnect(HMPushClient *)
{
    DDLogInfo(QStringLiteral("hmXmppClientDidConnect:"));
}

void HMBackgroundSyncManager::hmXmppClientDidDisconnectWithError(HMPushClient *, quint64)
{
    DDLogInfo(QStringLiteral("hmXmppClient:didDisconnectWithError:"));
}

void HMBackgroundSyncManager::hmXmppClientDidError(HMPushClient *, quint64)
{
    DDLogInfo(QStringLiteral("hmXmppClient:didError:"));
}

void HMBackgroundSyncManager::hmXmppClientDidReceiveNotification(HMPushClient *, quint64, const QVariantMap &)
{
    DDLogInfo(QStringLiteral("XMPP client didReceiveNotification"));
    DDLogInfo(QStringLiteral("hmXmppClient:didReceiveNotification:withDictionary:"));
}
