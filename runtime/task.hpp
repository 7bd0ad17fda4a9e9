// A spawned coroutine with a handle: cancel it, await its value from anywhere, see whether it ended.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/settlement.hpp"
#include "runtime/executors.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::runtime {

// A copyable handle over shared state. The body runs on a strand of its own over the given
// executor (over an actor's strand it stays serialised with the actor), which is also where
// cancellation is delivered: Asio's cancellation signal is not thread-safe, so cancel() posts the
// emit there.
//
// spawn() never runs the body before it returns: the start is posted, so a caller already on the
// executor sees the same order of events as a caller anywhere else (Qt's main executor always
// posts; an io_context or a strand would otherwise run the body inline).
//
// Cancellation is cooperative and sticky: once cancel() is called the body never starts if it has
// not yet, and otherwise sees it at its next co_await (Asio's operation_aborted). Any cancellation
// form the body ends with is reported as CancellationError. A body that ignores cancellation and
// returns normally still delivers its value. A body destroyed before it ends (its executor shut
// down under it) fails its waiters with AbandonedWaitError.
template <class T>
class Task {
    using Value = detail::ValueOf<T>;
    using Settlement = detail::Settlement<Value, detail::Delivery::share>;

public:
    Task() = default;

    // F: () -> Awaitable<T>. F is kept alive until its awaitable has finished, so a lambda's
    // captures stay valid for the whole body.
    template <class F>
    static Task spawn(Executor ex, F&& makeAwaitable)
    {
        auto state = std::make_shared<State>(makeStrand(ex));
        auto body = run(Abandoner{state}, std::decay_t<F>(std::forward<F>(makeAwaitable)));
        boost::asio::post(state->strand, [state, body = std::move(body)]() mutable {
            boost::asio::co_spawn(state->strand, std::move(body),
                                  boost::asio::bind_cancellation_slot(state->signal.slot(), KeepAlive{state}));
        });
        return Task(std::move(state));
    }

    // Thread-safe from any thread; later calls do nothing.
    void cancel() const
    {
        if (!state_ || state_->cancelRequested.exchange(true))
            return;
        // A body that has ended has nothing left to cancel (`finished` is set before the result).
        if (state_->result.isSettled())
            return;
        // Always posted, never dispatched: called from inside the body itself, an inline emit would
        // land in the running coroutine and surface as an error out of the event loop.
        boost::asio::post(state_->strand, [state = state_] {
            // `finished` is written on the strand too: never emit into a finished coroutine's slots.
            if (!state->finished)
                state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    bool isCancelled() const { return state_ && state_->cancelRequested.load(); }

    bool isDone() const { return state_ && state_->result.isSettled(); }

    // Any number of waiters, each resumed once on its own executor, each with a copy of the value
    // (T must be copyable); rethrows the body's error (CancellationError for cancellation).
    // Cancelling a waiter ends only its wait, with CancellationError; the task runs on.
    Awaitable<T> value() const
    {
        if (!state_)
            throw std::logic_error("Task: empty handle");
        return Settlement::template wait<T>(std::shared_ptr<Settlement>(state_, &state_->result), true);
    }

    const Strand& strand() const { return state_->strand; }

private:
    struct State {
        explicit State(Strand s) : strand(std::move(s)) { }

        Strand strand;
        boost::asio::cancellation_signal signal;  // used on `strand` only
        bool finished = false;  // strand only
        std::atomic<bool> cancelRequested{false};
        Settlement result;
    };

    explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) { }

    // Lives in the body's coroutine frame: a frame destroyed before the body ended abandons the task.
    struct Abandoner {
        std::shared_ptr<State> state;
        Abandoner(std::shared_ptr<State> s) : state(std::move(s)) { }
        Abandoner(Abandoner&& other) noexcept = default;
        Abandoner& operator=(Abandoner&&) = delete;
        ~Abandoner()
        {
            if (state)
                state->result.abandon();
        }
    };

    // The coroutine's cancellation state lives in the signal's memory and co_spawn still uses it
    // after the body has returned, so the state (and its signal) must outlive co_spawn itself: the
    // completion handler holds it, and lets go only on a later turn of the strand.
    struct KeepAlive {
        std::shared_ptr<State> state;
        void operator()(std::exception_ptr)
        {
            auto strand = state->strand;
            boost::asio::post(strand, [s = std::move(state)] {});
        }
    };

    template <class F>
    static Awaitable<void> run(Abandoner owner, F makeAwaitable)
    {
        const auto& state = owner.state;
        std::exception_ptr error;
        std::optional<Value> value;
        if (state->cancelRequested.load()) {
            // Cancelled before it started (a race's loser, mostly): nothing to unwind, nothing thrown.
            error = std::make_exception_ptr(CancellationError{});
        } else {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await makeAwaitable();
                    value.emplace();
                } else {
                    value.emplace(co_await makeAwaitable());
                }
            } catch (...) {
                error = normalizeCancellation(std::current_exception());
            }
        }
        state->finished = true;
        state->result.settle(error, std::move(value));
    }

    std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
