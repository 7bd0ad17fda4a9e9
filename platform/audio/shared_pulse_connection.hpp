#pragma once
// The one sound-server connection that capture and the source catalog share: opened on first use,
// and opened afresh once the old one broke or the server left one of its requests unanswered (a
// connection never reconnects by itself).

#include "platform/audio/pulse_connection.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace velmora::audio {

class SharedPulseConnection {
public:
    explicit SharedPulseConnection(PulseConnectOptions options = {});

    // Blocking; throws AudioError when no connection can be made. From any thread but Pulse's loop
    // thread. Callers at the same time share one attempt.
    std::shared_ptr<PulseConnection> get();
    // The live connection, if one is open; never connects, nor waits for an attempt under way.
    std::shared_ptr<PulseConnection> current() const;
    // For a capture: get(), the connection counted as in use by it until its release().
    std::shared_ptr<PulseConnection> acquire();
    // A capture that acquired `connection` has ended, or failed to start: once no capture uses it,
    // an abandoned connection is closed, so that nothing of those captures stays on the server. A
    // capture that abandoned it (its start left unanswered) ends only itself: the others on it run
    // on, and the next capture starts on a fresh one. From any thread but Pulse's loop thread.
    void release(const std::shared_ptr<PulseConnection>& connection);

private:
    PulseConnectOptions options_;
    std::mutex connectLock_;  // held through an attempt to connect
    mutable std::mutex lock_;  // held only to read or replace `connection_`
    std::shared_ptr<PulseConnection> connection_;
    std::map<const PulseConnection*, int> users_;  // captures on each connection, under `lock_`
};

}  // namespace velmora::audio
