#pragma once

// HM_SANITIZED_ALLOCATOR is 1 where AddressSanitizer or ThreadSanitizer stands in for malloc (their
// quarantines and caches hold freed memory, and they take no allocator settings), 0 elsewhere. g++
// tells by __SANITIZE_ADDRESS__, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HM_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HM_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifndef HM_SANITIZED_ALLOCATOR
#define HM_SANITIZED_ALLOCATOR 0
#endif

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

// Pumps the Qt event loop (when a QCoreApplication exists) until the condition holds or the deadline
// passes; answers whether the condition held. A failing test names what it awaited.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Sleeps until just past the next whole second of the clock. Outlook's dates and card stamps are whole
// seconds: whatever was stamped before the call (a run's own writes, a test's edit) then lies in an
// earlier second than anything after it, which is all a wait of a second and more gave, at half the
// wait on average.
void waitIntoTheNextSecond();

// Points HOME and the XDG data, config and state folders at a folder, so that what a test saves
// never reaches the real home.
void pointHomeAt(const QString &folder);

// Keeps the named environment variables as they are when made and puts them back (or unsets them)
// when it goes, so that a test which changes them leaves them as it found them for the tests and the
// programs that come after it in the same process.
class SavedEnvironment final
{
public:
    explicit SavedEnvironment(const std::vector<const char *> &names);
    ~SavedEnvironment();
    SavedEnvironment(const SavedEnvironment &) = delete;
    SavedEnvironment &operator=(const SavedEnvironment &) = delete;

private:
    std::vector<std::pair<const char *, std::optional<QByteArray>>> m_saved;
};

// pointHomeAt for as long as it lives, and the variables as they were afterwards: programs that a
// later test starts do not find their settings in a folder an earlier test left.
class ScopedHome final
{
public:
    explicit ScopedHome(const QString &folder);

private:
    SavedEnvironment m_saved;
};

// The processor time this process has used, its threads together, in seconds. Bounds on work meant
// to stay small are checked against it rather than the clock: tests run side by side, in builds with
// the sanitizers, on machines doing other work, and a clock bound fails there without any fault.
double processCpuSeconds();

// The bytes the program holds on the heap, as the allocator counts them (the sanitizer's where it
// stands in for malloc): what is freed no longer counts, whatever the allocator keeps of it.
qint64 heapBytesInUse();

// How far the heap in use rose above where it stood when run began, at its highest while run ran
// (sampled every millisecond on a thread of its own).
qint64 peakHeapGrowthDuring(const std::function<void()> &run);

// The project's source folder (for sample files and peers) and build folder.
QString sourceDir();
QString binaryDir();

// Runs the function with the size of the files this process writes capped, as a full disk would
// cap them: a write that crosses the cap is cut short there and the next one fails (EFBIG, its
// signal ignored meanwhile).
void runWithFileSizeLimit(quint64 maximumBytes, const std::function<void()> &run);

// Counts, from when it is made, the notices of a folder's watch (inotify events of the mask) that
// name a file ending in the suffix; a watch that overflows fails the test.
class FolderNotices final
{
public:
    FolderNotices(const QString &folder, quint32 mask, const QByteArray &suffix);
    ~FolderNotices();
    FolderNotices(const FolderNotices &) = delete;
    FolderNotices &operator=(const FolderNotices &) = delete;

    // The notices counted so far, those queued since the last call read now.
    int count();

private:
    int m_descriptor = -1;
    QByteArray m_suffix;
    int m_count = 0;
};

} // namespace testsupport
