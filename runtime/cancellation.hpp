// Cooperative cancellation: the one error a cancelled coroutine ends with, and the checks a body makes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include <exception>

namespace velmora::runtime {

template<class T>
using Awaitable = boost::asio::awaitable<T>;

struct CancellationError : std::exception {
  const char* what() const noexcept override;
};

// True for CancellationError and for Asio's operation_aborted (as boost::system::system_error or
// std::system_error), which is how a cancelled Asio operation surfaces inside a coroutine.
bool isCancellation(std::exception_ptr error);

// Maps every cancellation form onto CancellationError; other errors pass through unchanged.
std::exception_ptr normalizeCancellation(std::exception_ptr error);

// Throws CancellationError if this coroutine's cancellation state is cancelled.
// Note: Asio awaitables check cancellation at every co_await (throw_if_cancelled, on by default), so
// in a coroutine already cancelled the co_await of this call itself throws operation_aborted; both
// forms are recognised by isCancellation().
Awaitable<void> checkCancellation();

// Non-throwing form. With throw_if_cancelled on (Asio's default) a cancelled coroutine gets
// operation_aborted from the co_await itself, so this returns true only in coroutines that switched
// throw_if_cancelled off; elsewhere use isCancelled(state) with this_coro::cancellation_state.
Awaitable<bool> isCancelled();

// Synchronous form: `isCancelled(co_await boost::asio::this_coro::cancellation_state)`.
bool isCancelled(const boost::asio::cancellation_state& state);

}  // namespace velmora::runtime
