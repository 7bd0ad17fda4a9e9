// Sending and receiving on an open WebSocket connection.
#pragma once

#include "platform/net/detail/websocket_stream.hpp"

namespace velmora::platform::net::detail {

template <class Stream>
asio::awaitable<void> ConnectionImpl<Stream>::send(WebSocketMessage::Kind kind, std::string data)
{
    auto self = this->shared_from_this();
    Done done;
    const auto id = ++self->lastSendId_;  // atomic: sends may start on any thread
    asio::post(strand_, [self, done = done.completer(), id, kind, data = std::move(data)]() mutable {
        if (self->ended_) {
            done.fail(wsFailure(*self->ended_));
            return;
        }
        self->queue_.push_back(Outgoing{kind, std::move(data), done, id});
        self->pump();
    });
    try {
        co_await done.wait();
        co_return;
    } catch (const runtime::AbandonedWaitError&) {
        throw WebSocketError(WebSocketFailure::networkUnavailable);  // the connection's executor went away
    } catch (...) {
        if (!runtime::isCancellation(std::current_exception())) {
            throw;
        }
    }
    // Cancelled: a queued send is dropped; one being written ends the connection, since half a
    // frame cannot be taken back.
    if (done.fail(wsFailure(WebSocketFailure::cancelled))) {
        asio::post(strand_, [self, id] {
            if (self->inFlightId_ == id) {
                self->end(WebSocketFailure::cancelled);
                self->teardown();
            }
        });
    }
    throw WebSocketError(WebSocketFailure::cancelled);
}

template <class Stream>
asio::awaitable<WebSocketMessage> ConnectionImpl<Stream>::receive()
{
    auto self = this->shared_from_this();
    co_return co_await asio::co_spawn(strand_, self->receiveOnStrand(), asio::use_awaitable);
}

template <class Stream>
asio::awaitable<WebSocketMessage> ConnectionImpl<Stream>::receiveOnStrand()
{
    if (ended_) {
        throw WebSocketError(*ended_);
    }
    if (reading_) {
        throw std::logic_error("WebSocketConnection::receive: one receiver at a time");
    }
    reading_ = true;
    beast::flat_buffer buffer;
    auto [error, size] = co_await stream_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    reading_ = false;
    if (error) {
        const auto failure = readFailure(error);
        end(failure);
        if (failure != WebSocketFailure::closed) {
            teardownUnlessClosing();
        }
        throw WebSocketError(ended_.value_or(failure));
    }
    (void)size;
    co_return WebSocketMessage{stream_->got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                               beast::buffers_to_string(buffer.data())};
}

template <class Stream>
asio::awaitable<void> ConnectionImpl<Stream>::writeLoop(std::shared_ptr<ConnectionImpl> self)
{
    while (!self->queue_.empty()) {
        Outgoing current = std::move(self->queue_.front());
        self->queue_.pop_front();
        if (current.done.isCompleted()) {
            continue;  // cancelled while queued
        }
        self->inFlightId_ = current.id;
        self->stream_->text(current.kind == WebSocketMessage::Kind::text);
        auto [error, size] =
            co_await self->stream_->async_write(asio::buffer(current.data), asio::as_tuple(asio::use_awaitable));
        (void)size;
        self->inFlightId_ = 0;
        if (error) {
            const auto failure = self->ended_ ? *self->ended_ : WebSocketFailure::networkUnavailable;
            current.done.fail(wsFailure(failure));
            self->end(failure);
            self->teardownUnlessClosing();
            break;
        }
        current.done.complete();
    }
    self->writing_ = false;
    if (self->pendingClose_) {
        self->startClose();
    }
}

}  // namespace velmora::platform::net::detail
