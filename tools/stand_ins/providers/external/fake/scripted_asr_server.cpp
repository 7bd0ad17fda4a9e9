#include "scripted_asr_server.hpp"

#include "platform/net/loopback_support.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora::providers::external::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using platform::net::testing::tuple;
using tcp = asio::ip::tcp;

struct ScriptedASRServer::Session {
    static asio::awaitable<void> run(ScriptedASRServer& server, tcp::socket socket)
    {
        websocket::stream<tcp::socket> ws(std::move(socket));
        beast::flat_buffer buffer;
        http::request<http::string_body> upgrade;
        auto [readError, n] = co_await http::async_read(ws.next_layer(), buffer, upgrade, tuple);
        (void)n;
        if (readError)
            co_return;
        const std::string offered(upgrade[http::field::sec_websocket_protocol]);
        {
            std::lock_guard lock(server.mutex_);
            server.offered_.push_back(offered);
        }
        if (server.options_.rejectStatus) {
            http::response<http::string_body> refusal{static_cast<http::status>(*server.options_.rejectStatus),
                                                      upgrade.version()};
            refusal.prepare_payload();
            co_await http::async_write(ws.next_layer(), refusal, tuple);
            co_return;
        }
        const std::string chosen = offered.find(server.options_.subprotocol) != std::string::npos
            ? server.options_.subprotocol
            : std::string();
        ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
            if (!chosen.empty())
                response.set(http::field::sec_websocket_protocol, chosen);
        }));
        ws.read_message_max(8 * 1024 * 1024);
        auto [acceptError] = co_await ws.async_accept(upgrade, tuple);
        if (acceptError)
            co_return;
        while (true) {
            beast::flat_buffer message;
            auto [error, got] = co_await ws.async_read(message, tuple);
            (void)got;
            if (error) {
                std::lock_guard lock(server.mutex_);
                if (error == websocket::error::closed && !server.closeCode_)
                    server.closeCode_ = static_cast<int>(ws.reason().code);
                co_return;
            }
            Message received{ws.got_text(), beast::buffers_to_string(message.data())};
            {
                std::lock_guard lock(server.mutex_);
                server.received_.push_back(received);
            }
            for (const auto& reply : server.script_(received)) {
                if (reply.kind == Reply::Kind::close) {
                    co_await ws.async_close(websocket::close_reason(reply.code), tuple);
                    co_return;
                }
                ws.text(reply.kind == Reply::Kind::text);
                auto [writeError, written] = co_await ws.async_write(asio::buffer(reply.data), tuple);
                (void)written;
                if (writeError)
                    co_return;
            }
        }
    }
};

ScriptedASRServer::ScriptedASRServer(Script script) : ScriptedASRServer(std::move(script), Options()) { }

ScriptedASRServer::ScriptedASRServer(Script script, Options options)
    : script_(std::move(script)), options_(std::move(options))
{
    auto acceptor = std::make_shared<tcp::acceptor>(platform::net::testing::listen(io_));
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(
        io_,
        [this, acceptor]() -> asio::awaitable<void> {
            while (true) {
                auto [error, socket] = co_await acceptor->async_accept(tuple);
                if (error)
                    co_return;
                asio::co_spawn(io_, Session::run(*this, std::move(socket)), asio::detached);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

ScriptedASRServer::~ScriptedASRServer()
{
    io_.stop();
    thread_.join();
}

std::vector<ScriptedASRServer::Message> ScriptedASRServer::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> ScriptedASRServer::offeredSubprotocols() const
{
    std::lock_guard lock(mutex_);
    return offered_;
}

std::optional<int> ScriptedASRServer::closeCode() const
{
    std::lock_guard lock(mutex_);
    return closeCode_;
}

}  // namespace velmora::providers::external::testing
