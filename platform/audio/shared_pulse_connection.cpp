#include "platform/audio/shared_pulse_connection.hpp"

namespace velmora::audio {

SharedPulseConnection::SharedPulseConnection(PulseConnectOptions options) : options_(std::move(options)) { }

std::shared_ptr<PulseConnection> SharedPulseConnection::get()
{
    std::lock_guard guard(lock_);
    if (!connection_ || !connection_->isConnected()) {
        connection_.reset();
        connection_ = PulseConnection::open(options_);
    }
    return connection_;
}

std::shared_ptr<PulseConnection> SharedPulseConnection::current() const
{
    std::lock_guard guard(lock_);
    return connection_ && connection_->isConnected() ? connection_ : nullptr;
}

}  // namespace velmora::audio
