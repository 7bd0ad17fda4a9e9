// A continuation resumed exactly once: the bridge from a callback thread or another actor to one
// waiting coroutine. The first complete()/fail() wins; later ones are ignored and return false.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/resumer.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace velmora::runtime {

// A copyable handle: copies share one state, so the completer and the waiter each keep one.
// One waiter at a time. The waiter resumes on its own executor (its strand), never inline in
// complete(), and always outside the lock. Cancelling the waiting coroutine resumes it with
// CancellationError; the OneShot itself stays open, so a later complete() still counts and a new
// wait() gets the value. A OneShot that is never settled leaves its waiter suspended: whoever holds
// the completing side must complete or fail it on every path.
template<class T>
class OneShot {
  using Value = detail::ValueOf<T>;
  using Resumer = detail::Resumer<Value>;

public:
  OneShot() : state_(std::make_shared<State>()) {}

  bool complete(Value value) const
    requires(!std::is_void_v<T>)
  {
    return settle(nullptr, std::move(value));
  }
  bool complete() const
    requires std::is_void_v<T>
  {
    return settle(nullptr, std::monostate{});
  }
  bool fail(std::exception_ptr error) const { return settle(error, std::nullopt); }

  bool isCompleted() const {
    std::lock_guard lock(state_->mutex);
    return state_->settled;
  }

  Awaitable<T> wait() const { return waitImpl(state_, true); }
  // For waits that must outlive their caller's cancellation (a race that leaves its loser running).
  Awaitable<T> waitUncancellable() const { return waitImpl(state_, false); }

private:
  struct State {
    std::mutex mutex;
    bool settled = false;
    bool taken = false;  // the result went to a waiter
    std::exception_ptr error;
    std::optional<Value> value;
    Resumer waiter;
    std::uint64_t waiterId = 0;

    void cancelWaiter(std::uint64_t id) {
      Resumer resumer;
      {
        std::lock_guard lock(mutex);
        if (!waiter || waiterId != id) return;
        resumer = std::move(waiter);
        waiter = Resumer();
      }
      resumer.fail(std::make_exception_ptr(CancellationError{}));
    }
  };

  bool settle(std::exception_ptr error, std::optional<Value> value) const {
    Resumer resumer;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->settled) return false;
      state_->settled = true;
      if (state_->waiter) {
        resumer = std::move(state_->waiter);
        state_->waiter = Resumer();
        state_->taken = true;
      } else {
        state_->error = error;
        state_->value = std::move(value);
        return true;
      }
    }
    resumer.resume(error, std::move(value));
    return true;
  }

  // Takes the stored result if there is one; the caller holds the lock.
  static bool takeLocked(State& s, std::exception_ptr& error, std::optional<Value>& value) {
    if (!s.settled) return false;
    if (s.taken) throw std::logic_error("OneShot: result already taken");
    s.taken = true;
    error = s.error;
    value = std::move(s.value);
    return true;
  }

  static Awaitable<T> waitImpl(std::shared_ptr<State> state, bool cancellable) {
    std::exception_ptr error;
    std::optional<Value> value;
    bool ready;
    {
      std::lock_guard lock(state->mutex);
      if (state->waiter) throw std::logic_error("OneShot: a second waiter");
      ready = takeLocked(*state, error, value);
    }
    if (!ready) {
      auto init = [state, cancellable](auto handler) {
        std::unique_lock lock(state->mutex);
        std::exception_ptr e;
        std::optional<Value> v;
        if (takeLocked(*state, e, v)) {
          lock.unlock();
          Resumer(std::move(handler)).resume(e, std::move(v));
          return;
        }
        auto id = ++state->waiterId;
        state->waiter = Resumer(std::move(handler));
        if (cancellable) {
          state->waiter.onCancellation([weak = std::weak_ptr<State>(state), id] {
            if (auto s = weak.lock()) s->cancelWaiter(id);
          });
        }
      };
      value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   typename Resumer::Signature>(
          init, boost::asio::use_awaitable);
    } else if (error) {
      std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
