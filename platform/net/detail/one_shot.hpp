// A result that is settled exactly once and awaited by one coroutine. The first of complete() and
// fail() wins; the waiter resumes on its own executor, outside the lock. Kept private to the
// network layer until the runtime's one-shot wait takes its place.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::platform::net::detail {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
public:
    using Outcome = std::variant<T, std::exception_ptr>;

    bool complete(T value) { return settle(Outcome{std::in_place_index<0>, std::move(value)}); }
    bool fail(std::exception_ptr error) { return settle(Outcome{std::in_place_index<1>, std::move(error)}); }

    bool isSettled() const
    {
        std::lock_guard lock(mutex_);
        return settled_;
    }

    // Waits for the outcome. When the awaiting coroutine is cancelled, onCancel runs (from the
    // thread that cancels); it is expected to settle this one-shot, usually by failing it.
    // Without onCancel the wait ignores cancellation and resumes only on the outcome.
    // Not a coroutine itself: it returns the awaitable of the wait (values of a coroutine's
    // parameters and temporaries in a co_await expression are kept simple on purpose).
    boost::asio::awaitable<std::optional<T>> wait(std::function<void()> onCancel = {})
    {
        // use_awaitable rethrows a non-null exception_ptr itself; the value is then always present.
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<T>)>(
            [self = this->shared_from_this(), onCancel = std::move(onCancel)](auto handler) mutable {
                self->attach(std::move(handler), std::move(onCancel));
            },
            boost::asio::use_awaitable);
    }

private:
    template <class Handler>
    void attach(Handler handler, std::function<void()> onCancel)
    {
        auto executor = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex_);
        resume_ = [handler = std::move(handler), executor, slot,
                   work = boost::asio::make_work_guard(executor)](Outcome outcome) mutable {
            boost::asio::post(executor, [handler = std::move(handler), slot, outcome = std::move(outcome)]() mutable {
                if (slot.is_connected()) {
                    slot.clear();
                }
                if (outcome.index() == 0) {
                    std::move(handler)(std::exception_ptr{}, std::optional<T>(std::move(std::get<0>(outcome))));
                } else {
                    std::move(handler)(std::get<1>(outcome), std::optional<T>{});
                }
            });
        };
        if (settled_) {
            auto resume = std::move(resume_);
            lock.unlock();
            resume(std::move(*early_));
            return;
        }
        if (onCancel && slot.is_connected()) {
            slot.assign([onCancel = std::move(onCancel)](boost::asio::cancellation_type type) {
                if (type != boost::asio::cancellation_type::none) {
                    onCancel();
                }
            });
        }
    }

    bool settle(Outcome outcome)
    {
        std::unique_lock lock(mutex_);
        if (settled_) {
            return false;
        }
        settled_ = true;
        if (!resume_) {
            early_ = std::move(outcome);
            return true;
        }
        auto resume = std::move(resume_);
        lock.unlock();
        resume(std::move(outcome));
        return true;
    }

    mutable std::mutex mutex_;
    bool settled_ = false;
    std::optional<Outcome> early_;
    std::move_only_function<void(Outcome)> resume_;
};

}  // namespace velmora::platform::net::detail
