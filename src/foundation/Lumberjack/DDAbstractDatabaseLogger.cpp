/*
 * Base for loggers that keep entries in a database through the db_log, db_save, db_delete and
 * db_saveAndDelete hooks, whose defaults here do nothing. Accepted messages are counted and saved
 * in batches: at once when the count reaches saveThreshold, otherwise by a save timer that runs
 * only while unsaved entries exist. A second timer deletes entries by maxAge every deleteInterval.
 * Settings are read and changed on the logger queue. Timers are made in didAddLogger and torn down
 * in willRemoveLogger or the destructor, and a setting of zero or less turns its timer off.
 */
#include "foundation/Lumberjack/DDAbstractDatabaseLogger.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"

#include <utility>

namespace {

constexpr std::chrono::nanoseconds kTimerLeeway{1};

} // namespace

DDAbstractDatabaseLogger::DDAbstractDatabaseLogger(const QString &loggerName)
    : DDAbstractLogger(loggerName)
{
}

// Both timers are cancelled here without a final save; only willRemoveLogger and flush save what
// is pending.
DDAbstractDatabaseLogger::~DDAbstractDatabaseLogger()
{
    destroySaveTimer();
    destroyDeleteTimer();
}

template <typename T>
T DDAbstractDatabaseLogger::readSetting(const T &setting) const
{
    // On the logger queue the field is read directly, which avoids a synchronous hop onto the
    // queue the caller is already running on.
    if (isOnLoggerQueue())
        return setting;
    T value{};
    loggerQueue()->sync([&value, &setting] { value = setting; });
    return value;
}

void DDAbstractDatabaseLogger::runOnOwnQueue(std::function<void()> block)
{
    if (isOnLoggerQueue()) {
        block();
        return;
    }
    // Off the queue the block runs later and holds only a weak reference, so it is dropped if the
    // logger is gone by then. On the queue it runs before this call returns.
    loggerQueue()->async([weakSelf = weak_from_this(), block = std::move(block)] {
        if (const auto self = weakSelf.lock())
            block();
    });
}

// A setting changes on the logger's queue; a change to another value is followed by changed(old value)
// there, which brings the timers and the entries in line with it.
template <typename T, typename Changed>
void DDAbstractDatabaseLogger::changeSetting(T &setting, T value, Changed changed)
{
    runOnOwnQueue([&setting, value, changed = std::move(changed)] {
        // Setting a value equal to the current one does nothing, so changed() runs only on a real
        // change.
        if (setting == value)
            return;
        const T old = setting;
        setting = value;
        changed(old);
    });
}

uint64_t DDAbstractDatabaseLogger::saveThreshold() const
{
    return readSetting(m_saveThreshold);
}

void DDAbstractDatabaseLogger::setSaveThreshold(uint64_t saveThreshold)
{
    changeSetting(m_saveThreshold, saveThreshold, [this](uint64_t) {
        // Lowering the threshold to or below the pending count saves at once: with 10 unsaved
        // entries, setting 5 saves all 10.
        if (m_unsavedCount > 0 && m_saveThreshold > 0 && m_unsavedCount >= m_saveThreshold)
            performSaveAndSuspendSaveTimer();
    });
}

double DDAbstractDatabaseLogger::saveInterval() const
{
    return readSetting(m_saveInterval);
}

void DDAbstractDatabaseLogger::setSaveInterval(double saveInterval)
{
    changeSetting(m_saveInterval, saveInterval, [this](double) {
        // A positive interval makes the timer if it is missing and re-times it from the first
        // unsaved entry. With nothing unsaved, updateAndResumeSaveTimer returns early and the
        // timer stays suspended.
        if (m_saveInterval > 0) {
            if (!m_saveTimer)
                createSuspendedSaveTimer();
            updateAndResumeSaveTimer();
        } else {
            destroySaveTimer();
        }
    });
}

double DDAbstractDatabaseLogger::maxAge() const
{
    return readSetting(m_maxAge);
}

