// Executors every layer shares: the worker pool, strands over it, and the actor base that keeps a
// service's state on one strand.
#pragma once

#include "runtime/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

namespace velmora::runtime {

using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<Executor>;

// A fixed set of threads for actors and short work. Blocking work gets its own pool.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    Executor executor();
    // Stops as soon as possible: queued handlers that have not run are abandoned.
    void stop();
    // Waits for the threads; without stop(), returns once no work is left.
    void join();

private:
    boost::asio::thread_pool pool_;
};

Strand makeStrand(const Executor& ex);
bool runningOn(const Strand& strand);

namespace detail {
// Logs the failed check (its name and the calling function, codes only) and aborts.
[[noreturn]] void failAffinityCheck(const char* check, const std::source_location& where);
}  // namespace detail

// Base for actors: every public coroutine runs its body on the actor's strand. Each co_await inside
// a body is a point where other calls may run: re-check state after it.
class Actor {
protected:
    explicit Actor(Executor ex) : strand_(makeStrand(ex)) { }

    // co_spawn(strand_, body, use_awaitable): the caller's cancellation reaches the body.
    template <class F>
    auto onStrand(F&& body) -> decltype(body())
    {
        using Result = typename decltype(body())::value_type;
        if constexpr (std::is_void_v<Result> || std::is_default_constructible_v<Result>) {
            return boost::asio::co_spawn(strand_, std::forward<F>(body), boost::asio::use_awaitable);
        } else {
            // co_spawn needs a default-constructible result for its error path.
            return viaOptional<Result>(strand_, std::forward<F>(body));
        }
    }

    // Always on, in every build: logs and aborts unless running on this actor's strand.
    void assertOnStrand(std::source_location where = std::source_location::current()) const;
    const Strand& strand() const { return strand_; }

private:
    template <class Result, class F>
    static Awaitable<Result> viaOptional(Strand strand, F body)
    {
        auto result = co_await boost::asio::co_spawn(
            strand,
            [body = std::move(body)]() mutable -> Awaitable<std::optional<Result>> { co_return co_await body(); },
            boost::asio::use_awaitable);
        co_return std::move(*result);
    }

    Strand strand_;
};

}  // namespace velmora::runtime
