#include "runtime/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>

namespace velmora::runtime {

namespace asio = boost::asio;

const char* CancellationError::what() const noexcept { return "cancelled"; }

const char* AbandonedWaitError::what() const noexcept { return "abandoned: nothing is left to settle the wait"; }

bool isCancellation(std::exception_ptr error)
{
    if (!error)
        return false;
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

std::exception_ptr normalizeCancellation(std::exception_ptr error)
{
    if (error && isCancellation(error))
        return std::make_exception_ptr(CancellationError{});
    return error;
}

bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace velmora::runtime