void DDAbstractDatabaseLogger::setMaxAge(double maxAge)
{
    changeSetting(m_maxAge, maxAge, [this](double oldMaxAge) {
        // Zero or less turns age-based deletion off; performDelete also returns early in that
        // case.
        if (m_maxAge <= 0) {
            destroyDeleteTimer();
            return;
        }
        // A shorter age (or a first one) may already make entries due: delete them now.
        if (oldMaxAge <= 0 || m_maxAge < oldMaxAge) {
            performDelete();
            rescheduleOrCreateDeleteTimer();
        }
    });
}

double DDAbstractDatabaseLogger::deleteInterval() const
{
    return readSetting(m_deleteInterval);
}

void DDAbstractDatabaseLogger::setDeleteInterval(double deleteInterval)
{
    changeSetting(m_deleteInterval, deleteInterval, [this](double) {
        if (m_deleteInterval <= 0)
            destroyDeleteTimer();
        else
            rescheduleOrCreateDeleteTimer();
    });
}

bool DDAbstractDatabaseLogger::deleteOnEverySave() const
{
    return readSetting(m_deleteOnEverySave);
}

void DDAbstractDatabaseLogger::setDeleteOnEverySave(bool deleteOnEverySave)
{
    // This setting bypasses changeSetting, so no timer or entry work follows it; it only picks the
    // hook the next save calls.
    runOnOwnQueue([this, deleteOnEverySave] { m_deleteOnEverySave = deleteOnEverySave; });
}

void DDAbstractDatabaseLogger::savePendingLogEntries()
{
    runOnOwnQueue([this] { performSaveAndSuspendSaveTimer(); });
}

void DDAbstractDatabaseLogger::deleteOldLogEntries()
{
    runOnOwnQueue([this] { performDelete(); });
}

void DDAbstractDatabaseLogger::logMessage(const DDLogMessage &logMessage)
{
    // db_log reports whether the entry was taken. The default returns false, so a subclass that
    // does not override it never counts or saves anything.
    if (!db_log(logMessage))
        return;
    ++m_unsavedCount;
    // With a threshold of 500, the 500th entry saves at once. The first entry stamps m_unsavedTime
    // and arms the timer, and entries in between leave the timer as it is.
    if (m_saveThreshold > 0 && m_unsavedCount >= m_saveThreshold) {
        performSaveAndSuspendSaveTimer();
    } else if (m_unsavedCount == 1) {
        m_unsavedTime = std::chrono::steady_clock::now();
        updateAndResumeSaveTimer();
    }
}

void DDAbstractDatabaseLogger::didAddLogger()
{
    // Each creator returns early when its interval or age setting is zero or less, so a logger may
    // run without one or both timers.
    createSuspendedSaveTimer();
    createAndStartDeleteTimer();
}

void DDAbstractDatabaseLogger::willRemoveLogger()
{
    // Pending entries are saved before the timers go.
    performSaveAndSuspendSaveTimer();
    destroySaveTimer();
    destroyDeleteTimer();
}

void DDAbstractDatabaseLogger::flush()
{
    performSaveAndSuspendSaveTimer();
}

bool DDAbstractDatabaseLogger::db_log(const DDLogMessage &)
{
    return false;
}

void DDAbstractDatabaseLogger::db_save()
{
}

void DDAbstractDatabaseLogger::db_delete()
{
}

void DDAbstractDatabaseLogger::db_saveAndDelete()
{
}

void DDAbstractDatabaseLogger::performSaveAndSuspendSaveTimer()
{
    // The hook runs only when something is unsaved, but the counters reset and the timer is
    // suspended either way.
    if (m_unsavedCount > 0) {
        if (m_deleteOnEverySave)
            db_saveAndDelete();
        else
            db_save();
    }
    m_unsavedCount = 0;
    m_unsavedTime.reset();
    // m_isSaveTimerSuspended mirrors the timer's state, so each suspend here is paired with
    // exactly one resume in updateAndResumeSaveTimer.
    if (m_saveTimer && !m_isSaveTimerSuspended) {
        m_saveTimer->suspend();
        m_isSaveTimerSuspended = true;
    }
}

