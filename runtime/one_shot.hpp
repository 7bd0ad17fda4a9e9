// A continuation resumed exactly once: the bridge from a callback thread or another actor to one
// waiting coroutine. The first complete()/fail() wins; later ones are ignored and return false.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/settlement.hpp"

#include <exception>
#include <memory>
#include <mutex>

namespace velmora::runtime {

// A copyable handle: copies share one state. One waiter at a time. The waiter resumes on its own
// executor (its strand), never inline in complete(), and always outside the lock. Cancelling the
// waiting coroutine resumes it with CancellationError; the OneShot itself stays open, so a later
// complete() still counts and a new wait() gets the value.
//
// Work that settles the wait from elsewhere (a job on a pool, a callback) takes a Completer, not a
// copy of the OneShot: when the last completer goes away with the wait unsettled (a job dropped by
// a stopped pool), the waiter fails with AbandonedWaitError instead of hanging. Copies of the
// OneShot do not count, since the waiting coroutine usually holds one itself.
template <class T>
class OneShot {
    using Value = detail::ValueOf<T>;
    using Settlement = detail::Settlement<Value, detail::Delivery::take>;

    struct State;
    struct Link {
        explicit Link(std::shared_ptr<State> s) : state(std::move(s)) { }
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        ~Link() { state->settlement.abandon(); }
        const std::shared_ptr<State> state;
    };

public:
    // The completing side: complete()/fail() as on the OneShot.
    class Completer {
    public:
        bool complete(Value value) const requires(!std::is_void_v<T>)
        {
            return link_->state->settlement.settle(nullptr, std::move(value));
        }
        bool complete() const requires std::is_void_v<T>
        {
            return link_->state->settlement.settle(nullptr, std::monostate{});
        }
        bool fail(std::exception_ptr error) const { return link_->state->settlement.settle(error, std::nullopt); }
        bool isCompleted() const { return link_->state->settlement.isSettled(); }

    private:
        friend class OneShot;
        explicit Completer(std::shared_ptr<Link> link) : link_(std::move(link)) { }
        std::shared_ptr<Link> link_;
    };

    OneShot() : state_(std::make_shared<State>()) { }

    // Completers share one count: the wait is abandoned when the last of them goes away.
    Completer completer() const
    {
        std::lock_guard lock(state_->linkMutex);
        auto link = state_->link.lock();
        if (!link) {
            link = std::make_shared<Link>(state_);
            state_->link = link;
        }
        return Completer(std::move(link));
    }

    bool complete(Value value) const requires(!std::is_void_v<T>)
    {
        return state_->settlement.settle(nullptr, std::move(value));
    }
    bool complete() const requires std::is_void_v<T> { return state_->settlement.settle(nullptr, std::monostate{}); }
    bool fail(std::exception_ptr error) const { return state_->settlement.settle(error, std::nullopt); }

    bool isCompleted() const { return state_->settlement.isSettled(); }

    Awaitable<T> wait() const { return Settlement::template wait<T>(settlement(), true); }
    // For waits that must outlive their caller's cancellation (a race that leaves its loser running).
    Awaitable<T> waitUncancellable() const { return Settlement::template wait<T>(settlement(), false); }

private:
    struct State {
        Settlement settlement;
        std::mutex linkMutex;
        std::weak_ptr<Link> link;
    };

    std::shared_ptr<Settlement> settlement() const { return {state_, &state_->settlement}; }

    std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
