// A one-shot event with any number of waiters: set once, with a value or an error, and every
// waiter, earlier or later, gets it.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/settlement.hpp"

#include <exception>
#include <memory>

namespace velmora::runtime {

// A copyable handle: copies share one event. Each waiter resumes once on its own executor, outside
// the lock, with a copy of the value (T must be copyable). The first set()/fail() wins; later ones
// return false.
template <class T = void>
class Event {
    using Value = detail::ValueOf<T>;
    using Settlement = detail::Settlement<Value, detail::Delivery::share>;

public:
    Event() : state_(std::make_shared<Settlement>()) { }

    bool set(Value value) const requires(!std::is_void_v<T>) { return state_->settle(nullptr, std::move(value)); }
    bool set() const requires std::is_void_v<T> { return state_->settle(nullptr, std::monostate{}); }
    bool fail(std::exception_ptr error) const { return state_->settle(error, std::nullopt); }

    bool isSet() const { return state_->isSettled(); }

    // Cancelling a waiter ends only its own wait, with CancellationError.
    Awaitable<T> wait() const { return Settlement::template wait<T>(state_, true); }
    // A cancelled waiter keeps waiting for the event.
    Awaitable<T> waitUncancellable() const { return Settlement::template wait<T>(state_, false); }

private:
    std::shared_ptr<Settlement> state_;
};

}  // namespace velmora::runtime
