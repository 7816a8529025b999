/*
 * Provides the dispatch tests' helpers: a check that recorded delays ran in an order their
 * deadlines allow, a scoped change to the shared worker pool's idle retirement, and a helper that
 * uses that change to let idle workers exit.
 */
#include "DispatchTestSupport.h"

#include "support/TestSupport.h"

namespace dispatchtest {

testing::AssertionResult ranInDeadlineOrder(const std::vector<int> &delaysMs, platform::DispatchDuration drift)
{
    for (size_t index = 1; index < delaysMs.size(); ++index) {
        // Only a later delay smaller than an earlier one can fail: 15 then 10 with 3 ms drift
        // gives 5 ms > 3 ms and fails, while 4 ms drift would pass.
        if (std::chrono::milliseconds(delaysMs[index - 1] - delaysMs[index]) > drift) {
            return testing::AssertionFailure()
                   << "the block delayed " << delaysMs[index - 1] << " ms ran before the one delayed "
                   << delaysMs[index] << " ms, though handing them over took only "
                   << std::chrono::duration_cast<std::chrono::microseconds>(drift).count() << " us";
        }
    }
    return testing::AssertionSuccess();
}

ScopedIdleRetirement::ScopedIdleRetirement(platform::DispatchDuration idleTime)
{
    platform::WorkerPool::shared().setIdleRetirement(idleTime);
}

ScopedIdleRetirement::~ScopedIdleRetirement()
{
    // Restores a fixed 5 s, not whatever was set before construction.
    platform::WorkerPool::shared().setIdleRetirement(std::chrono::seconds(5));
}

testing::AssertionResult retireIdleWorkers()
{
    // Lives until return, so workers retire after 5 ms idle while the wait below runs.
    const ScopedIdleRetirement quickly(std::chrono::milliseconds(5));
    if (testsupport::waitUntil([] { return platform::WorkerPool::shared().idleThreadCount() == 0; }))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << platform::WorkerPool::shared().idleThreadCount() << " idle threads left";
}

} // namespace dispatchtest
