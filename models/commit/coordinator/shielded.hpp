// Clean-up work that must finish whatever the caller's cancellation: a lease release, a discard of
// staged keys, the flush. Not a coroutine itself: it hands the work to a detached cancellation
// slot and returns the awaitable of its completion.
#pragma once

#include "runtime/executors.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::models::detail {

template <class T>
runtime::Awaitable<T> shielded(const runtime::Executor& executor, runtime::Awaitable<T> work)
{
    return boost::asio::co_spawn(
        executor, std::move(work),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace velmora::models::detail
