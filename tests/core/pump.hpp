// Drives an io_context from a test until a condition holds, without waiting on its timers.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

namespace velmora::testing {

// Runs ready handlers until `done()` holds; false when it still does not hold after `patience`.
template <class Condition>
bool pumpUntil(boost::asio::io_context& io, Condition done,
               std::chrono::milliseconds patience = std::chrono::seconds(10))
{
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        io.restart();
        if (io.poll() == 0)
            std::this_thread::yield();
    }
    return true;
}

// Runs ready handlers until none is left.
inline void pumpIdle(boost::asio::io_context& io)
{
    io.restart();
    while (io.poll() > 0)
        io.restart();
}

}  // namespace velmora::testing
