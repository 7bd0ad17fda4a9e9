#include "providers/openai/transport/realtime_connection.hpp"

#include "providers/openai/wire/realtime_messages.hpp"
#include "runtime/cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velmora::providers::openai {

namespace {

using platform::net::WebSocketError;
using platform::net::WebSocketFailure;
using Case = OpenAIFamilyTransportFailure::Case;

}  // namespace

template <class Failure>
OpenAIFamilyRealtimeConnection<Failure>::OpenAIFamilyRealtimeConnection(runtime::Executor executor,
                                                                        std::unique_ptr<Socket> socket,
                                                                        std::int64_t maximumMessageBytes,
                                                                        std::int64_t bufferLimit)
    : runtime::Actor(std::move(executor)), socket_(std::move(socket)), subprotocol_(socket_->subprotocol()),
      maximumMessageBytes_(maximumMessageBytes)
{
    auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(bufferLimit, 1));
    auto [stream, continuation] =
        runtime::AsyncThrowingStream<std::string>::make(runtime::BufferingPolicy::oldest(capacity));
    events_ = std::move(stream);
    continuation_ = std::move(continuation);
}

template <class Failure>
OpenAIFamilyRealtimeConnection<Failure>::~OpenAIFamilyRealtimeConnection()
{
    socket_->close(platform::net::standardCloseCode::goingAway);
    continuation_.finish(std::make_exception_ptr(Failure(Case::cancelled)));
}

template <class Failure>
runtime::Awaitable<void> OpenAIFamilyRealtimeConnection<Failure>::start()
{
    return onStrand([this]() -> runtime::Awaitable<void> {
        if (closed_) {
            throw Failure(Case::connectionClosed);
        }
        std::weak_ptr<OpenAIFamilyRealtimeConnection> weak = this->weak_from_this();
        auto socket = socket_;
        receiverTask_ = runtime::Task<void>::spawn(strand(), [weak, socket]() { return receiveLoop(weak, socket); });
        co_return;
    });
}

template <class Failure>
runtime::Awaitable<void>
OpenAIFamilyRealtimeConnection<Failure>::receiveLoop(std::weak_ptr<OpenAIFamilyRealtimeConnection> weak,
                                                     std::shared_ptr<Socket> socket)
{
    while (true) {
        std::exception_ptr error;
        platform::net::WebSocketMessage message;
        try {
            message = co_await socket->receive();
        } catch (...) {
            error = std::current_exception();
        }
        auto self = weak.lock();
        if (!self || self->closed_) {
            co_return;
        }
        self->handleReceived(error, std::move(message));
        if (self->closed_) {
            co_return;
        }
    }
}

template <class Failure>
void OpenAIFamilyRealtimeConnection<Failure>::handleReceived(std::exception_ptr error,
                                                             platform::net::WebSocketMessage message)
{
    assertOnStrand();
    if (error) {
        bool cancelled = runtime::isCancellation(error);
        try {
            std::rethrow_exception(error);
        } catch (const WebSocketError& failure) {
            cancelled =
                failure.failure() == WebSocketFailure::cancelled || failure.failure() == WebSocketFailure::closed;
        } catch (...) {
        }
        finish(Failure(cancelled ? Case::cancelled : Case::networkUnavailable));
        return;
    }
    if (message.data.size() > static_cast<std::size_t>(maximumMessageBytes_)) {
        finish(Failure(Case::responseTooLarge));
        return;
    }
    switch (continuation_.yield(std::move(message.data))) {
    case runtime::YieldResult::enqueued: return;
    case runtime::YieldResult::dropped: finish(Failure(Case::bufferOverflow)); return;
    case runtime::YieldResult::terminated: finish(Failure(Case::cancelled)); return;
    }
}

template <class Failure>
runtime::Awaitable<void> OpenAIFamilyRealtimeConnection<Failure>::send(ProviderWireRequest request)
{
    return onStrand([this, request = std::move(request)]() mutable -> runtime::Awaitable<void> {
        if (closed_ || request.method != ProviderWireRequest::Method::post || request.path != realtimePath ||
            !request.body) {
            throw Failure(Case::invalidRequest);
        }
        if (request.body->size() > maximumOutboundRealtimeMessageBytes) {
            throw Failure(Case::responseTooLarge);
        }
        auto self = this->shared_from_this();
        std::exception_ptr error;
        try {
            auto sending = socket_->sendText(std::move(*request.body));
            co_await std::move(sending);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            co_return;
        }
        bool cancelled = runtime::isCancellation(error);
        try {
            std::rethrow_exception(error);
        } catch (const WebSocketError& failure) {
            cancelled = failure.failure() == WebSocketFailure::cancelled;
        } catch (...) {
        }
        const Failure failure(cancelled ? Case::cancelled : Case::networkUnavailable);
        finish(failure);
        throw failure;
    });
}

template <class Failure>
runtime::Awaitable<void> OpenAIFamilyRealtimeConnection<Failure>::close()
{
    return onStrand([this]() -> runtime::Awaitable<void> {
        finish(Failure(Case::cancelled));
        co_return;
    });
}

template <class Failure>
void OpenAIFamilyRealtimeConnection<Failure>::finish(Failure failure)
{
    assertOnStrand();
    if (closed_) {
        return;
    }
    closed_ = true;
    // The close ends the pending receive with `closed`, which the loop ignores. Cancelling the
    // receive instead could tear the socket down before the close frame leaves.
    receiverTask_.reset();
    socket_->close(platform::net::standardCloseCode::goingAway);
    continuation_.finish(std::make_exception_ptr(std::move(failure)));
}

template class OpenAIFamilyRealtimeConnection<OpenAITransportFailure>;
template class OpenAIFamilyRealtimeConnection<OpenAICompatibleTransportFailure>;

}  // namespace velmora::providers::openai
