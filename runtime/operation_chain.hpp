// One chain of asynchronous operations of a main-thread controller: each operation starts only
// after every earlier one has finished, whatever the earlier one's outcome, so that operations
// that suspend never interleave. A teardown may break the chain: the tail is cancelled and the next
// operation waits only for the one task the teardown names (a bounded stop).
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace velmora::runtime {

class OperationChain {
public:
    using Operation = std::function<Awaitable<void>()>;
    // Told about an operation that ended with an error other than cancellation.
    using FailureLog = std::function<void(std::exception_ptr)>;

    OperationChain(Executor executor, FailureLog onFailure = {})
        : executor_(std::move(executor)), onFailure_(std::move(onFailure))
    {
    }

    // Queues `operation` behind the current tail and makes it the tail. A cancelled operation ends
    // quietly; the chain goes on.
    Task<void> enqueue(Operation operation)
    {
        const Task<void> previous = tail_;
        const bool hasPrevious = hasTail_;
        auto onFailure = onFailure_;
        auto task = Task<void>::spawn(
            executor_, [previous, hasPrevious, operation = std::move(operation), onFailure]() -> Awaitable<void> {
                if (hasPrevious) {
                    try {
                        auto waiting = previous.value();
                        co_await std::move(waiting);
                    } catch (...) {
                        // The previous operation's outcome is its own.
                    }
                }
                try {
                    auto running = operation();
                    co_await std::move(running);
                } catch (...) {
                    const auto error = std::current_exception();
                    if (!isCancellation(error) && onFailure)
                        onFailure(error);
                }
            });
        tail_ = task;
        hasTail_ = true;
        return task;
    }

    // Cancels the tail; the next operation waits only for `task`.
    void breakWith(Task<void> task)
    {
        if (hasTail_)
            tail_.cancel();
        auto waitFor = std::move(task);
        tail_ = Task<void>::spawn(executor_, [waitFor]() -> Awaitable<void> {
            try {
                auto waiting = waitFor.value();
                co_await std::move(waiting);
            } catch (...) {
            }
        });
        hasTail_ = true;
    }

    // The tail: the task that finishes after every operation queued so far; none before the first.
    std::optional<Task<void>> tail() const { return hasTail_ ? std::optional(tail_) : std::nullopt; }

private:
    Executor executor_;
    FailureLog onFailure_;
    // A plain handle and a flag (GCC 12 misreads an optional task's copy).
    Task<void> tail_;
    bool hasTail_ = false;
};

}  // namespace velmora::runtime
