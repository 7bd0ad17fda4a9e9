// Cooperative cancellation: the one error a cancelled coroutine ends with, and the checks a body
// makes; and the error of a wait that nothing is left to settle.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::runtime {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

struct CancellationError : std::exception {
    const char* what() const noexcept override;
};

// A wait whose every completing handle went away unsettled (the last completer of a OneShot, the
// last copy of an Event, the body of a Task destroyed before it ended, a ManualClock destroyed under
// its sleepers): its waiters fail with this instead of hanging.
struct AbandonedWaitError : std::exception {
    const char* what() const noexcept override;
};

// True for CancellationError and for Asio's operation_aborted (as boost::system::system_error or
// std::system_error), which is how a cancelled Asio operation surfaces inside a coroutine.
bool isCancellation(std::exception_ptr error);

// Maps every cancellation form onto CancellationError; other errors pass through unchanged.
std::exception_ptr normalizeCancellation(std::exception_ptr error);

// Whether a coroutine's cancellation state has been cancelled:
// `isCancelled(co_await boost::asio::this_coro::cancellation_state)`. Useful where the coroutine has
// switched throw_if_cancelled off, since Asio otherwise throws operation_aborted at its next co_await.
bool isCancelled(const boost::asio::cancellation_state& state);

// Awaits `work` with Asio's throw at every co_await of a cancelled coroutine switched off, for work
// that decides itself what its caller's cancellation means (a race, an operation that must end a
// registration whatever happens). The caller's own setting is restored afterwards, whatever the
// outcome. The setting belongs to the whole coroutine stack, so `work` runs under it too.
template <class T>
Awaitable<T> withThrowIfCancelledOff(Awaitable<T> work)
{
    const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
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
    co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*value);
}

}  // namespace velmora::runtime
