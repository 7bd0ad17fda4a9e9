// The feed's only network door: one GET to the feed URL's host, vetted once as a public host, with
// the system trust store, no redirect followed, a 64 KiB body cap and a 30 s resource timeout. The
// request carries Host and "User-Agent: Velmora/<version>" only: nothing but the version leaves.
#pragma once

#include "platform/net/endpoint.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "runtime/cancellation.hpp"
#include "updates/model/update_values.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform::net {
class BoundedHttpClient;
}

namespace velmora::updates {

// The feed URL split for the request: https, a host, an optional port and a path; no user, query
// or fragment.
struct UpdateFeedURL {
    std::string scheme;
    std::string host;
    std::uint16_t port = 443;
    std::string path;

    // None when the text is no such URL (an http URL parses, and fails the check as insecure).
    static std::optional<UpdateFeedURL> parse(std::string_view text);
    // The same, or what is wrong with the text ("no host", "has user information", ...).
    static std::expected<UpdateFeedURL, std::string> read(std::string_view text);
};

class UpdateFeedFetching {
public:
    virtual ~UpdateFeedFetching() = default;
    // The body of a 200 answer; anything else throws (classifyUpdateFailure reads it).
    virtual runtime::Awaitable<std::string> fetch() = 0;
};

class UpdateFeedClient final : public UpdateFeedFetching {
public:
    struct Options {
        UpdateFeedURL url;
        std::string runningVersion;  // for the User-Agent
        std::shared_ptr<providers::CloudHostResolving> resolver;
        platform::net::TlsTrust trust;  // the system store unless a test authority is given
        std::chrono::nanoseconds resourceTimeout = std::chrono::seconds(30);
    };
    UpdateFeedClient(boost::asio::any_io_executor executor, Options options);
    ~UpdateFeedClient() override;

    runtime::Awaitable<std::string> fetch() override;

private:
    Options options_;
    std::unique_ptr<platform::net::BoundedHttpClient> client_;
};

// What failed, as the update banner names it: a refused TLS handshake or a feed URL that is not
// https is insecure; lookups, connections, statuses other than 200 and the time-out leave the site
// unreachable; a body over the cap is malformed; the feed's own failures keep their codes.
UpdateFailureCode classifyUpdateFailure(const std::exception_ptr& error);

}  // namespace velmora::updates
