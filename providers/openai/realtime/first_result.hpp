// A lock-guarded one-shot result that any number of waiters take, each with its own time limit and
// cancellation: the session confirmation and a drain's outcome of a realtime run.
#pragma once

#include "providers/openai/realtime/realtime_failure.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::providers::openai {

// Failure: the twin whose `protocolViolation` a timed-out wait and whose `cancelled` a cancelled
// wait throws. Always held by shared_ptr: timeouts hold it weakly.
template <class Failure, class T = bool>
class RealtimeFirstResult : public std::enable_shared_from_this<RealtimeFirstResult<Failure, T>> {
public:
    using WaiterID = std::uint64_t;
    // A value, or an error.
    struct Result {
        std::optional<T> value;
        std::exception_ptr error;
    };

    static std::shared_ptr<RealtimeFirstResult> make(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock)
    {
        return std::shared_ptr<RealtimeFirstResult>(new RealtimeFirstResult(std::move(executor), std::move(clock)));
    }

    void resolve(T value) { resolveWith({std::move(value), nullptr}); }
    void resolve(std::exception_ptr error) { resolveWith({std::nullopt, std::move(error)}); }

    bool isResolved() const
    {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }

    // The box's result, or this waiter's own: `protocolViolation` when `timeout` passes first,
    // `cancelled` when the awaiting coroutine is cancelled first.
    runtime::Awaitable<T> wait(runtime::BootClock::duration timeout)
    {
        auto self = this->shared_from_this();
        WaiterID id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++nextWaiterID_;
        }
        runtime::OneShot<Result> shot;
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (runtime::isCancelled(state))
            cancelWaiter(id);
        registerWaiter(id, shot);
        auto timeoutTask = startTimeout(id, timeout);
        Result outcome;
        try {
            auto waited = shot.wait();
            outcome = co_await std::move(waited);
        } catch (...) {
            if (runtime::isCancellation(std::current_exception())) {
                settle(id, cancelledResult());
                outcome = cancelledResult();
            } else {
                outcome = {std::nullopt, std::current_exception()};
            }
        }
        timeoutTask.cancel();
        removeWaiter(id);
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.value);
    }

    // Gives one waiter its own result unless the box is resolved or the waiter already settled.
    void settle(WaiterID id, Result result)
    {
        std::optional<runtime::OneShot<Result>> toResume;
        {
            std::lock_guard lock(mutex_);
            if (result_ || settledWaiterIDs_.contains(id))
                return;
            settledWaiterIDs_.insert(id);
            if (auto found = continuations_.find(id); found != continuations_.end()) {
                toResume = std::move(found->second);
                continuations_.erase(found);
            } else {
                localResults_.insert_or_assign(id, result);
            }
        }
        if (toResume)
            toResume->complete(std::move(result));
    }

    void cancelWaiter(WaiterID id) { settle(id, cancelledResult()); }

    // Waiters suspended now; tests wait for a count before moving time on.
    std::size_t waiterCount() const
    {
        std::lock_guard lock(mutex_);
        return continuations_.size();
    }

private:
    RealtimeFirstResult(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock)
        : executor_(std::move(executor)), clock_(std::move(clock))
    {
    }

    static Result cancelledResult()
    {
        return {std::nullopt, std::make_exception_ptr(Failure(Failure::Case::cancelled))};
    }

    void resolveWith(Result result)
    {
        std::vector<runtime::OneShot<Result>> toResume;
        {
            std::lock_guard lock(mutex_);
            if (result_)
                return;
            result_ = result;
            for (auto& [id, shot] : continuations_)
                toResume.push_back(std::move(shot));
            continuations_.clear();
        }
        for (auto& shot : toResume)
            shot.complete(result);
    }

    void registerWaiter(WaiterID id, const runtime::OneShot<Result>& shot)
    {
        std::optional<Result> now;
        {
            std::lock_guard lock(mutex_);
            if (auto local = localResults_.find(id); local != localResults_.end()) {
                now = std::move(local->second);
                localResults_.erase(local);
            } else if (!result_) {
                continuations_.insert_or_assign(id, shot);
            } else {
                now = result_;
            }
        }
        if (now)
            shot.complete(std::move(*now));
    }

    void removeWaiter(WaiterID id)
    {
        std::lock_guard lock(mutex_);
        continuations_.erase(id);
        localResults_.erase(id);
        settledWaiterIDs_.erase(id);
    }

    runtime::Task<void> startTimeout(WaiterID id, runtime::BootClock::duration timeout)
    {
        std::weak_ptr<RealtimeFirstResult> weak = this->shared_from_this();
        auto clock = clock_;
        return runtime::Task<void>::spawn(executor_, [weak, clock, id, timeout]() -> runtime::Awaitable<void> {
            const auto deadline = clock->now() + timeout;
            auto sleeping = clock->sleepUntil(deadline);
            co_await std::move(sleeping);
            if (auto box = weak.lock())
                box->settle(id, {std::nullopt, std::make_exception_ptr(Failure(Failure::Case::protocolViolation))});
        });
    }

    const runtime::Executor executor_;
    const std::shared_ptr<runtime::Clock> clock_;
    mutable std::mutex mutex_;
    std::optional<Result> result_;
    std::unordered_map<WaiterID, runtime::OneShot<Result>> continuations_;
    std::unordered_map<WaiterID, Result> localResults_;
    std::unordered_set<WaiterID> settledWaiterIDs_;
    WaiterID nextWaiterID_ = 0;
};

template <class T = bool>
using OpenAIRealtimeFirstResult = RealtimeFirstResult<OpenAIRealtimeTranscriptionFailure, T>;
template <class T = bool>
using OpenAICompatibleRealtimeFirstResult = RealtimeFirstResult<OpenAICompatibleRealtimeTranscriptionFailure, T>;

}  // namespace velmora::providers::openai
