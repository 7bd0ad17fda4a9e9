// The meeting point of one attempt of a provider operation: the attempt's result, its deadline,
// the caller's cancellation and abandonment all try to settle it; the first settlement wins, later
// ones are dropped, and the single waiter is resumed exactly once, outside the lock.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/resumer.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::providers {

// A copyable handle: copies share one gate.
template <class Value>
class ProviderOperationRaceGate {
    using Resumer = runtime::detail::Resumer<Value>;

public:
    ProviderOperationRaceGate() : state_(std::make_shared<State>()) {}

    // Settles the gate with a value, unless it is settled already. True when this call settled it.
    bool resolve(Value value) const { return settle(nullptr, std::move(value)); }
    // Settles the gate with an error, unless it is settled already.
    bool resolve(std::exception_ptr error) const { return settle(std::move(error), std::nullopt); }

    // Returns the settled value or throws the settled error; called once per gate. The caller's
    // cancellation does not end the wait: when the awaiting coroutine is cancelled while it waits
    // (or already was when the wait began), `onCallerCancelled` runs, outside the lock, and is
    // expected to bring about a settlement.
    runtime::Awaitable<Value> wait(std::function<void()> onCallerCancelled = {}) const
    {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (state->waited)
                throw std::logic_error("ProviderOperationRaceGate: a second wait");
            state->waited = true;
        }
        // Asio throws at each co_await once the caller is cancelled; the gate decides instead.
        const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        if (onCallerCancelled && runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
            onCallerCancelled();

        auto init = [state, onCallerCancelled = std::move(onCallerCancelled)](auto handler) mutable {
            std::unique_lock lock(state->mutex);
            if (state->settled) {
                auto error = state->error;
                auto value = std::move(state->value);
                lock.unlock();
                Resumer(std::move(handler)).resume(error, std::move(value));
                return;
            }
            state->waiter = Resumer(std::move(handler));
            if (onCallerCancelled) {
                // Only while the waiter is parked: a cancellation that comes after the settlement
                // has nothing left to decide.
                state->waiter.onCancellation([weak = std::weak_ptr<State>(state), hook = std::move(onCallerCancelled)] {
                    auto gate = weak.lock();
                    if (!gate)
                        return;
                    {
                        std::lock_guard hookLock(gate->mutex);
                        if (gate->settled)
                            return;
                    }
                    hook();
                });
            }
        };
        std::exception_ptr error;
        std::optional<Value> value;
        try {
            // Named before the co_await: GCC 12 destroys the temporaries of a co_await expression
            // twice when the awaited work throws.
            auto parked = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename Resumer::Signature>(
                std::move(init), boost::asio::use_awaitable);
            value = co_await std::move(parked);
        } catch (...) {
            error = std::current_exception();
        }
        co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
        if (error)
            std::rethrow_exception(error);
        co_return std::move(*value);
    }

private:
    struct State {
        std::mutex mutex;
        bool settled = false;
        bool waited = false;
        std::exception_ptr error;
        std::optional<Value> value;
        Resumer waiter;
    };

    bool settle(std::exception_ptr error, std::optional<Value> value) const
    {
        Resumer waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->settled)
                return false;
            state_->settled = true;
            if (!state_->waiter) {
                state_->error = std::move(error);
                state_->value = std::move(value);
                return true;
            }
            waiter = std::move(state_->waiter);
            state_->waiter = Resumer();
        }
        waiter.resume(std::move(error), std::move(value));
        return true;
    }

    std::shared_ptr<State> state_;
};

} // namespace velmora::providers
