#include "datasources/calendar/HMTaskEventKitHelper.h"

#include "datasources/calendar/HMBaseCalendarData.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/foundation/LockedField.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

// A fetch that took the lists' state and waits to be asked for their reminders.
struct PendingRead
{
    std::shared_ptr<platform::EKEventStore> store;
    platform::EKPredicate predicate;
};

struct HelperState
{
    std::mutex mutex;
    std::condition_variable fetched;
    std::optional<QList<std::shared_ptr<platform::EKReminder>>> tasks;
    // Each fetch has its own number, so a late completion of an older one changes nothing.
    quint64 generation = 0;
    bool isFetching = false;
    // Whether the fetch took the lists' state (or found no list to read).
    bool hasBegun = false;
    // Whether the sync asked for the reminders: the fetch reads them as soon as it began.
    bool isWanted = false;
    std::optional<PendingRead> pending;
    // The state of the reminder lists' folders as the fetch began, when they gave one.
    std::optional<quint64> fetchedState;
    QStringList taskCalendarIdentifiers;
    QStringList eventCalendarIdentifiers;
};

HelperState &state()
{
    static HelperState instance;
    return instance;
}

void completeFetch(quint64 generation, const QList<std::shared_ptr<platform::EKReminder>> &reminders)
{
    HelperState &helper = state();
    {
        const std::lock_guard lock(helper.mutex);
        if (generation != helper.generation || !helper.tasks)
            return;
        helper.tasks->append(reminders);
        helper.isFetching = false;
        helper.hasBegun = true;
    }
    helper.fetched.notify_all();
}

void readReminders(const PendingRead &read, quint64 generation)
{
    read.store->fetchRemindersMatchingPredicate(
        read.predicate,
        [generation](QList<std::shared_ptr<platform::EKReminder>> reminders) { completeFetch(generation, reminders); });
}

// Runs on the main queue: looks the lists up and takes their state; their reminders are read now
// when the sync already asked for them, else when it does.
void startFetch(const std::shared_ptr<platform::EKEventStore> &store, quint64 generation)
{
    QList<std::shared_ptr<platform::EKCalendar>> calendars;
    for (const QString &identifier : HMTaskEventKitHelper::getTaskCalendarIdentifiersToSync()) {
        if (auto calendar = store->calendarWithIdentifier(identifier))
            calendars.append(calendar);
    }
    if (calendars.isEmpty()) {
        completeFetch(generation, {});
        return;
    }
    // Taken before the read: a change meanwhile gives the next look another state, never this one.
    const std::optional<quint64> folders =
        HMBaseCalendarData::calendarFoldersState(HMTaskEventKitHelper::getTaskCalendarIdentifiersToSync());
    const PendingRead read{store, store->predicateForRemindersInCalendars(calendars)};
    HelperState &helper = state();
    bool isWanted = false;
    {
        const std::lock_guard lock(helper.mutex);
        if (generation != helper.generation)
            return;
        helper.fetchedState = folders;
        helper.hasBegun = true;
        isWanted = helper.isWanted;
        if (!isWanted)
            helper.pending = read;
    }
    helper.fetched.notify_all();
    if (isWanted)
        readReminders(read, generation);
}

} // namespace

void HMTaskEventKitHelper::buildTasksArray()
{
    if (!GlobalVariables::getIsTaskSyncEnabled())
        return;
    quint64 generation = 0;
    {
        HelperState &helper = state();
        const std::lock_guard lock(helper.mutex);
        helper.tasks = QList<std::shared_ptr<platform::EKReminder>>();
        helper.fetchedState.reset();
        helper.pending.reset();
        helper.hasBegun = false;
        helper.isWanted = false;
        generation = ++helper.generation;
        helper.isFetching = true;
    }
    DDLogInfo(QStringLiteral("Creating event store"));
    auto store = platform::EKEventStore::create(platform::EKEntityMaskReminder);
    platform::DispatchQueue::global(platform::QueuePriority::High)->async([store, generation] {
        platform::DispatchQueue::main()->async([store, generation] { startFetch(store, generation); });
    });
}

void HMTaskEventKitHelper::rebuildTasksArray()
{
    clearTasksArray();
    buildTasksArray();
}

std::optional<quint64> HMTaskEventKitHelper::tasksArrayFolderState()
{
    return platform::lockedCopy(state().mutex, state().fetchedState);
}

std::optional<QList<std::shared_ptr<platform::EKReminder>>> HMTaskEventKitHelper::getTasksArray()
{
    return platform::lockedCopy(state().mutex, state().tasks);
}

void HMTaskEventKitHelper::clearTasksArray()
{
    HelperState &helper = state();
    {
        const std::lock_guard lock(helper.mutex);
        helper.tasks.reset();
        helper.fetchedState.reset();
        helper.pending.reset();
        helper.hasBegun = false;
        helper.isWanted = false;
        helper.isFetching = false;
        ++helper.generation;
    }
    helper.fetched.notify_all();
}

bool HMTaskEventKitHelper::waitForTasksArray(std::chrono::milliseconds timeout)
{
    HelperState &helper = state();
    std::optional<PendingRead> pending;
    quint64 generation = 0;
    {
        const std::lock_guard lock(helper.mutex);
        helper.isWanted = helper.isFetching;
        pending = std::exchange(helper.pending, std::nullopt);
        generation = helper.generation;
    }
    if (pending)
        readReminders(*pending, generation);
    std::unique_lock lock(helper.mutex);
    return helper.fetched.wait_for(lock, timeout, [&] { return !helper.isFetching; });
}

bool HMTaskEventKitHelper::waitForTasksArrayState(std::chrono::milliseconds timeout)
{
    HelperState &helper = state();
    std::unique_lock lock(helper.mutex);
    return helper.fetched.wait_for(lock, timeout, [&] { return helper.hasBegun || !helper.isFetching; });
}

void HMTaskEventKitHelper::setTaskCalendarIdentifiersToSync(const QStringList &identifiers)
{
    platform::lockedAssign(state().mutex, state().taskCalendarIdentifiers, identifiers);
}

QStringList HMTaskEventKitHelper::getTaskCalendarIdentifiersToSync()
{
    return platform::lockedCopy(state().mutex, state().taskCalendarIdentifiers);
}

void HMTaskEventKitHelper::setEventCalendarIdentifiersToSync(const QStringList &identifiers)
{
    platform::lockedAssign(state().mutex, state().eventCalendarIdentifiers, identifiers);
}

QStringList HMTaskEventKitHelper::getEventCalendarIdentifiersToSync()
{
    return platform::lockedCopy(state().mutex, state().eventCalendarIdentifiers);
}
