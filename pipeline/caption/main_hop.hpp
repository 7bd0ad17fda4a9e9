// The awaited hop from the pipeline's actor to `main` and back, for caption store calls.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/executors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace velmora::pipeline::detail {

// Runs `work` on `main` and resumes the caller on its own executor with the result. `work` must
// touch nothing of the pipeline: it runs while the actor goes on with other work.
template <class F>
runtime::Awaitable<std::invoke_result_t<F&>> onMain(runtime::Executor main, F work)
{
    using Result = std::invoke_result_t<F&>;
    auto body = [work = std::move(work)]() mutable -> runtime::Awaitable<Result> {
        if constexpr (std::is_void_v<Result>)
            work();
        else
            co_return work();
    };
    // Named before the await: GCC 12 destroys a co_await expression's temporaries twice when the
    // awaited work throws.
    auto hop = boost::asio::co_spawn(main, std::move(body), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<Result>)
        co_await std::move(hop);
    else
        co_return co_await std::move(hop);
}

}  // namespace velmora::pipeline::detail
