#pragma once
// Follows the sound server's default input: calls a handler each time the default source really
// changes. The server reports a change of either default (source or sink) as one server event, so
// every such event is checked against the last default source name seen and only a new name counts.
//
// Installed once and kept for the life of the process. A connection never reconnects by itself:
// when it breaks, the listener subscribes again on a fresh one (off Pulse's loop thread, retrying
// with growing pauses while no server answers), keeping the last name seen, so a change made while
// it was away is still reported once.

#include "platform/audio/shared_pulse_connection.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::audio {

// Pauses between attempts to follow a fresh connection while no server answers: doubling from the
// first to the longest.
struct DefaultInputRetryPolicy {
    std::chrono::milliseconds firstPause{1000};
    std::chrono::milliseconds longestPause{30000};
};

class DefaultInputListener {
public:
    using RetryPolicy = DefaultInputRetryPolicy;

    explicit DefaultInputListener(std::shared_ptr<SharedPulseConnection> connection, RetryPolicy retry = {});
    // Stops following; once it returns the handler is not called again.
    ~DefaultInputListener();
    DefaultInputListener(const DefaultInputListener&) = delete;
    DefaultInputListener& operator=(const DefaultInputListener&) = delete;

    // Starts following and answers 0, or answers the Pulse error (PA_ERR_*) that kept it from
    // starting; a later call may try again. Once following, a call only replaces the handler.
    // Blocking (it may connect); never from Pulse's loop thread. The handler runs on Pulse's loop
    // thread with the loop lock held: it must not block.
    int install(std::function<void()> onChange);

private:
    struct Shared;

    // Loop lock held. The reply compares the server's default source with the last one seen.
    static void askDefaultSource(PulseConnection& connection, const std::shared_ptr<Shared>& shared);
    // Subscribes on `connection` and asks for the current default. Answers 0 or the Pulse error.
    int follow(const std::shared_ptr<PulseConnection>& connection);
    void resubscribeLoop();

    std::shared_ptr<SharedPulseConnection> connection_;
    RetryPolicy retry_;
    std::shared_ptr<Shared> shared_;

    std::mutex followLock_;  // never taken on the loop thread
    bool following_ = false;
    std::shared_ptr<PulseConnection> followed_;
    PulseSubscription subscription_;
    std::thread resubscriber_;
};

}  // namespace velmora::audio
