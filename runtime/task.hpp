// A spawned coroutine with a handle: cancel it, await its value from anywhere, see whether it ended.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/resumer.hpp"
#include "runtime/executors.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::runtime {

// A copyable handle over shared state. The body runs on a strand of its own over the given
// executor (over an actor's strand it stays serialised with the actor), which is also where
// cancellation is delivered: Asio's cancellation signal is not thread-safe, so cancel() posts the
// emit there.
//
// Cancellation is cooperative and sticky: once cancel() is called the body never starts if it has
// not yet, and otherwise sees it at its next co_await (Asio's operation_aborted) or through
// checkCancellation(). Any cancellation form the body ends with is reported as CancellationError.
// A body that ignores cancellation and returns normally still delivers its value.
template<class T>
class Task {
  using Value = detail::ValueOf<T>;
  using Resumer = detail::Resumer<Value>;

public:
  Task() = default;

  // F: () -> Awaitable<T>. F is kept alive until its awaitable has finished, so a lambda's
  // captures stay valid for the whole body.
  template<class F>
  static Task spawn(Executor ex, F&& makeAwaitable) {
    auto state = std::make_shared<State>(makeStrand(ex));
    boost::asio::co_spawn(
        state->strand, run(state, std::decay_t<F>(std::forward<F>(makeAwaitable))),
        boost::asio::bind_cancellation_slot(state->signal.slot(), KeepAlive{state}));
    return Task(std::move(state));
  }

  // Thread-safe from any thread; later calls do nothing.
  void cancel() const {
    if (!state_ || state_->cancelRequested.exchange(true)) return;
    // Always posted, never dispatched: called from inside the body itself, an inline emit would
    // land in the running coroutine and surface as an error out of the event loop.
    boost::asio::post(state_->strand, [state = state_] {
      // `finished` is written on the strand too: never emit into a finished coroutine's slots.
      if (!state->finished) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool isCancelled() const { return state_ && state_->cancelRequested.load(); }

  bool isDone() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Any number of waiters, each resumed once on its own executor, each with a copy of the value
  // (T must be copyable); rethrows the body's error (CancellationError for cancellation).
  // Cancelling a waiter ends only its wait, with CancellationError; the task runs on.
  Awaitable<T> value() const { return await(state_); }

  const Strand& strand() const { return state_->strand; }

private:
  struct State {
    explicit State(Strand s) : strand(std::move(s)) {}

    Strand strand;
    boost::asio::cancellation_signal signal;  // used on `strand` only
    bool finished = false;                    // strand only
    std::atomic<bool> cancelRequested{false};

    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    std::optional<Value> value;
    std::uint64_t nextWaiterId = 0;
    std::vector<std::pair<std::uint64_t, Resumer>> waiters;

    void finish(std::exception_ptr e, std::optional<Value> v) {
      finished = true;
      std::vector<std::pair<std::uint64_t, Resumer>> toResume;
      {
        std::lock_guard lock(mutex);
        done = true;
        error = e;
        value = std::move(v);
        toResume.swap(waiters);
      }
      // `error` and `value` are immutable from here on; reading them unlocked is safe.
      for (auto& [id, r] : toResume) r.resume(error, error ? std::nullopt : value);
    }

    void cancelWaiter(std::uint64_t id) {
      Resumer resumer;
      {
        std::lock_guard lock(mutex);
        auto it = std::find_if(waiters.begin(), waiters.end(),
                               [id](const auto& w) { return w.first == id; });
        if (it == waiters.end()) return;
        resumer = std::move(it->second);
        waiters.erase(it);
      }
      resumer.fail(std::make_exception_ptr(CancellationError{}));
    }
  };

  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // The coroutine's cancellation state lives in the signal's memory and co_spawn still uses it
  // after the body has returned, so the state (and its signal) must outlive co_spawn itself: the
  // completion handler holds it, and lets go only on a later turn of the strand.
  struct KeepAlive {
    std::shared_ptr<State> state;
    void operator()(std::exception_ptr) {
      auto strand = state->strand;
      boost::asio::post(strand, [s = std::move(state)] {});
    }
  };

  template<class F>
  static Awaitable<void> run(std::shared_ptr<State> state, F makeAwaitable) {
    std::exception_ptr error;
    std::optional<Value> value;
    try {
      if (state->cancelRequested.load()) throw CancellationError{};
      if constexpr (std::is_void_v<T>) {
        co_await makeAwaitable();
        value.emplace();
      } else {
        value.emplace(co_await makeAwaitable());
      }
    } catch (...) {
      error = normalizeCancellation(std::current_exception());
    }
    state->finish(error, std::move(value));
  }

  static Awaitable<T> await(std::shared_ptr<State> state) {
    if (!state) throw std::logic_error("Task: empty handle");
    std::exception_ptr error;
    std::optional<Value> value;
    bool ready;
    {
      std::lock_guard lock(state->mutex);
      ready = state->done;
    }
    if (ready) {
      if (state->error) std::rethrow_exception(state->error);
      value = state->value;
    } else {
      auto init = [state](auto handler) {
        std::unique_lock lock(state->mutex);
        if (state->done) {
          lock.unlock();
          Resumer(std::move(handler)).resume(state->error,
                                              state->error ? std::nullopt : state->value);
          return;
        }
        auto id = state->nextWaiterId++;
        Resumer resumer(std::move(handler));
        resumer.onCancellation([weak = std::weak_ptr<State>(state), id] {
          if (auto s = weak.lock()) s->cancelWaiter(id);
        });
        state->waiters.emplace_back(id, std::move(resumer));
      };
      value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   typename Resumer::Signature>(
          init, boost::asio::use_awaitable);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
