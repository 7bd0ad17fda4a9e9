// The WebSocket loopback server's session (see loopback_servers.hpp), for the units that
// instantiate it: loopback_websocket_plain.cpp over TCP, loopback_websocket_tls.cpp over TLS.
#pragma once

#include "loopback_servers.hpp"

#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "loopback_support.hpp"

namespace velmora::platform::net::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

struct WebSocketSession {
    // Each defined in a unit of its own (plain TCP, TLS): one stream type's coroutines per unit.
    static asio::awaitable<void> servePlain(LoopbackWebSocketServer& server, tcp::socket socket);
    static asio::awaitable<void> serveTls(LoopbackWebSocketServer& server, tcp::socket socket);

    // Writes the bytes under the WebSocket layer as they are (frames the Beast stream would never
    // send), then keeps the connection open: reads and discards until the peer ends it, and never
    // closes it first nor answers a close frame.
    template <class Stream>
    static asio::awaitable<void> holdAfterRawBytes(websocket::stream<Stream>& ws, std::string bytes)
    {
        auto [writeError, written] = co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), tuple);
        (void)written;
        std::array<char, 512> sink;
        while (!writeError) {
            auto [readError, got] = co_await ws.next_layer().async_read_some(asio::buffer(sink), tuple);
            (void)got;
            if (readError) {
                break;
            }
        }
    }

    template <class Stream>
    static asio::awaitable<void> run(LoopbackWebSocketServer& server, websocket::stream<Stream>& ws)
    {
        beast::flat_buffer buffer;
        http::request<http::string_body> upgrade;
        auto [readError, n] = co_await http::async_read(ws.next_layer(), buffer, upgrade, tuple);
        (void)n;
        if (readError) {
            co_return;
        }
        const auto recorded = record(upgrade);
        {
            std::lock_guard lock(server.mutex_);
            server.requests_.push_back(recorded);
        }
        if (!websocket::is_upgrade(upgrade)) {
            if (!server.options_.httpHandler) {
                co_return;
            }
            const auto answer = server.options_.httpHandler(recorded);
            co_await asio::async_write(ws.next_layer(), asio::buffer(answer.bytes), tuple);
            if constexpr (std::is_same_v<Stream, tcp::socket>) {
                boost::system::error_code ignored;
                ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            } else {
                co_await ws.next_layer().async_shutdown(tuple);
            }
            co_return;
        }
        std::string offered(upgrade[http::field::sec_websocket_protocol]);
        std::string chosen;
        {
            std::lock_guard lock(server.mutex_);
            server.offered_.push_back(offered);
        }
        if (server.options_.forcedSubprotocol) {
            chosen = *server.options_.forcedSubprotocol;
        } else {
            for (const auto& supported : server.options_.supportedSubprotocols) {
                if (offered.find(supported) != std::string::npos) {
                    chosen = supported;
                    break;
                }
            }
        }
        ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
            if (!chosen.empty()) {
                response.set(http::field::sec_websocket_protocol, chosen);
            }
        }));
        if (server.options_.rejectStatus) {
            http::response<http::string_body> refusal{static_cast<http::status>(*server.options_.rejectStatus),
                                                      upgrade.version()};
            refusal.set(http::field::content_type, "application/json");
            refusal.body() = R"({"error":{"type":"invalid_request_error","code":"invalid_api_key"}})";
            refusal.prepare_payload();
            co_await http::async_write(ws.next_layer(), refusal, tuple);
            co_return;
        }
        ws.read_message_max(64 * 1024 * 1024);
        auto [acceptError] = co_await ws.async_accept(upgrade, tuple);
        if (acceptError) {
            co_return;
        }
        const auto script = server.options_.sessionScript ? server.options_.sessionScript() : server.options_.script;
        bool paused = false;
        while (true) {
            beast::flat_buffer message;
            boost::system::error_code error;
            do {
                auto [e, got] = co_await ws.async_read_some(message, 64 * 1024, tuple);
                (void)got;
                error = e;
                if (!error && !server.firstBytes_.exchange(true) && !paused) {
                    paused = true;
                    asio::steady_timer pause(ws.get_executor(), server.options_.pauseAfterFirstBytes);
                    co_await pause.async_wait(tuple);
                }
            } while (!error && !ws.is_message_done());
            if (error) {
                if (error == websocket::error::closed) {
                    std::lock_guard lock(server.mutex_);
                    server.closeCodes_.push_back(static_cast<int>(ws.reason().code));
                }
                co_return;
            }
            const bool text = ws.got_text();
            auto data = beast::buffers_to_string(message.data());
            {
                std::lock_guard lock(server.mutex_);
                server.receivedSizes_.push_back(data.size());
            }
            if (text && script) {
                bool closed = false;
                for (auto& answer : script(data)) {
                    if (answer.rfind("close:", 0) == 0) {
                        const auto code = static_cast<std::uint16_t>(std::stoul(answer.substr(6)));
                        co_await ws.async_close(websocket::close_reason(code), tuple);
                        closed = true;
                        break;
                    }
                    if (answer.rfind("raw:", 0) == 0) {
                        co_await holdAfterRawBytes(ws, answer.substr(4));
                        co_return;
                    }
                    if (answer.rfind("sleep:", 0) == 0) {
                        asio::steady_timer sleep(ws.get_executor(),
                                                 std::chrono::milliseconds(std::stol(answer.substr(6))));
                        co_await sleep.async_wait(tuple);
                        continue;
                    }
                    if (server.options_.atSend) {
                        answer = server.options_.atSend(std::move(answer));
                    }
                    ws.text(true);
                    auto [writeError, written] = co_await ws.async_write(asio::buffer(answer), tuple);
                    (void)written;
                    if (writeError) {
                        co_return;
                    }
                }
                if (closed)
                    co_return;
                continue;
            }
            if (text && data.rfind("send:", 0) == 0) {
                const bool binary = data.rfind("send:binary:", 0) == 0;
                const auto size = std::stoul(data.substr(data.rfind(':') + 1));
                ws.text(!binary);
                co_await ws.async_write(asio::buffer(std::string(size, 'x')), tuple);
                continue;
            }
            if (text && data.rfind("close:", 0) == 0) {
                const auto code = static_cast<std::uint16_t>(std::stoul(data.substr(6)));
                co_await ws.async_close(websocket::close_reason(code), tuple);
                co_return;
            }
            ws.text(text);
            auto [writeError, written] = co_await ws.async_write(asio::buffer(data), tuple);
            (void)written;
            if (writeError) {
                co_return;
            }
        }
    }
};

}  // namespace velmora::platform::net::testing
