#pragma once

#include <QList>
#include <QtGlobal>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace platform {
class EKReminder;
}

// The process-wide reminders of the coming sync and the reminder lists and event calendars chosen in
// the profile. The fetch started before the sync takes the lists' state at once, and reads their
// reminders when the sync first asks for them: a sync that finds the lists as its last one read and
// sent them never asks, and reads none. No instances: class operations on process-wide values, all
// thread-safe (one lock guards them; the fetch's completion takes it too).
class HMTaskEventKitHelper final
{
public:
    HMTaskEventKitHelper() = delete;

    // Starts the fetch of the chosen reminder lists when task sync is on; returns at once.
    static void buildTasksArray();
    // Empties the list and starts its fetch anew: what a manual sync of the desktop's stores does
    // before it runs.
    static void rebuildTasksArray();
    // The reminders as they stand: nullopt before a fetch began (or after clearTasksArray), an empty
    // list until the fetch completes. Only waitForTasksArray makes the fetch read them.
    static std::optional<QList<std::shared_ptr<platform::EKReminder>>> getTasksArray();
    // The state of the reminder lists' folders (HMBaseCalendarData::calendarFoldersState) the fetch
    // began from; nullopt before it began, or when they gave none.
    static std::optional<quint64> tasksArrayFolderState();
    static void clearTasksArray();
    // Has the fetch read the reminders, then waits at most the timeout for it to complete; true when
    // it did (or when no fetch is running). A listing that gets false must not read a missing
    // reminder as a deletion.
    static bool waitForTasksArray(std::chrono::milliseconds timeout);
    // Waits at most the timeout for the fetch to take the lists' state; true when it did, or when no
    // fetch is running. Reads no reminder.
    static bool waitForTasksArrayState(std::chrono::milliseconds timeout);

    static void setTaskCalendarIdentifiersToSync(const QStringList &identifiers);
    static QStringList getTaskCalendarIdentifiersToSync();
    static void setEventCalendarIdentifiersToSync(const QStringList &identifiers);
    static QStringList getEventCalendarIdentifiersToSync();
};
