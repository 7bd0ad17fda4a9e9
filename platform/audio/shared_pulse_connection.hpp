#pragma once
// The one sound-server connection that capture and the source catalog share: opened on first use,
// and opened afresh once the old one broke or the server left one of its requests unanswered (a
// connection never reconnects by itself).

#include "platform/audio/pulse_connection.hpp"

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
    // A capture that used `connection` has ended: an abandoned connection is closed, so that
    // nothing of that capture stays on the server, and the next capture starts on a fresh one.
    // From any thread but Pulse's loop thread.
    void release(const std::shared_ptr<PulseConnection>& connection);

private:
    PulseConnectOptions options_;
    std::mutex connectLock_;  // held through an attempt to connect
    mutable std::mutex lock_;  // held only to read or replace `connection_`
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace velmora::audio
