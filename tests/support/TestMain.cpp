// The main function of every test executable: fixes the time zone and locale so that results do not
// depend on the machine, then runs the tests.
#include "platform/dispatch/WorkerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// CTest runs an executable's tests in shards, one process each, told its shard by two variables.
// GoogleTest has chosen the shard's tests before any environment is set up; the variables go then, so
// that a test which runs its own program again for one of its tests (in a private namespace, say)
// runs that test and not its share of a shard.
class ShardVariablesStayWithThisProcess final : public testing::Environment
{
public:
    void SetUp() override
    {
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
    }
};

} // namespace

int main(int argc, char **argv)
{
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    tzset();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new ShardVariablesStayWithThisProcess);
    const int result = RUN_ALL_TESTS();
    // Blocks a test left running (a socket or parser torn down on its queue after the test) end
    // before the libraries' exit-time cleanup runs.
    if (!platform::WorkerPool::shared().waitUntilIdle(std::chrono::seconds(2)))
        std::fputs("note: dispatch work was still running 2 s after the tests ended\n", stderr);
    return result;
}
