/*
 * Helpers for the tests that wait on conditions or the clock, point home folders elsewhere, cap
 * file sizes, count inotify events and measure CPU time and heap use. SavedEnvironment records the
 * named variables when made and restores them when destroyed. ScopedHome builds one over the HOME
 * and XDG variables before pointHomeAt changes them. FolderNotices keeps a non-blocking inotify
 * descriptor and a running total that each count call adds to. peakHeapGrowthDuring samples the
 * heap on a second thread while the given function runs on the caller's.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#if HM_SANITIZED_ALLOCATOR
// The sanitizer's count of the bytes the program holds (its allocator stands in for malloc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace testsupport {

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
    QDeadlineTimer timer(deadline);
    // The condition is checked before any wait, so one already true returns at once even with a
    // zero deadline.
    while (!condition()) {
        if (timer.hasExpired())
            return false;
        // Processing events lets queued signals and timers make the condition true; without an
        // application object there is nothing to process, so the loop only sleeps 1 ms.
        if (QCoreApplication::instance() != nullptr)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        else
            QThread::msleep(1);
    }
    return true;
}

void waitIntoTheNextSecond()
{
    // A little past the second's start, so that a clock read a moment apart still falls in it.
    constexpr qint64 kPastTheSecondMs = 20;
    // At now = 1234567890 ms the sleep is 1000 - 890 + 20 = 130 ms, waking at 1234568020; exactly
    // on a second it sleeps 1020 ms.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QThread::msleep(static_cast<unsigned long>(1000 - now % 1000 + kPastTheSecondMs));
}

namespace {

// The variables pointHomeAt sets, with the subfolder each names ("" for the folder itself).
const std::vector<std::pair<const char *, QString>> kHomeVariables = {{"HOME", QString()},
                                                                      {"XDG_DATA_HOME", QStringLiteral("/data")},
                                                                      {"XDG_CONFIG_HOME", QStringLiteral("/config")},
                                                                      {"XDG_STATE_HOME", QStringLiteral("/state")}};

// Same order as kHomeVariables, for SavedEnvironment to capture the values before pointHomeAt
// overwrites them.
std::vector<const char *> homeVariableNames()
{
    std::vector<const char *> names;
    for (const auto &[name, subfolder] : kHomeVariables)
        names.push_back(name);
    return names;
}

} // namespace

// HOME gets the folder itself and each XDG variable a subfolder: /tmp/x gives
// XDG_CONFIG_HOME=/tmp/x/config. Nothing here creates the subfolders.
void pointHomeAt(const QString &folder)
{
    for (const auto &[name, subfolder] : kHomeVariables)
        qputenv(name, QFile::encodeName(folder + subfolder));
}

SavedEnvironment::SavedEnvironment(const std::vector<const char *> &names)
{
    for (const char *name : names) {
        // An unset variable is kept as nullopt, not as an empty value, so the destructor can tell
        // unset from set-but-empty.
        m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                                  : std::nullopt);
    }
}

SavedEnvironment::~SavedEnvironment()
{
    // The names are the pointers the constructor got, so they must outlive this object.
    for (const auto &[name, value] : m_saved) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
}

// m_saved is built before the body runs, so the old values are captured before pointHomeAt changes
// them.
ScopedHome::ScopedHome(const QString &folder) : m_saved(homeVariableNames())
{
    pointHomeAt(folder);
}

QString sourceDir()
{
    return qEnvironmentVariable("HM_SOURCE_DIR", QStringLiteral(HM_SOURCE_DIR_DEFAULT));
}

QString binaryDir()
{
    return qEnvironmentVariable("HM_BINARY_DIR", QStringLiteral(HM_BINARY_DIR_DEFAULT));
}

void runWithFileSizeLimit(quint64 maximumBytes, const std::function<void()> &run)
{
    // With SIGXFSZ ignored, a write past the cap fails with EFBIG instead of killing the process.
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction
    {
    };
    ::sigaction(SIGXFSZ, &ignore, &previousAction);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Only the soft limit drops; the hard limit stays where it was, which lets the old soft limit
    // be put back afterwards.
    const rlimit capped{rlim_t(maximumBytes), previous.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &capped);
    // RLIMIT_FSIZE binds the whole process, so writes from other threads during run are capped as
    // well.
    run();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);
}

// Non-blocking, so count can drain the queue and stop when read finds nothing left.
FolderNotices::FolderNotices(const QString &folder, quint32 mask, const QByteArray &suffix)
    : m_descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_suffix(suffix)
{
    // A failed watch fails the test but still builds the object.
    EXPECT_GE(::inotify_add_watch(m_descriptor, QFile::encodeName(folder).constData(), mask), 0);
}

FolderNotices::~FolderNotices()
{
    ::close(m_descriptor);
}

int FolderNotices::count()
{
    alignas(inotify_event) char buffer[64 * 1024];
    // Reads until the queue is empty, so every event queued since the last call is counted.
    for (ssize_t length = 0; (length = ::read(m_descriptor, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_Q_OVERFLOW)
                ADD_FAILURE() << "the watch overflowed";
            // Events on the watched folder itself have len 0 and name no file; those are never
            // counted.
            if (event->len > 0 && QByteArrayView(static_cast<const char *>(event->name)).endsWith(m_suffix))
                ++m_count;
            // Each record is the fixed header plus len bytes of padded name: a 16-byte header with
            // len 16 moves on 32 bytes.
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        }
    }
    return m_count;
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    // CLOCK_PROCESS_CPUTIME_ID sums all threads; 2 s and 500000000 ns give 2.5.
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

qint64 heapBytesInUse()
{
#if HM_SANITIZED_ALLOCATOR
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    // Bytes in allocated chunks plus bytes in mmap-ed blocks; memory malloc keeps after a free is
    // not counted.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

qint64 peakHeapGrowthDuring(const std::function<void()> &run)
{
    const qint64 before = heapBytesInUse();
    std::atomic<qint64> peak = before;
    std::atomic<bool> isRunning = true;
    std::thread sampler([&] {
        while (isRunning.load()) {
            const qint64 now = heapBytesInUse();
            // The load and the store are two steps, but only this thread writes peak while it
            // runs, so no rise is lost.
            if (now > peak.load())
                peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    run();
    isRunning.store(false);
    sampler.join();
    // A last sample after join catches a rise the 1 ms sampler missed. peak never falls below
    // before, so the result is at least 0: before 10 MB, peak 25 MB, end 12 MB gives 15 MB.
    return std::max(peak.load(), heapBytesInUse()) - before;
}

} // namespace testsupport
