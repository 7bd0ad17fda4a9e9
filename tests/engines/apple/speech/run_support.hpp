// Test helpers for coroutines on a test's own io_context: start one and see whether it ended.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/executors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <memory>

namespace velmora::engines::apple::testing {

struct Completion {
    bool done = false;
    std::exception_ptr error;
};

template <class T>
std::shared_ptr<Completion> spawn(runtime::Executor executor, runtime::Awaitable<T> work)
{
    auto completion = std::make_shared<Completion>();
    boost::asio::co_spawn(
        executor,
        [completion, work = std::move(work)]() mutable -> runtime::Awaitable<void> {
            try {
                co_await std::move(work);
            } catch (...) {
                completion->error = std::current_exception();
            }
            completion->done = true;
        },
        boost::asio::detached);
    return completion;
}

}  // namespace velmora::engines::apple::testing
