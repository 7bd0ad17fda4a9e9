#pragma once
// Runs one blocking query of the sound server on the query pool against a time limit, so that a
// stalled server cannot hold a catalog refresh. The query itself is never interrupted: a late one
// keeps its pool thread until the server answers (the connection's own timeout bounds that), and
// its value is dropped.

#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::capture {

// `query` may throw; its exception reaches the caller when it comes within the limit.
template <class T>
runtime::Awaitable<std::optional<T>> boundedAudioQuery(runtime::Executor queryPool,
                                                       std::shared_ptr<runtime::Clock> clock,
                                                       runtime::BootClock::duration limit, std::function<T()> query)
{
    auto onPool = [query = std::move(query)]() -> runtime::Awaitable<T> { co_return query(); };
    auto work = boost::asio::co_spawn(queryPool, std::move(onPool), boost::asio::use_awaitable);
    auto executor = co_await boost::asio::this_coro::executor;
    const auto deadline = clock->now() + limit;
    // Named before it is awaited: GCC 12 destroys the temporaries of a co_await expression twice
    // when the awaited work throws.
    auto race = runtime::withDeadline(executor, *clock, deadline, std::move(work), runtime::LoserPolicy::leaveRunning);
    co_return co_await std::move(race);
}

}  // namespace velmora::capture
