#include <algorithm>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/detail/transport.hpp"
#include "platform/net/detail/websocket_tcp_stream.hpp"

namespace velmora::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace detail {

std::shared_ptr<asio::ssl::context> makeClientTlsContext(const TlsTrust& trust)
{
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_verify_mode(asio::ssl::verify_peer);
    if (trust.certificateAuthorityPem) {
        context->add_certificate_authority(asio::buffer(*trust.certificateAuthorityPem));
    } else {
        context->set_default_verify_paths();
    }
    return context;
}

namespace {

template <class Stream>
void prepareTls(Stream& stream, const std::string& host)
{
    if (!canonicalIPLiteral(host)) {
        if (SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
            throw boost::system::system_error(
                boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
}

}  // namespace

void prepareTlsClient(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host)
{
    prepareTls(stream, host);
}

void prepareTlsClient(beast::ssl_stream<WebSocketTcpStream>& stream, const std::string& host)
{
    prepareTls(stream, host);
}

bool isDiallableHost(std::string_view host)
{
    if (host.empty()) {
        return false;
    }
    if (auto canonical = canonicalIPLiteral(host)) {
        return *canonical == host;
    }
    const bool nameChars = std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.';
    });
    return nameChars && !isAmbiguousAddressText(host);
}

std::string hostHeaderValue(const VettedEndpoint& endpoint, std::uint16_t defaultPort)
{
    std::string value = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    if (endpoint.port != defaultPort) {
        value += ":" + std::to_string(endpoint.port);
    }
    return value;
}

asio::awaitable<void> dial(beast::tcp_stream& stream, const VettedEndpoint& endpoint,
                           std::chrono::nanoseconds stepTimeout)
{
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& address : endpoint.addresses) {
        asio::ip::address ip;
        if (address.family == ResolvedIPAddress::Family::ipv4 && address.bytes.size() == 4) {
            asio::ip::address_v4::bytes_type bytes;
            std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
            ip = asio::ip::address_v4(bytes);
        } else if (address.family == ResolvedIPAddress::Family::ipv6 && address.bytes.size() == 16) {
            asio::ip::address_v6::bytes_type bytes;
            std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
            ip = asio::ip::address_v6(bytes);
        } else {
            continue;
        }
        stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(stepTimeout));
        auto [error] = co_await stream.async_connect(asio::ip::tcp::endpoint(ip, endpoint.port),
                                                     asio::as_tuple(asio::use_awaitable));
        if (!error) {
            co_return;
        }
        last = error;
        stream.close();  // a failed socket is not reused; the next address may be another family
        if (error == asio::error::operation_aborted) {
            break;  // cancelled: trying the next address would ignore the caller
        }
    }
    throw boost::system::system_error(last);
}

}  // namespace detail
}  // namespace velmora::platform::net
