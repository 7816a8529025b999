#pragma once

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/WorkerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace dispatchtest {

// Long enough for any healthy hand-off on a loaded machine, short enough to fail a hang quickly.
inline constexpr auto kPatience = std::chrono::seconds(10);

// Blocks handed their delays one after another get deadlines that drift apart by however long the
// handing-over took (a loaded machine may pause the test thread in between). Answers whether the
// blocks ran in an order their deadlines allow: each no later than the next one's delay plus that
// drift. Without drift this is exactly the order of the delays.
testing::AssertionResult ranInDeadlineOrder(const std::vector<int> &delaysMs, platform::DispatchDuration drift);

// The pool's idle retirement changed for as long as it lives, and the usual 5 s afterwards, also when
// an assertion ends the test early: later tests of the same process find the pool as it starts.
class ScopedIdleRetirement final
{
public:
    explicit ScopedIdleRetirement(platform::DispatchDuration idleTime);
    ~ScopedIdleRetirement();
    ScopedIdleRetirement(const ScopedIdleRetirement &) = delete;
    ScopedIdleRetirement &operator=(const ScopedIdleRetirement &) = delete;
};

// Lets every idle worker of the pool exit, as it would after a long quiet, and answers whether all
// did: idle threads that earlier tests of the process called up do not exit during what follows.
testing::AssertionResult retireIdleWorkers();

} // namespace dispatchtest
