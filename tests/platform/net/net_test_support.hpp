// Runs client coroutines on a test io_context and waits for conditions met by the loopback servers.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::platform::net::testing {

// The outcome of a spawned coroutine, filled in when it ends.
template <class T>
struct Spawned {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;

    T get()
    {
        if (!done) {
            throw std::logic_error("coroutine still running");
        }
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*value);
    }
};

template <class T>
std::shared_ptr<Spawned<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> work,
                                  boost::asio::cancellation_signal* signal = nullptr)
{
    auto outcome = std::make_shared<Spawned<T>>();
    auto handler = [outcome](std::exception_ptr error, T value) {
        outcome->error = error;
        if (!error) {
            outcome->value = std::move(value);
        }
        outcome->done = true;
    };
    if (signal != nullptr) {
        boost::asio::co_spawn(io, std::move(work), boost::asio::bind_cancellation_slot(signal->slot(), handler));
    } else {
        boost::asio::co_spawn(io, std::move(work), handler);
    }
    return outcome;
}

// Runs the io_context until the condition holds; fails the test's wait after a generous limit so
// a broken client cannot hang the suite.
inline void runUntil(boost::asio::io_context& io, const std::function<bool()>& condition,
                     std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            throw std::runtime_error("condition not met in time");
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work)
{
    auto outcome = spawn(io, std::move(work));
    runUntil(io, [&] { return outcome->done; });
    return outcome->get();
}

inline boost::asio::awaitable<bool> done(boost::asio::awaitable<void> work)
{
    co_await std::move(work);
    co_return true;
}

}  // namespace velmora::platform::net::testing
