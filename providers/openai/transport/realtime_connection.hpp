// One open realtime WebSocket as its users see it: the received messages as a bounded stream,
// checked sends, and an ending that happens once, closes the socket with "going away" and ends the
// stream with the failure that ended the connection. One type per transport, failing with that
// transport's failure.
#pragma once

#include "platform/net/websocket.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/wire/wire_contract.hpp"
#include "runtime/async_stream.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace velmora::providers::openai {

// Outbound messages are bounded by the provider JSON writer, which holds an append of the
// largest PCM chunk; inbound ones by the connection's own limit.
inline constexpr std::size_t maximumOutboundRealtimeMessageBytes = maximumProviderJSONBytes;

// What the run coordinators use.
class OpenAIRealtimeConnectionProtocol {
public:
    virtual ~OpenAIRealtimeConnectionProtocol() = default;
    // One element per received message; ends by throwing the failure that ended the connection.
    // One consumer.
    virtual runtime::AsyncThrowingStream<std::string>& events() = 0;
    // Sends a realtime message's body as one text message.
    virtual runtime::Awaitable<void> send(ProviderWireRequest request) = 0;
    // Ends the connection (the stream with `cancelled`); later calls do nothing.
    virtual runtime::Awaitable<void> close() = 0;
    // The subprotocol the service chose, empty when none.
    virtual std::string subprotocol() const { return {}; }
};

// What the semantic probes use: the same three.
class CloudSemanticRealtimeConnection {
public:
    virtual ~CloudSemanticRealtimeConnection() = default;
    virtual runtime::AsyncThrowingStream<std::string>& events() = 0;
    virtual runtime::Awaitable<void> send(ProviderWireRequest request) = 0;
    virtual runtime::Awaitable<void> close() = 0;
};

template <class Failure>
class OpenAIFamilyRealtimeConnection final
    : public OpenAIRealtimeConnectionProtocol,
      public CloudSemanticRealtimeConnection,
      public runtime::Actor,
      public std::enable_shared_from_this<OpenAIFamilyRealtimeConnection<Failure>> {
public:
    // The buffer keeps the oldest max(bufferLimit, 1) unread messages; one more ends the
    // connection with bufferOverflow.
    OpenAIFamilyRealtimeConnection(runtime::Executor executor,
                                   std::unique_ptr<platform::net::WebSocketConnection> socket,
                                   std::int64_t maximumMessageBytes, std::int64_t bufferLimit);
    // Closes the socket, so a late connection nobody ends still goes away.
    ~OpenAIFamilyRealtimeConnection() override;

    runtime::AsyncThrowingStream<std::string>& events() override { return events_; }
    // Starts the receive loop; connectionClosed once closed.
    runtime::Awaitable<void> start();
    // invalidRequest when closed or not a realtime message with a body, responseTooLarge above the
    // outbound bound (neither ends the connection); a failed send ends it and is thrown.
    runtime::Awaitable<void> send(ProviderWireRequest request) override;
    runtime::Awaitable<void> close() override;
    std::string subprotocol() const override { return subprotocol_; }

    std::int64_t maximumMessageBytes() const { return maximumMessageBytes_; }

private:
    using Socket = platform::net::WebSocketConnection;
    static runtime::Awaitable<void> receiveLoop(std::weak_ptr<OpenAIFamilyRealtimeConnection> weak,
                                                std::shared_ptr<Socket> socket);
    // On the strand: the one way the connection ends.
    void finish(Failure failure);
    void handleReceived(std::exception_ptr error, platform::net::WebSocketMessage message);

    runtime::AsyncThrowingStream<std::string> events_;
    typename runtime::AsyncThrowingStream<std::string>::Continuation continuation_;
    std::shared_ptr<Socket> socket_;
    const std::string subprotocol_;
    const std::int64_t maximumMessageBytes_;
    std::optional<runtime::Task<void>> receiverTask_;
    bool closed_ = false;
};

using OpenAIRealtimeConnection = OpenAIFamilyRealtimeConnection<OpenAITransportFailure>;
using OpenAICompatibleRealtimeConnection = OpenAIFamilyRealtimeConnection<OpenAICompatibleTransportFailure>;

extern template class OpenAIFamilyRealtimeConnection<OpenAITransportFailure>;
extern template class OpenAIFamilyRealtimeConnection<OpenAICompatibleTransportFailure>;

}  // namespace velmora::providers::openai
