#include "platform/foundation/ProcessInfo.h"
#include "support/TestSupport.h"

#include <cstring>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace platform;

TEST(ProcessInfo, DescribesTheSystemAndTheProcess)
{
    struct Row
    {
        const char *release;
        OperatingSystemVersion version;
    };
    const Row rows[] = {{"6.1.0-18-amd64", {6, 1, 0}},
                        {"5.15.133.1-microsoft-standard-WSL2", {5, 15, 133}},
                        {"6.8", {6, 8, 0}},
                        {"4", {4, 0, 0}},
                        {"custom", {0, 0, 0}},
                        {"", {0, 0, 0}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.release);
        EXPECT_EQ(ProcessInfo::versionFromKernelRelease(QString::fromLatin1(row.release)), row.version);
    }
    EXPECT_EQ(ProcessInfo::prettyNameFromOsRelease(
                  "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(ProcessInfo::prettyNameFromOsRelease("# comment\nNAME='Arch Linux'\nVERSION=rolling\n"),
              QStringLiteral("Arch Linux rolling"));
    EXPECT_EQ(ProcessInfo::prettyNameFromOsRelease("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), QStringLiteral("Say \"hi\""));
    EXPECT_EQ(ProcessInfo::prettyNameFromOsRelease("garbage\n="), QString());

    const OperatingSystemVersion running = ProcessInfo::kernelVersion();
    EXPECT_GE(running.majorVersion, 3) << "a Linux kernel of this century";
    EXPECT_TRUE(ProcessInfo::operatingSystemVersionString().contains(
        QStringLiteral("Linux %1.%2").arg(running.majorVersion).arg(running.minorVersion)))
        << ProcessInfo::operatingSystemVersionString().toStdString();

    EXPECT_EQ(ProcessInfo::processName(), QStringLiteral("Harrowmere"));
    EXPECT_EQ(ProcessInfo::processIdentifier(), qint64(getpid()));
    EXPECT_EQ(ProcessInfo::threadIdentifier(), ProcessInfo::processIdentifier())
        << "the test body runs on the main thread";
    qint64 otherThread = 0;
    std::thread([&otherThread] { otherThread = ProcessInfo::threadIdentifier(); }).join();
    EXPECT_NE(otherThread, ProcessInfo::processIdentifier());
    EXPECT_GE(ProcessInfo::processorCount(), ProcessInfo::activeProcessorCount());
    EXPECT_GE(ProcessInfo::activeProcessorCount(), 1);
}

namespace {

char *volatile s_touchedBlock = nullptr;

// Allocates a block, writes each of its pages and frees it again; the allocator's count of blocks
// in mappings of their own while the block was held.
size_t touchHeapBlock(size_t bytes)
{
    s_touchedBlock = new char[bytes];
    std::memset(s_touchedBlock, 1, bytes);
    const size_t mappedWhileHeld = mallinfo2().hblks;
    delete[] s_touchedBlock;
    s_touchedBlock = nullptr;
    return mappedWhileHeld;
}

long minorFaultsOfThisThread()
{
    struct rusage usage = {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

} // namespace

// A block that grew the heap leaves its pages at the top when freed, for the next one: handed back to
// the system at once, they would each fault in again as soon as the next block of its size is written.
// Blocks up to the mapping size come from the heap: a mapping of their own each would cost a system
// call, a fault per page and an unmapping each time one is made. A block of the mapping size or more
// has a mapping of its own, handed back when it is freed: kept in the heap, it would stay resident as
// a hole under the peak of whatever comes after it.
TEST(ProcessInfo, KeepsTheFreedHeapTopAndHandsLargeBlocksBack)
{
#if HM_SANITIZED_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator takes no allocator settings";
#endif
    ProcessInfo::keepHeapCompact();
    // Below the room kept at the top: the next block of its size takes its pages without faulting
    // them in again.
    constexpr size_t kHeapBlockBytes = 96 * 1024;
    const long pages = long(kHeapBlockBytes) / sysconf(_SC_PAGESIZE);
    touchHeapBlock(kHeapBlockBytes);
    const long before = minorFaultsOfThisThread();
    touchHeapBlock(kHeapBlockBytes);
    EXPECT_LT(minorFaultsOfThisThread() - before, pages / 4) << "of " << pages << " pages";

    // A photo's size, made and freed over and over: from the heap, not a mapping of its own.
    const size_t mappedBefore = mallinfo2().hblks;
    EXPECT_EQ(touchHeapBlock(300 * 1024), mappedBefore) << "from the heap";

    EXPECT_EQ(touchHeapBlock(1024 * 1024), mappedBefore + 1) << "a block of its own";
    EXPECT_EQ(mallinfo2().hblks, mappedBefore) << "handed back when freed";
}
