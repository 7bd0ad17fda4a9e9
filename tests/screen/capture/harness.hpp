#pragma once
// Runs coroutines on the test's own thread with a manual clock.

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace velmora::screen::testing {

using namespace std::chrono_literals;

struct Harness {
    template <class T>
    T run(runtime::Awaitable<T> work)
    {
        return main.run(std::move(work));
    }

    // Starts `makeWork()` without waiting for it; await() gives its error.
    template <class F>
    runtime::Task<void> spawn(F makeWork)
    {
        return runtime::Task<void>::spawn(
            main.executor(), [makeWork = std::move(makeWork)]() -> runtime::Awaitable<void> { co_await makeWork(); });
    }

    void await(const runtime::Task<void>& task) { main.run(task.value()); }

    // Runs the handlers that are ready now, and those they make ready.
    void settle()
    {
        while (main.context().poll() > 0)
            main.context().restart();
        main.context().restart();
    }

    void advanceOnceSleeping(std::chrono::nanoseconds by)
    {
        settle();
        ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() >= 1; })) << "nothing waits on the clock";
        clock->advance(by);
        settle();
    }

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
};

}  // namespace velmora::screen::testing
