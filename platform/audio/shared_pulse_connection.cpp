#include "platform/audio/shared_pulse_connection.hpp"

namespace velmora::audio {

SharedPulseConnection::SharedPulseConnection(PulseConnectOptions options) : options_(std::move(options)) { }

std::shared_ptr<PulseConnection> SharedPulseConnection::get()
{
    std::lock_guard connecting(connectLock_);
    {
        std::lock_guard guard(lock_);
        if (connection_ && connection_->isConnected() && !connection_->isAbandoned())
            return connection_;
        connection_.reset();
    }
    // A server that admits this client and then never answers holds an attempt until the
    // connection's timeout: current() must not wait for it.
    auto fresh = PulseConnection::open(options_);
    std::lock_guard guard(lock_);
    connection_ = fresh;
    return fresh;
}

std::shared_ptr<PulseConnection> SharedPulseConnection::current() const
{
    std::lock_guard guard(lock_);
    return connection_ && connection_->isConnected() && !connection_->isAbandoned() ? connection_ : nullptr;
}

std::shared_ptr<PulseConnection> SharedPulseConnection::acquire()
{
    auto connection = get();
    std::lock_guard guard(lock_);
    ++users_[connection.get()];
    return connection;
}

void SharedPulseConnection::release(const std::shared_ptr<PulseConnection>& connection)
{
    if (!connection)
        return;
    {
        std::lock_guard guard(lock_);
        if (auto user = users_.find(connection.get()); user != users_.end() && --user->second == 0)
            users_.erase(user);
        if (!connection->isAbandoned())
            return;
        if (connection_ == connection)
            connection_.reset();
        if (users_.contains(connection.get()))
            return;
    }
    connection->close();
}

}  // namespace velmora::audio
