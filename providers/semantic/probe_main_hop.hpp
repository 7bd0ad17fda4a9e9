// The probes' hop to the main thread, where the validation's content scope lives.
#pragma once

#include "runtime/executors.hpp"
#include "runtime/main_thread.hpp"

#include <functional>

namespace velmora::providers::detail {

// Runs `body` on the main thread and comes back to the caller's executor.
template <class T>
runtime::Awaitable<T> onMainThread(std::function<T()> body)
{
    auto work = [body = std::move(body)]() -> runtime::Awaitable<T> { co_return body(); };
    co_return co_await boost::asio::co_spawn(runtime::MainThread::executor(), std::move(work),
                                             boost::asio::use_awaitable);
}

}  // namespace velmora::providers::detail
