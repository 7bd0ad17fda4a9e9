#include "usage/pricing/pricing_transport.hpp"

#include "platform/net/http_client.hpp"

#include <chrono>

namespace velmora::usage {

namespace net = platform::net;

const char* PricingTransportFailure::what() const noexcept
{
    switch (kind_) {
    case Case::responseTooLarge: return "responseTooLarge";
    case Case::invalidRequestIdentity: return "invalidRequestIdentity";
    case Case::invalidResponse: return "invalidResponse";
    }
    return "pricingTransportFailure";
}

URLSessionPricingTransport::URLSessionPricingTransport(boost::asio::any_io_executor executor, PricingOrigins origins,
                                                       std::shared_ptr<providers::CloudHostResolving> resolver,
                                                       net::TlsTrust trust)
    : origins_(std::move(origins)), source_(PricingSourceIdentity::liteLLM(origins_)), resolver_(std::move(resolver)),
      client_(std::make_unique<net::BoundedHttpClient>(
          std::move(executor),
          net::BoundedHttpClient::Configuration{std::chrono::seconds(10), std::chrono::seconds(60), std::move(trust)}))
{
}

URLSessionPricingTransport::~URLSessionPricingTransport() = default;

runtime::Awaitable<PricingHTTPResponse> URLSessionPricingTransport::perform(PricingHTTPRequest request)
{
    // Which URL the kind allows, and where it is served; URLs compare as their full texts.
    const providers::ValidatedProviderOrigin* origin = nullptr;
    std::int64_t cap = 0;
    if (request.kind.kind == PricingHTTPRequestKind::Case::metadata) {
        if (request.url != source_.commitsAPI)
            throw PricingTransportFailure(PricingTransportFailure::Case::invalidRequestIdentity);
        origin = &origins_.rest;
        cap = pricingMetadataBodyCap;
    } else {
        if (!isValidCommitSHA(request.kind.commitSHA) ||
            request.url != source_.payloadURL(origins_, request.kind.commitSHA))
            throw PricingTransportFailure(PricingTransportFailure::Case::invalidRequestIdentity);
        origin = &origins_.raw;
        cap = pricingPayloadBodyCap;
    }
    const std::string prefix = origin->url();

    net::HttpRequest http;
    http.method = "GET";
    http.target = request.url.substr(prefix.size());
    http.headers.push_back({"Accept", "application/json"});
    if (request.ifNoneMatch)
        http.headers.push_back({"If-None-Match", *request.ifNoneMatch});

    std::vector<net::ResolvedIPAddress> vetted;
    if (!net::VettedEndpoint::forLiteralHost(origin->scheme, origin->host, static_cast<std::uint16_t>(origin->port))) {
        auto resolving = resolver_->resolve(origin->host);
        vetted = co_await std::move(resolving);
    }
    auto endpoint = providers::providerEndpoint(*origin, vetted);
    if (!endpoint)
        throw PricingTransportFailure(PricingTransportFailure::Case::invalidResponse);

    net::HttpResponse answer;
    bool tooLarge = false;
    try {
        auto sending = client_->send(std::move(*endpoint), std::move(http), static_cast<std::size_t>(cap));
        answer = co_await std::move(sending);
    } catch (const net::HttpClientError& error) {
        if (error.failure() != net::HttpClientFailure::responseTooLarge)
            throw;
        tooLarge = true;
    }
    if (tooLarge)
        throw PricingTransportFailure(PricingTransportFailure::Case::responseTooLarge, cap);

    PricingHTTPResponse response;
    response.statusCode = answer.statusCode;
    response.body = std::move(answer.body);
    if (auto tag = answer.header("ETag"))
        response.eTag = std::string(*tag);
    // Redirects are never followed, so the answer comes from the requested URL.
    response.finalURL = request.url;
    co_return response;
}

}  // namespace velmora::usage
