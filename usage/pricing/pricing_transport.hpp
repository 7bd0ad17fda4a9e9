// The reference price catalog's only network door: two kinds of GET, commit metadata on the REST
// origin and the price file pinned to a commit on the raw-file origin. A request whose URL is not
// the one the source prescribes for its kind is refused before any traffic; nothing is cached,
// no cookie is kept, no redirect followed, and the body is capped per kind while it arrives.
// Status codes are handed back uninterpreted.
#pragma once

#include "platform/net/endpoint.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "runtime/cancellation.hpp"
#include "usage/pricing/pricing_snapshot.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform::net {
class BoundedHttpClient;
}

namespace velmora::usage {

struct PricingHTTPRequestKind {
    enum class Case { payload, metadata };

    Case kind = Case::metadata;
    std::string commitSHA;  // of a payload request

    static PricingHTTPRequestKind payload(std::string commitSHA) { return {Case::payload, std::move(commitSHA)}; }
    static PricingHTTPRequestKind metadata() { return {Case::metadata, {}}; }

    friend bool operator==(const PricingHTTPRequestKind&, const PricingHTTPRequestKind&) = default;
};

struct PricingHTTPRequest {
    PricingHTTPRequestKind kind;
    std::string url;
    std::optional<std::string> ifNoneMatch;  // sent as "If-None-Match" when present

    friend bool operator==(const PricingHTTPRequest&, const PricingHTTPRequest&) = default;
};

struct PricingHTTPResponse {
    std::int64_t statusCode = 0;
    std::string body;
    std::optional<std::string> eTag;
    std::optional<std::string> finalURL;

    friend bool operator==(const PricingHTTPResponse&, const PricingHTTPResponse&) = default;
};

class PricingTransportFailure : public std::exception {
public:
    enum class Case { responseTooLarge, invalidRequestIdentity, invalidResponse };

    explicit PricingTransportFailure(Case kind, std::int64_t maximum = 0) : kind_(kind), maximum_(maximum) { }
    Case kind() const { return kind_; }
    std::int64_t maximum() const { return maximum_; }  // the cap of a responseTooLarge
    const char* what() const noexcept override;

    friend bool operator==(const PricingTransportFailure& a, const PricingTransportFailure& b)
    {
        return a.kind_ == b.kind_ && a.maximum_ == b.maximum_;
    }

private:
    Case kind_;
    std::int64_t maximum_;
};

class PricingTransport {
public:
    virtual ~PricingTransport() = default;
    // Independent calls; several may run at once.
    virtual runtime::Awaitable<PricingHTTPResponse> perform(PricingHTTPRequest request) = 0;
};

inline constexpr std::int64_t pricingMetadataBodyCap = 262144;
inline constexpr std::int64_t pricingPayloadBodyCap = 8388608;

// Over the bounded HTTP client: request timeout 10 s, resource timeout 60 s (counting through
// sleep). Host names go through the cloud host resolver and are dialled only at the vetted
// addresses; an IP literal origin (a test's loopback server) is dialled as it stands.
class URLSessionPricingTransport final : public PricingTransport {
public:
    URLSessionPricingTransport(boost::asio::any_io_executor executor, PricingOrigins origins,
                               std::shared_ptr<providers::CloudHostResolving> resolver,
                               platform::net::TlsTrust trust = {});
    // Transfers still running end with the client's cancellation.
    ~URLSessionPricingTransport() override;

    // Throws PricingTransportFailure, or passes on the client's and the resolver's errors.
    runtime::Awaitable<PricingHTTPResponse> perform(PricingHTTPRequest request) override;

private:
    PricingOrigins origins_;
    PricingSourceIdentity source_;
    std::shared_ptr<providers::CloudHostResolving> resolver_;
    std::unique_ptr<platform::net::BoundedHttpClient> client_;
};

}  // namespace velmora::usage
