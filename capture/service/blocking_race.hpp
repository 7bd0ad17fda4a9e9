#pragma once
// Races a blocking call that the audio system can leave hanging against a deadline. The call runs
// on a thread of its own and is never cancelled; whichever of the call and the deadline finishes
// first claims the race under a small lock, and a call that loses hands its result to
// onLateCompletion on its own thread. The awaiting coroutine never waits past the deadline.

#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::capture {

// The threads of blocking calls that have not ended yet, counted until each has let go of
// everything it held (a hung call's thread may never end).
using BlockingThreadCount = std::atomic<std::int64_t>;

template <class Result>
struct RaceOutcome {
    std::optional<Result> finished;  // nothing: the deadline won and the call was abandoned

    bool abandoned() const { return !finished.has_value(); }
};

// `operation` must not throw (wrap a throwing call so that it answers its error).
template <class Result>
runtime::Awaitable<RaceOutcome<Result>> raceBlocking(runtime::Executor executor, runtime::Clock& clock,
                                                     runtime::BootClock::duration timeout,
                                                     std::function<Result()> operation,
                                                     std::function<void(Result)> onLateCompletion,
                                                     std::shared_ptr<BlockingThreadCount> threads)
{
    struct ClaimLock {
        std::mutex lock;
        bool claimed = false;

        bool claim()
        {
            std::lock_guard guard(lock);
            if (claimed) return false;
            claimed = true;
            return true;
        }
    };
    auto claim = std::make_shared<ClaimLock>();
    runtime::OneShot<RaceOutcome<Result>> outcome;

    auto call = [claim, outcome, operation = std::move(operation), onLate = std::move(onLateCompletion)]() mutable {
        Result result = operation();
        if (claim->claim()) {
            outcome.complete(RaceOutcome<Result>{std::move(result)});
        } else if (onLate) {
            onLate(std::move(result));
        }
    };
    ++*threads;
    std::thread([call = std::move(call), threads]() mutable {
        {
            auto run = std::move(call);
            run();
        }  // whatever the call held (executors among it) is released before the count drops
        --*threads;
    }).detach();

    const auto deadline = clock.now() + timeout;
    auto timer = runtime::Task<void>::spawn(executor, [&clock, deadline, claim, outcome]() -> runtime::Awaitable<void> {
        co_await clock.sleepUntil(deadline);
        if (claim->claim()) outcome.complete(RaceOutcome<Result>{});
    });

    // Not cancellable: the race ends within the deadline anyway, and an operation the caller gave
    // up on would otherwise be lost without being counted or stopped.
    auto result = co_await outcome.waitUncancellable();
    timer.cancel();
    co_return result;
}

}  // namespace velmora::capture
