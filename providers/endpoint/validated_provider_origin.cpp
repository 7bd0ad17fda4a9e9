#include "providers/endpoint/validated_provider_origin.hpp"

#include "platform/hash/member_hash.hpp"
#include "platform/net/address.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "platform/text/unicode_text.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

namespace velmora::providers {

using platform::net::canonicalEndpointHost;
using platform::net::isSpecialPurposeHostLiteral;

using models::ExecutionLocation;
using Failure = EndpointValidationFailure;

namespace {

std::string asciiLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool isIPv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

}  // namespace

std::string_view toString(EndpointValidationFailure failure) { return json::enumToString(failure); }

EndpointValidationError::EndpointValidationError(EndpointValidationFailure failure)
    : json::DecodeError(json::DecodeErrorKind::unknownValue, ""), failure_(failure)
{
}

std::expected<ValidatedProviderOrigin, EndpointValidationFailure>
ValidatedProviderOrigin::fromURL(std::string_view text)
{
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return std::unexpected(Failure::originMustBeOriginOnly);
    const auto& url = *parsed;
    const std::string scheme = asciiLower(url.scheme());
    if (scheme != "http" && scheme != "https")
        return std::unexpected(Failure::originMustBeOriginOnly);
    if (!url.has_authority())
        return std::unexpected(Failure::originMustBeOriginOnly);
    if (url.has_userinfo() || url.has_password() || url.has_query() || url.has_fragment())
        return std::unexpected(Failure::originMustBeOriginOnly);
    const std::string_view path = url.encoded_path();
    if (!path.empty() && path != "/")
        return std::unexpected(Failure::originMustBeOriginOnly);

    std::int64_t port = scheme == "https" ? 443 : 80;
    if (url.has_port()) {
        const std::string_view portText = url.port();
        int value = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || value < 1 ||
            value > 65535)
            return std::unexpected(Failure::originMustBeOriginOnly);
        port = value;
    }

    const std::string rawHost = url.host_address();
    if (platform::text::lowercased(platform::text::trimmedWhitespace(rawHost)) == "localhost" &&
        (scheme != "http" || port != 11434))
        return std::unexpected(Failure::originMustBeOriginOnly);
    auto host = canonicalEndpointHost(rawHost);
    if (!host || host->empty())
        return std::unexpected(Failure::originMustBeOriginOnly);
    return ValidatedProviderOrigin{scheme, std::move(*host), port};
}

std::expected<ValidatedProviderOrigin, EndpointValidationFailure>
ValidatedProviderOrigin::fromStored(std::string_view scheme, std::string_view host, std::int64_t port)
{
    if (port < 1 || port > 65535)
        return std::unexpected(Failure::originMustBeOriginOnly);
    const std::string hostPart = isIPv6Literal(host) ? "[" + std::string(host) + "]" : std::string(host);
    auto parsed = fromURL(std::string(scheme) + "://" + hostPart + ":" + std::to_string(port));
    if (!parsed)
        return parsed;
    if (parsed->scheme != asciiLower(scheme) || parsed->host != platform::text::lowercased(host) ||
        parsed->port != port)
        return std::unexpected(Failure::originMustBeOriginOnly);
    return parsed;
}

std::string ValidatedProviderOrigin::url() const
{
    std::string text = scheme + "://" + (isIPv6Literal(host) ? "[" + host + "]" : host);
    const bool defaultPort = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    if (!defaultPort)
        text += ":" + std::to_string(port);
    return text;
}

std::expected<ValidatedProviderOrigin, EndpointValidationFailure>
ProviderEndpointValidator::validateOrigin(std::string_view url, ExecutionLocation location)
{
    if (location == ExecutionLocation::appleOnDevice)
        return std::unexpected(Failure::appleDoesNotAcceptEndpoint);
    auto origin = ValidatedProviderOrigin::fromURL(url);
    if (!origin)
        return origin;
    if (location == ExecutionLocation::cloudService) {
        if (origin->scheme != "https")
            return std::unexpected(Failure::cloudEndpointMustBeHTTPS);
        if (isSpecialPurposeHostLiteral(origin->host))
            return std::unexpected(Failure::cloudEndpointAddressRejected);
        return origin;
    }
    const auto classified = EndpointBoundaryClassification::classifyLocalService(origin->scheme, origin->host);
    if (!classified) {
        switch (classified.error()) {
        case EndpointBoundaryClassificationFailure::unsupportedScheme:
            return std::unexpected(Failure::endpointSchemeRejected);
        case EndpointBoundaryClassificationFailure::lanHTTPRequiresIPLiteral:
            return std::unexpected(Failure::lanHTTPRequiresIPLiteral);
        default: return std::unexpected(Failure::localEndpointMustBeLoopbackLiteral);
        }
    }
    if (classified->boundary != ProcessingBoundary::sameDeviceService &&
        classified->boundary != ProcessingBoundary::localAreaNetwork)
        return std::unexpected(Failure::endpointBoundaryRejected);
    return origin;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ValidatedProviderOrigin& origin)
{
    jv = {{"scheme", origin.scheme}, {"host", origin.host}, {"port", origin.port}};
}

ValidatedProviderOrigin tag_invoke(const boost::json::value_to_tag<ValidatedProviderOrigin>&,
                                   const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    const auto scheme = json::required<std::string>(object, "scheme");
    const auto host = json::required<std::string>(object, "host");
    const auto port = json::required<std::int64_t>(object, "port");
    auto origin = ValidatedProviderOrigin::fromStored(scheme, host, port);
    if (!origin)
        throw EndpointValidationError(origin.error());
    return *origin;
}

}  // namespace velmora::providers

size_t std::hash<velmora::providers::ValidatedProviderOrigin>::operator()(
    const velmora::providers::ValidatedProviderOrigin& origin) const noexcept
{
    return velmora::platform::hashMembers(origin.tie());
}
