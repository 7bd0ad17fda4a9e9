// Beast servers on 127.0.0.1 for the network tests, each on its own thread: a raw HTTP server
// whose replies are written byte for byte, and a WebSocket server driven by text commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

// The servers' TLS context stays out of this header, and OpenSSL's with it.
namespace boost::asio::ssl {
class context;
}

namespace velmora::platform::net::testing {

enum class ServerTls { none, authoritySigned, selfSigned };

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const;
};

struct RawReply {
    std::string bytes;  // written as is: status line, headers and body
    bool stallAfter = false;  // keep the connection open without writing more
};

RawReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
               bool declareLength = true);
RawReply chunkedReply(int status, const std::vector<std::string>& chunks);

class LoopbackHttpServer {
public:
    using Handler = std::function<RawReply(const RecordedRequest&)>;

    // Port 0 takes any free port.
    explicit LoopbackHttpServer(Handler handler, ServerTls tls = ServerTls::none, std::uint16_t port = 0);
    ~LoopbackHttpServer();

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    std::vector<RecordedRequest> requests() const;
    std::string serverName() const;  // SNI of the last TLS connection

private:
    void serve();

    Handler handler_;
    ServerTls tls_;
    std::unique_ptr<boost::asio::ssl::context> context_;  // outlives io_, whose sessions use it
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::string serverName_;
    std::thread thread_;
};

// Echoes every message (or answers by its script). Text commands: "send:text:N" / "send:binary:N" answer with a message
// of N bytes; "close:CODE" closes with that code. Records what the peer sent and how it closed.
// With an HTTP handler the same port also answers plain requests, so one origin serves both.
class LoopbackWebSocketServer {
public:
    using Script = std::function<std::vector<std::string>(const std::string&)>;

    struct Options {
        std::vector<std::string> supportedSubprotocols;
        std::optional<std::string> forcedSubprotocol;  // answered whatever was offered
        std::chrono::milliseconds pauseAfterFirstBytes{0};
        ServerTls tls = ServerTls::none;
        std::optional<int> rejectStatus;  // refuse every upgrade with this HTTP status
        // When set, answers each text message with the messages it returns, in order, instead of
        // the echo; an answer "close:CODE" closes with that code, "sleep:MS" waits before the next,
        // "raw:BYTES" writes the bytes under the WebSocket layer and then holds the connection open
        // (reading, never closing it nor answering a close frame) until the peer ends it.
        Script script;
        // When set, makes each connection's own script (state kept per connection); wins over `script`.
        std::function<Script()> sessionScript;
        // Applied to each scripted answer just before it is written (a timestamp taken at send).
        std::function<std::string(std::string)> atSend;
        // Answers requests that are not upgrades (written as they are; the connection then closes).
        std::function<RawReply(const RecordedRequest&)> httpHandler;
        std::uint16_t port = 0;  // 0 takes any free port
    };

    explicit LoopbackWebSocketServer(Options options);
    ~LoopbackWebSocketServer();

    std::uint16_t port() const { return port_; }
    std::vector<int> closeCodes() const;  // one per connection the peer closed cleanly
    std::vector<std::size_t> receivedSizes() const;
    std::vector<std::string> offeredSubprotocols() const;
    bool firstBytesArrived() const { return firstBytes_; }
    int connections() const { return connections_; }
    // Every request read, upgrades included.
    std::vector<RecordedRequest> requests() const;

private:
    Options options_;
    std::unique_ptr<boost::asio::ssl::context> context_;
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<int> closeCodes_;
    std::vector<std::size_t> receivedSizes_;
    std::vector<std::string> offered_;
    std::vector<RecordedRequest> requests_;
    std::atomic<int> connections_{0};
    std::atomic<bool> firstBytes_{false};
    std::thread thread_;

    friend struct WebSocketSession;
};

}  // namespace velmora::platform::net::testing
