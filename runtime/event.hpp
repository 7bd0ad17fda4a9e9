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
//
// When the last copy goes away with the event unset, nothing is left that could set it: its waiters
// fail with AbandonedWaitError instead of hanging. A wait holds the event's state, not a copy, so
// only a waiter that keeps a copy itself (in its own frame) keeps the event open.
template <class T = void>
class Event {
    using Value = detail::ValueOf<T>;
    using Settlement = detail::Settlement<Value, detail::Delivery::share>;

    struct Handle {
        Handle() = default;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { state->abandon(); }
        const std::shared_ptr<Settlement> state = std::make_shared<Settlement>();
    };

public:
    Event() : handle_(std::make_shared<Handle>()) { }

    bool set(Value value) const requires(!std::is_void_v<T>) { return state()->settle(nullptr, std::move(value)); }
    bool set() const requires std::is_void_v<T> { return state()->settle(nullptr, std::monostate{}); }
    bool fail(std::exception_ptr error) const { return state()->settle(error, std::nullopt); }

    bool isSet() const { return state()->isSettled(); }

    // Cancelling a waiter ends only its own wait, with CancellationError.
    Awaitable<T> wait() const { return Settlement::template wait<T>(state(), true); }
    // A cancelled waiter keeps waiting for the event.
    Awaitable<T> waitUncancellable() const { return Settlement::template wait<T>(state(), false); }

private:
    const std::shared_ptr<Settlement>& state() const { return handle_->state; }

    std::shared_ptr<Handle> handle_;
};

}  // namespace velmora::runtime
