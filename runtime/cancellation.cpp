#include "runtime/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>

namespace velmora::runtime {

namespace asio = boost::asio;

const char* CancellationError::what() const noexcept { return "cancelled"; }

bool isCancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

std::exception_ptr normalizeCancellation(std::exception_ptr error) {
  if (error && isCancellation(error)) return std::make_exception_ptr(CancellationError{});
  return error;
}

Awaitable<void> checkCancellation() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError{};
}

Awaitable<bool> isCancelled() { co_return isCancelled(co_await asio::this_coro::cancellation_state); }

bool isCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace velmora::runtime
