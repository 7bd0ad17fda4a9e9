// Test support: an io_context that the test's own thread runs, bound as the main thread.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/executors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmora::runtime {

class TestMainThread {
public:
    TestMainThread();  // binds MainThread to this context, from the calling thread
    // Unbinds, joins what posts into the context (see joinBeforeShutdown), then destroys it.
    ~TestMainThread();
    TestMainThread(const TestMainThread&) = delete;
    TestMainThread& operator=(const TestMainThread&) = delete;

    boost::asio::io_context& context() { return *context_; }
    Executor executor() { return context_->get_executor(); }

    // A thread that completes a wait here may still be inside Asio's post() when the waiter has
    // resumed and the test has moved on, so every pool whose threads post into this context must
    // be joined before the context is destroyed. A pool that outlives this object (declared before
    // it, or owned by an object that is) is handed here: it is stopped and joined first, in reverse
    // order of registration. `join` must wait until those threads have ended.
    void joinBeforeShutdown(std::function<void()> join);
    void joinBeforeShutdown(WorkerPool& pool);

    // Runs handlers until `done` holds. Returns false if it still does not after `limit` (a guard
    // against a hung test, not a timing assertion).
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Spawns `work` here and runs until it finishes; returns its value or rethrows its error.
    template <class T>
    T run(Awaitable<T> work)
    {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
        bool finished = false;
        boost::asio::co_spawn(
            *context_,
            [&]() -> Awaitable<void> {
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await std::move(work);
                        value.emplace(true);
                    } else {
                        value.emplace(co_await std::move(work));
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                finished = true;
            },
            boost::asio::detached);
        if (!runUntil([&] { return finished; }))
            throw std::runtime_error("TestMainThread: hung");
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*value);
    }

private:
    std::unique_ptr<boost::asio::io_context> context_;
    std::vector<std::function<void()>> joins_;
};

}  // namespace velmora::runtime
