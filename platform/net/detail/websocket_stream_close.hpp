// Closing a WebSocket connection.
#pragma once

#include "platform/net/detail/websocket_stream.hpp"

namespace velmora::platform::net::detail {

template <class Stream>
bool ConnectionImpl<Stream>::close(std::uint16_t code, std::string reason)
{
    if (closeCalled_.exchange(true)) {
        return false;
    }
    asio::post(strand_, [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
        const bool alreadyEnded = self->ended_.has_value();
        self->end(WebSocketFailure::closed);
        if (alreadyEnded && !self->open_) {
            return;
        }
        self->pendingClose_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        if (!self->writing_) {
            self->startClose();
            return;
        }
        // A write that never ends (a peer that stopped reading) must not keep the socket open.
        self->closeWait_.expires_after(self->closeTimeout_);
        self->closeWait_.async_wait([self](boost::system::error_code error) {
            if (!error && self->open_ && !self->closing_) {
                self->teardown();
            }
        });
    });
    return true;
}

template <class Stream>
void ConnectionImpl<Stream>::startClose()
{
    auto reason = *pendingClose_;
    pendingClose_.reset();
    closeWait_.cancel();
    if (!open_) {
        return;
    }
    closing_ = true;
    asio::co_spawn(
        strand_,
        [self = this->shared_from_this(), reason]() -> asio::awaitable<void> {
            auto [error] = co_await self->stream_->async_close(reason, asio::as_tuple(asio::use_awaitable));
            (void)error;
            self->teardown();
        },
        asio::detached);
}

}  // namespace velmora::platform::net::detail
