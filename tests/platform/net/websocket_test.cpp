#include "platform/net/websocket.hpp"

#include <gtest/gtest.h>

#include "platform/net/loopback_servers.hpp"
#include "net_test_support.hpp"
#include "platform/net/test_certificates.hpp"

namespace velmora::platform::net {

void PrintTo(WebSocketFailure failure, std::ostream* out) { *out << toString(failure); }

namespace {

using namespace std::chrono_literals;
using testing::LoopbackWebSocketServer;
using Kind = WebSocketMessage::Kind;

VettedEndpoint loopback(std::uint16_t port, std::string scheme = "ws", std::string host = "127.0.0.1")
{
    return {std::move(scheme), std::move(host), port, {*ResolvedIPAddress::fromLiteral("127.0.0.1")}};
}

class WebSocketTest : public ::testing::Test {
protected:
    std::unique_ptr<WebSocketConnection> open(VettedEndpoint endpoint, WebSocketOptions options = {})
    {
        options.trust.certificateAuthorityPem = testing::TestCertificates::get().authorityPem;
        return testing::run(
            io,
            WebSocketConnection::connect(io.get_executor(), std::move(endpoint), "/v1/realtime", std::move(options)));
    }

    template <class T>
    WebSocketFailure failureOf(boost::asio::awaitable<T> work)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                testing::run(io, testing::done(std::move(work)));
            } else {
                testing::run(io, std::move(work));
            }
            ADD_FAILURE() << "succeeded";
        } catch (const WebSocketError& e) {
            return e.failure();
        }
        return WebSocketFailure::networkUnavailable;
    }

    template <class T>
    WebSocketFailure failureOf(const std::shared_ptr<testing::Spawned<T>>& ended)
    {
        try {
            ended->get();
            ADD_FAILURE() << "succeeded";
        } catch (const WebSocketError& e) {
            return e.failure();
        }
        return WebSocketFailure::networkUnavailable;
    }

    WebSocketFailure connectFailure(VettedEndpoint endpoint, WebSocketOptions options = {})
    {
        options.trust.certificateAuthorityPem = testing::TestCertificates::get().authorityPem;
        return failureOf(WebSocketConnection::connect(io.get_executor(), std::move(endpoint), "/v1/realtime", options));
    }

    boost::asio::io_context io;
};

TEST_F(WebSocketTest, subprotocolNegotiation)
{
    LoopbackWebSocketServer server({.supportedSubprotocols = {"velmora-asr-v1"}});
    auto connection = open(loopback(server.port()), {.subprotocols = {"realtime", "velmora-asr-v1"}});
    EXPECT_EQ(connection->subprotocol(), "velmora-asr-v1");
    EXPECT_EQ(server.offeredSubprotocols().at(0), "realtime, velmora-asr-v1");

    auto none = open(loopback(server.port()), {.subprotocols = {"realtime"}});
    EXPECT_EQ(none->subprotocol(), "");

    // A server that picks a subprotocol nobody offered is refused.
    LoopbackWebSocketServer rogue({.forcedSubprotocol = "other"});
    EXPECT_EQ(connectFailure(loopback(rogue.port()), {.subprotocols = {"velmora-asr-v1"}}),
              WebSocketFailure::protocolViolation);
}

TEST_F(WebSocketTest, textAndBinaryRoundTripAndConcurrentSendsKeepTheirOrder)
{
    LoopbackWebSocketServer server({});
    auto connection = open(loopback(server.port()), {.maximumMessageBytes = 8 * 1024 * 1024});

    // Many sends at once, large ones among them: the socket takes one write at a time, in order.
    std::vector<std::shared_ptr<testing::Spawned<bool>>> sends;
    for (std::size_t i = 1; i <= 40; ++i) {
        const std::size_t size = i % 10 == 0 ? 2 * 1024 * 1024 + i : i;
        auto payload = std::string(size, static_cast<char>('a' + i % 26));
        sends.push_back(testing::spawn(io,
                                       testing::done(i % 2 == 0 ? connection->sendBinary(std::move(payload))
                                                                : connection->sendText(std::move(payload)))));
    }
    for (std::size_t i = 1; i <= 40; ++i) {
        const auto message = testing::run(io, connection->receive());
        const std::size_t size = i % 10 == 0 ? 2 * 1024 * 1024 + i : i;
        EXPECT_EQ(message.kind, i % 2 == 0 ? Kind::binary : Kind::text) << i;
        ASSERT_EQ(message.data, std::string(size, static_cast<char>('a' + i % 26))) << i;
    }
    for (auto& send : sends) {
        EXPECT_TRUE(send->get());
    }
}

