// Blocking calls that may hang (a sound server that stops answering): a small pool of threads of
// their own, apart from the worker pool, DNS and I/O, so that hung calls starve only their own kind;
// and the race of such a call against a deadline.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace velmora::runtime {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    // Never waits for a call: threads still inside one finish it and then end on their own. Calls
    // still queued are dropped (their waits are abandoned).
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `call` on a thread of the pool. An exception it throws is dropped.
    void post(std::function<void()> call);
    // Calls queued or running, each counted until it has let go of everything it held (so that
    // once this reaches 0, no call of the pool touches anything any more).
    std::size_t outstanding() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

// Races a blocking call on `pool` against `timeout` on `clock` (which must outlive the timeout).
// The call is never interrupted: whichever of the call and the deadline finishes first wins, and a
// call that lost hands its result to `onLate` on its own thread. The caller resumes on its own
// executor with the call's result, or nothing when the deadline won; it never waits past the
// deadline, and its cancellation does not end the wait (an abandoned call would otherwise be lost
// without its result being handed on). `call` must not throw: answer its error as its result.
template <class R>
Awaitable<std::optional<R>> raceBlocking(BlockingPool& pool, Clock& clock, BootClock::duration timeout,
                                         std::function<R()> call, std::function<void(R)> onLate)
{
    auto claim = std::make_shared<std::atomic<bool>>(false);
    OneShot<std::optional<R>> outcome;
    pool.post([claim, done = outcome.completer(), call = std::move(call), onLate = std::move(onLate)]() mutable {
        R result = call();
        if (!claim->exchange(true)) {
            done.complete(std::optional<R>(std::move(result)));
        } else if (onLate) {
            onLate(std::move(result));
        }
    });
    const auto deadline = clock.now() + timeout;
    // Named before use: GCC 12 destroys a lambda written inside a co_await expression twice.
    auto expire = [&clock, deadline, claim, done = outcome.completer()]() -> Awaitable<void> {
        co_await clock.sleepUntil(deadline);
        if (!claim->exchange(true))
            done.complete(std::nullopt);
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    auto timer = Task<void>::spawn(executor, std::move(expire));
    auto waiting = outcome.waitUncancellable();
    auto result = co_await std::move(waiting);
    timer.cancel();
    co_return result;
}

}  // namespace velmora::runtime
