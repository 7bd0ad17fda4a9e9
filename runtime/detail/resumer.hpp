// A suspended coroutine parked by an async_initiate'd wait, resumed once through its own executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora::runtime::detail {

// void results travel as std::monostate.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The value travels as an optional so that T needs no default constructor for the error path.
template <class T>
class Resumer {
public:
    using Signature = void(std::exception_ptr, std::optional<T>);
    using Handler = boost::asio::any_completion_handler<Signature>;

    Resumer() = default;
    Resumer(Resumer&&) noexcept = default;
    // any_completion_handler's own move assignment recurses endlessly in Boost 1.81: swap instead.
    Resumer& operator=(Resumer&& other) noexcept
    {
        Handler taken(std::move(other.handler_));
        handler_.swap(taken);
        executor_ = std::move(other.executor_);
        return *this;
    }

    template <class H>
    requires(!std::is_same_v<std::decay_t<H>, Resumer>) explicit Resumer(H&& handler)
        // The waiter's executor counts as busy while it waits, so a test's io_context does not run
        // out of work while a completion is still to come from another thread.
        : executor_(boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                                        boost::asio::execution::outstanding_work.tracked)),
          handler_(std::forward<H>(handler))
    {
    }

    explicit operator bool() const { return static_cast<bool>(handler_); }

    // Always posts: the completer never runs the waiter inline, whatever thread or lock it is on.
    void resume(std::exception_ptr error, std::optional<T> value)
    {
        auto executor = std::move(executor_);
        boost::asio::post(executor,
                          [handler = Handler(std::move(handler_)), error, value = std::move(value)]() mutable {
                              std::move(handler)(error, std::move(value));
                          });
    }

    // Runs `onCancel` (on the waiter's executor) when the waiting coroutine is cancelled. The slot is
    // the type-erased handler's own: any_completion_handler takes over the original slot.
    template <class F>
    void onCancellation(F onCancel)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (!slot.is_connected())
            return;
        slot.assign([onCancel = std::move(onCancel)](boost::asio::cancellation_type type) mutable {
            if (type != boost::asio::cancellation_type::none)
                onCancel();
        });
    }

    void complete(T value) { resume(nullptr, std::move(value)); }
    void fail(std::exception_ptr error) { resume(error, std::nullopt); }

private:
    boost::asio::any_io_executor executor_;
    Handler handler_;
};

}  // namespace velmora::runtime::detail
