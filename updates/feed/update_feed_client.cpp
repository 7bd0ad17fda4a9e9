#include "updates/feed/update_feed_client.hpp"

#include "platform/net/http_client.hpp"
#include "platform/net/resolver.hpp"
#include "updates/feed/update_feed.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

namespace velmora::updates {

namespace net = platform::net;

std::optional<UpdateFeedURL> UpdateFeedURL::parse(std::string_view text)
{
    auto url = read(text);
    return url ? std::optional(std::move(*url)) : std::nullopt;
}

std::expected<UpdateFeedURL, std::string> UpdateFeedURL::read(std::string_view text)
{
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return std::unexpected("not an absolute URL (scheme://host/path, no blanks)");
    UpdateFeedURL url;
    url.scheme = parsed->scheme();
    if (url.scheme != "https" && url.scheme != "http")
        return std::unexpected("the scheme is not https");
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return std::unexpected("no host");
    if (parsed->has_userinfo())
        return std::unexpected("has user information");
    if (parsed->has_query())
        return std::unexpected("has a query");
    if (parsed->has_fragment())
        return std::unexpected("has a fragment");
    url.host = std::string(parsed->encoded_host());
    if (url.host.size() > 2 && url.host.front() == '[' && url.host.back() == ']')
        url.host = url.host.substr(1, url.host.size() - 2);  // an IPv6 literal, as endpoints keep it
    for (auto& c : url.host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url.port = url.scheme == "https" ? 443 : 80;
    if (parsed->has_port()) {
        // Read from its digits: Boost keeps the number in 16 bits, so 99999 would dial 34463.
        if (const auto port = invalidURLPort(text))
            return std::unexpected("the port " + (port->empty() ? std::string("(empty)") : *port) +
                                   " is not a number from 1 to 65535");
        const std::string_view digits = parsed->port();
        std::from_chars(digits.data(), digits.data() + digits.size(), url.port);
    }
    url.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    return url;
}

UpdateFeedClient::UpdateFeedClient(boost::asio::any_io_executor executor, Options options)
    : options_(std::move(options)),
      client_(std::make_unique<net::BoundedHttpClient>(
          std::move(executor),
          net::BoundedHttpClient::Configuration{std::chrono::seconds(30), options_.resourceTimeout, options_.trust}))
{
}

UpdateFeedClient::~UpdateFeedClient() = default;

runtime::Awaitable<std::string> UpdateFeedClient::fetch()
{
    // Nothing leaves over plain HTTP.
    if (options_.url.scheme != "https")
        throw UpdateFeedError(UpdateFailureCode::insecureTransport);

    // Every host, an address literal too, is vetted as public before anything is sent.
    auto resolving = options_.resolver->resolve(options_.url.host);
    auto addresses = co_await std::move(resolving);
    net::VettedEndpoint endpoint{options_.url.scheme, options_.url.host, options_.url.port, std::move(addresses)};

    net::HttpRequest request;
    request.method = "GET";
    request.target = options_.url.path;
    request.headers.push_back({"User-Agent", "Velmora/" + options_.runningVersion});
    auto sending = client_->send(std::move(endpoint), std::move(request), updateFeedBodyCap);
    auto response = co_await std::move(sending);
    // A redirect is an answer from somewhere else: never followed, never read.
    if (response.statusCode != 200)
        throw UpdateFeedError(UpdateFailureCode::siteUnreachable);
    co_return std::move(response.body);
}

UpdateFailureCode classifyUpdateFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const UpdateFeedError& feed) {
        return feed.code();
    } catch (const net::HttpClientError& http) {
        switch (http.failure()) {
        case net::HttpClientFailure::tlsRefused: return UpdateFailureCode::insecureTransport;
        case net::HttpClientFailure::responseTooLarge: return UpdateFailureCode::feedMalformed;
        case net::HttpClientFailure::invalidRequest:
        case net::HttpClientFailure::networkUnavailable:
        case net::HttpClientFailure::timedOut:
        case net::HttpClientFailure::cancelled: return UpdateFailureCode::siteUnreachable;
        }
    } catch (...) {
    }
    // Lookups refused or failed, and anything else on the way to an answer.
    return UpdateFailureCode::siteUnreachable;
}

}  // namespace velmora::updates