TEST_F(WebSocketTest, incomingMessageLimit)
{
    LoopbackWebSocketServer server({});
    auto connection = open(loopback(server.port()), {.maximumMessageBytes = 65536});
    testing::run(io, testing::done(connection->sendText("send:binary:65536")));
    const auto atLimit = testing::run(io, connection->receive());
    EXPECT_EQ(atLimit.kind, Kind::binary);
    EXPECT_EQ(atLimit.data.size(), 65536u);

    testing::run(io, testing::done(connection->sendText("send:text:65537")));
    EXPECT_EQ(failureOf(connection->receive()), WebSocketFailure::messageTooLarge);
    EXPECT_EQ(failureOf(connection->sendText("after")), WebSocketFailure::messageTooLarge);
}

TEST_F(WebSocketTest, closeHappensOnceAndLaterCallsFailCleanly)
{
    LoopbackWebSocketServer server({});
    auto connection = open(loopback(server.port()));
    EXPECT_TRUE(connection->close(standardCloseCode::goingAway));
    EXPECT_FALSE(connection->close(standardCloseCode::normal));
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(failureOf(connection->sendText("late")), WebSocketFailure::closed);
    EXPECT_EQ(failureOf(connection->receive()), WebSocketFailure::closed);
    testing::runUntil(io, [&] { return !server.closeCodes().empty(); });
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(server.closeCodes(), std::vector<int>{1001});
    connection.reset();  // the destructor's close finds the connection closed already
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(server.closeCodes(), std::vector<int>{1001});
}

// The close frame waits for the message being written; a message queued behind it never leaves.
TEST_F(WebSocketTest, closeWhileSendingFinishesTheWriteInFlightFirst)
{
    LoopbackWebSocketServer server({.pauseAfterFirstBytes = 200ms});
    auto connection = open(loopback(server.port()));
    const std::size_t large = 16 * 1024 * 1024;
    auto inFlight = testing::spawn(io, testing::done(connection->sendBinary(std::string(large, 'z'))));
    testing::runUntil(io, [&] { return server.firstBytesArrived(); });
    auto queued = testing::spawn(io, testing::done(connection->sendText("queued")));
    EXPECT_TRUE(connection->close(standardCloseCode::normal));
    testing::runUntil(io, [&] { return inFlight->done && queued->done && !server.closeCodes().empty(); });
    EXPECT_TRUE(inFlight->get());
    EXPECT_THROW(queued->get(), WebSocketError);
    EXPECT_EQ(server.receivedSizes(), std::vector<std::size_t>{large});
    EXPECT_EQ(server.closeCodes(), std::vector<int>{1000});
}

// A peer that stops reading cannot hold the connection open: the write in flight gets the close
// timeout to finish, then the socket closes and the send fails.
TEST_F(WebSocketTest, closeDoesNotWaitForeverOnAWriteThatNeverEnds)
{
    LoopbackWebSocketServer server({.pauseAfterFirstBytes = 60s});
    auto connection = open(loopback(server.port()), {.closeTimeout = 200ms});
    auto inFlight = testing::spawn(io, testing::done(connection->sendBinary(std::string(64 * 1024 * 1024, 'z'))));
    testing::runUntil(io, [&] { return server.firstBytesArrived(); });
    EXPECT_TRUE(connection->close(standardCloseCode::goingAway));
    testing::runUntil(
        io, [&] { return inFlight->done; }, 5s);
    try {
        inFlight->get();
        ADD_FAILURE() << "the stalled write finished";
    } catch (const WebSocketError& e) {
        EXPECT_EQ(e.failure(), WebSocketFailure::closed);
    }
}

TEST_F(WebSocketTest, peerCloseIsReportedWithItsCode)
{
    LoopbackWebSocketServer server({});
    auto connection = open(loopback(server.port()));
    testing::run(io, testing::done(connection->sendText("close:4001")));
    EXPECT_EQ(failureOf(connection->receive()), WebSocketFailure::closedByPeer);
    EXPECT_EQ(connection->peerCloseCode(), 4001);
    EXPECT_TRUE(connection->isClosed());
}

