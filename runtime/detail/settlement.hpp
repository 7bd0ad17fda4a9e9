// The state behind every wait of the runtime: settled once, with a value or an error, and each
// parked waiter resumed exactly once, on its own executor, outside the lock.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/resumer.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::runtime::detail {

// take: one waiter at a time, and the value is moved to the first that gets it (a second wait
// after that is a logic error). share: any number of waiters, each with a copy.
enum class Delivery { take, share };

template <class Value, Delivery D>
class Settlement {
public:
    // True when this call settled it.
    bool settle(std::exception_ptr error, std::optional<Value> value)
    {
        std::vector<Resumer<Value>> toResume;
        {
            std::lock_guard lock(mutex_);
            if (settled_)
                return false;
            settled_ = true;
            error_ = error;
            if constexpr (D == Delivery::take) {
                if (waiters_.empty()) {
                    value_ = std::move(value);
                    return true;
                }
                taken_ = true;
            } else {
                value_ = std::move(value);
            }
            for (auto& [id, waiter] : waiters_)
                toResume.push_back(std::move(waiter));
            waiters_.clear();
        }
        if constexpr (D == Delivery::take) {
            toResume.front().resume(error, std::move(value));
        } else {
            // The result is immutable once settled: reading it unlocked is safe.
            for (auto& waiter : toResume)
                waiter.resume(error_, error_ ? std::nullopt : value_);
        }
        return true;
    }

    // Fails the wait because nothing is left that could settle it.
    bool abandon()
    {
        if (isSettled())
            return false;
        return settle(std::make_exception_ptr(AbandonedWaitError{}), std::nullopt);
    }

    bool isSettled() const
    {
        std::lock_guard lock(mutex_);
        return settled_;
    }

    // With `cancellable`, cancelling the waiting coroutine ends only its own wait, with
    // CancellationError; the settlement stays open.
    template <class T>
    static Awaitable<T> wait(std::shared_ptr<Settlement> self, bool cancellable)
    {
        std::exception_ptr error;
        std::optional<Value> value;
        bool ready;
        {
            std::lock_guard lock(self->mutex_);
            if (D == Delivery::take && !self->waiters_.empty())
                throw std::logic_error("wait: a second waiter");
            ready = self->takeLocked(error, value);
        }
        if (!ready) {
            auto init = [self, cancellable](auto handler) {
                std::unique_lock lock(self->mutex_);
                std::exception_ptr e;
                std::optional<Value> v;
                if (self->takeLocked(e, v)) {
                    lock.unlock();
                    Resumer<Value>(std::move(handler)).resume(e, std::move(v));
                    return;
                }
                const auto id = ++self->nextWaiterId_;
                Resumer<Value> waiter(std::move(handler));
                if (cancellable) {
                    waiter.onCancellation([weak = std::weak_ptr<Settlement>(self), id] {
                        if (auto s = weak.lock())
                            s->cancelWaiter(id);
                    });
                }
                self->waiters_.emplace_back(id, std::move(waiter));
            };
            // Named before the co_await: GCC 12 destroys a co_await expression's temporaries twice
            // when the awaited work throws.
            auto parked =
                boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename Resumer<Value>::Signature>(
                    std::move(init), boost::asio::use_awaitable);
            value = co_await std::move(parked);
        } else if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*value);
    }

private:
    // Takes the settled result, if there is one; the caller holds the lock.
    bool takeLocked(std::exception_ptr& error, std::optional<Value>& value)
    {
        if (!settled_)
            return false;
        if constexpr (D == Delivery::take) {
            if (taken_)
                throw std::logic_error("wait: the result was already taken");
            taken_ = true;
            error = error_;
            value = std::move(value_);
        } else {
            error = error_;
            if (!error_)
                value = value_;
        }
        return true;
    }

    void cancelWaiter(std::uint64_t id)
    {
        Resumer<Value> waiter;
        {
            std::lock_guard lock(mutex_);
            auto it = waiters_.begin();
            while (it != waiters_.end() && it->first != id)
                ++it;
            if (it == waiters_.end())
                return;
            waiter = std::move(it->second);
            waiters_.erase(it);
        }
        waiter.fail(std::make_exception_ptr(CancellationError{}));
    }

    mutable std::mutex mutex_;
    bool settled_ = false;
    bool taken_ = false;
    std::exception_ptr error_;
    std::optional<Value> value_;
    std::uint64_t nextWaiterId_ = 0;
    std::vector<std::pair<std::uint64_t, Resumer<Value>>> waiters_;
};

}  // namespace velmora::runtime::detail