void DDAbstractDatabaseLogger::createSuspendedSaveTimer()
{
    // No save timer exists while saveInterval is zero or less; the handler holds a weak reference
    // so a fired timer does not keep the logger alive.
    if (m_saveTimer || m_saveInterval <= 0)
        return;
    m_saveTimer = platform::DispatchTimer::create(loggerQueue());
    m_saveTimer->setEventHandler([weakSelf = weak_from_this()] {
        if (const auto self = std::static_pointer_cast<DDAbstractDatabaseLogger>(weakSelf.lock()))
            self->performSaveAndSuspendSaveTimer();
    });
    // A new source starts suspended.
    m_isSaveTimerSuspended = true;
}

void DDAbstractDatabaseLogger::updateAndResumeSaveTimer()
{
    if (!m_saveTimer || m_saveInterval <= 0 || !m_unsavedTime)
        return;
    const auto interval = platform::durationFromSeconds(m_saveInterval);
    // The first fire falls one interval after the first unsaved entry. With an interval of 60 s
    // and an entry 45 s old, it fires in 15 s and then every 60 s. A time already past is clamped
    // to zero.
    const auto untilFirst = *m_unsavedTime + interval - std::chrono::steady_clock::now();
    m_saveTimer->schedule(std::max(untilFirst, platform::DispatchDuration::zero()), interval, kTimerLeeway);
    if (m_isSaveTimerSuspended) {
        m_saveTimer->resume();
        m_isSaveTimerSuspended = false;
    }
}

void DDAbstractDatabaseLogger::destroySaveTimer()
{
    if (!m_saveTimer)
        return;
    platform::cancelAndRelease(m_saveTimer);
    // Clearing the flag lets a later createSuspendedSaveTimer start again from a suspended timer.
    m_isSaveTimerSuspended = false;
}

void DDAbstractDatabaseLogger::performDelete()
{
    if (m_maxAge <= 0)
        return;
    db_delete();
    // This time anchors the next scheduled delete in updateDeleteTimer.
    m_lastDeleteTime = std::chrono::steady_clock::now();
}

void DDAbstractDatabaseLogger::createAndStartDeleteTimer()
{
    // The delete timer needs both a positive deleteInterval and a positive maxAge.
    if (m_deleteTimer || m_deleteInterval <= 0 || m_maxAge <= 0)
        return;
    m_deleteTimer = platform::DispatchTimer::create(loggerQueue());
    m_deleteTimer->setEventHandler([weakSelf = weak_from_this()] {
        if (const auto self = std::static_pointer_cast<DDAbstractDatabaseLogger>(weakSelf.lock()))
            self->performDelete();
    });
    updateDeleteTimer();
    // Unlike the save timer, the delete timer runs from the moment it is made.
    m_deleteTimer->resume();
}

void DDAbstractDatabaseLogger::updateDeleteTimer()
{
    if (!m_deleteTimer || m_deleteInterval <= 0 || m_maxAge <= 0)
        return;
    const auto interval = platform::durationFromSeconds(m_deleteInterval);
    // Before any delete, the first fire is one interval from now. Afterwards it is one interval
    // after the last delete: with 300 s and a delete 100 s ago, it fires in 200 s.
    auto untilFirst = interval;
    if (m_lastDeleteTime)
        untilFirst = *m_lastDeleteTime + interval - std::chrono::steady_clock::now();
    m_deleteTimer->schedule(std::max(untilFirst, platform::DispatchDuration::zero()), interval, kTimerLeeway);
}

// The delete timer follows the current settings: rescheduled when it runs, made when it does not.
void DDAbstractDatabaseLogger::rescheduleOrCreateDeleteTimer()
{
    if (m_deleteTimer)
        updateDeleteTimer();
    else
        createAndStartDeleteTimer();
}

void DDAbstractDatabaseLogger::destroyDeleteTimer()
{
    platform::cancelAndRelease(m_deleteTimer);
}