// A service that ends the WebSocket but not the TCP connection under it: a close frame ends the
// receive at once with its code, and a frame that breaks the protocol at once with
// protocolViolation, over plain TCP and TLS. The wait for the receive is bounded well below the
// closing timer, so a receive that waits for the service to drop the connection fails here.
TEST_F(WebSocketTest, closeAndBrokenFramesEndTheReceiveWithoutWaitingForTheConnectionToDrop)
{
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string frame;  // as the server writes it
        WebSocketFailure failure;
        std::optional<std::uint16_t> closeCode;
    };
    const Row rows[] = {
        {"close 1000", "\x88\x02\x03\xe8"s, WebSocketFailure::closedByPeer, 1000},
        {"close 1011", "\x88\x02\x03\xf3"s, WebSocketFailure::closedByPeer, 1011},
        {"reserved bit", "\xc1\x02hi"s, WebSocketFailure::protocolViolation, std::nullopt},
        {"masked server frame", "\x81\x82\x01\x02\x03\x04\x69\x6b"s, WebSocketFailure::protocolViolation, std::nullopt},
        {"unknown opcode", "\x83\x02hi"s, WebSocketFailure::protocolViolation, std::nullopt},
        {"continuation without a message", "\x80\x02hi"s, WebSocketFailure::protocolViolation, std::nullopt},
        {"text that is not UTF-8", "\x81\x02\xc3\x28"s, WebSocketFailure::protocolViolation, std::nullopt},
    };
    for (const auto tls : {testing::ServerTls::none, testing::ServerTls::authoritySigned}) {
        for (const auto& row : rows) {
            const auto name = std::string(row.name) + (tls == testing::ServerTls::none ? " (ws)" : " (wss)");
            LoopbackWebSocketServer server({.tls = tls, .script = [&](const std::string&) {
                                                return std::vector<std::string>{"raw:" + row.frame};
                                            }});
            auto connection = open(tls == testing::ServerTls::none ? loopback(server.port())
                                                                   : loopback(server.port(), "wss", "localhost"),
                                   {.closeTimeout = 30s});
            testing::run(io, testing::done(connection->sendText("go")));
            auto receiving = testing::spawn(io, connection->receive());
            EXPECT_NO_THROW(testing::runUntil(
                io, [&] { return receiving->done; }, 3s))
                << name;
            ASSERT_TRUE(receiving->done) << name;
            EXPECT_EQ(failureOf(receiving), row.failure) << name;
            EXPECT_EQ(connection->peerCloseCode(), row.closeCode) << name;
            EXPECT_TRUE(connection->isClosed()) << name;
            EXPECT_EQ(failureOf(connection->receive()), row.failure) << name;
        }
    }
}

TEST_F(WebSocketTest, cancelledReceiveEndsTheConnection)
{
    LoopbackWebSocketServer server({});
    auto connection = open(loopback(server.port()));
    boost::asio::cancellation_signal signal;
    auto pending = testing::spawn(io, connection->receive(), &signal);
    io.restart();
    io.run_for(20ms);
    EXPECT_FALSE(pending->done);
    signal.emit(boost::asio::cancellation_type::terminal);
    testing::runUntil(io, [&] { return pending->done; });
    try {
        pending->get();
        ADD_FAILURE() << "received";
    } catch (const WebSocketError& e) {
        EXPECT_EQ(e.failure(), WebSocketFailure::cancelled);
    }
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(failureOf(connection->sendText("late")), WebSocketFailure::cancelled);
}

TEST_F(WebSocketTest, droppedConnectionClosesGoingAway)
{
    LoopbackWebSocketServer server({});
    open(loopback(server.port())).reset();
    testing::runUntil(io, [&] { return !server.closeCodes().empty(); });
    EXPECT_EQ(server.closeCodes(), std::vector<int>{1001});
}

TEST_F(WebSocketTest, secureConnectionVerifiesTheServer)
{
    LoopbackWebSocketServer trusted({.tls = testing::ServerTls::authoritySigned});
    auto connection = open(loopback(trusted.port(), "wss", "localhost"));
    testing::run(io, testing::done(connection->sendText("hello")));
    EXPECT_EQ(testing::run(io, connection->receive()).data, "hello");

    LoopbackWebSocketServer selfSigned({.tls = testing::ServerTls::selfSigned});
    EXPECT_EQ(connectFailure(loopback(selfSigned.port(), "wss", "localhost")), WebSocketFailure::networkUnavailable);
}

TEST_F(WebSocketTest, refusedUpgradeAndInvalidRequests)
{
    testing::LoopbackHttpServer http([](const auto&) { return testing::reply(401, "no"); });
    try {
        testing::run(io, WebSocketConnection::connect(io.get_executor(), loopback(http.port()), "/v1/realtime", {}));
        ADD_FAILURE() << "connected";
    } catch (const WebSocketError& e) {
        EXPECT_EQ(e.failure(), WebSocketFailure::handshakeRejected);
        EXPECT_EQ(e.httpStatus(), 401);
    }
    EXPECT_EQ(http.connections(), 1);

    // An upgrade that is never answered ends at the handshake deadline.
    testing::LoopbackHttpServer silent([](const auto&) { return testing::RawReply{"", true}; });
    EXPECT_EQ(connectFailure(loopback(silent.port()), {.handshakeTimeout = 100ms}), WebSocketFailure::timedOut);

    struct Row {
        const char* name;
        VettedEndpoint endpoint;
        WebSocketOptions options;
    };
    const Row rows[] = {
        {"https scheme", loopback(http.port(), "https"), {}},
        {"CRLF in a header", loopback(http.port()), {.headers = {{"Authorization", "Bearer a\r\nX: y"}}}},
        {"subprotocol with a comma", loopback(http.port()), {.subprotocols = {"a,b"}}},
        {"ambiguous host", loopback(http.port(), "ws", "127.1"), {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(connectFailure(row.endpoint, row.options), WebSocketFailure::invalidRequest) << row.name;
    }
    EXPECT_EQ(http.connections(), 1);
}

}  // namespace
}  // namespace velmora::platform::net
