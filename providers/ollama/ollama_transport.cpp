#include "providers/ollama/ollama_transport.hpp"

#include "platform/net/address.hpp"
#include "providers/transport/credential_text.hpp"
#include "runtime/cancellation.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::ollama {

namespace {

using Case = OllamaTransportFailure::Case;
using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;

}  // namespace

OllamaTransportFailure OllamaTransportFailure::httpStatus(std::int64_t status)
{
    OllamaTransportFailure failure(Case::httpStatus);
    failure.statusCode_ = status;
    return failure;
}

OllamaTransportFailure OllamaTransportFailure::operationFailure(ProviderOperationFailure carried)
{
    OllamaTransportFailure failure(Case::operationFailure);
    failure.carried_ = std::move(carried);
    return failure;
}

const char* OllamaTransportFailure::what() const noexcept
{
    switch (value_) {
    case Case::httpStatus: return "httpStatus";
    case Case::operationFailure: return "operationFailure";
    case Case::invalidRequest: return "invalidRequest";
    case Case::invalidRoute: return "invalidRoute";
    case Case::networkUnavailable: return "networkUnavailable";
    case Case::timedOut: return "timedOut";
    case Case::cancelled: return "cancelled";
    case Case::responseTooLarge: return "responseTooLarge";
    }
    return "unknown";
}

ProviderOperationFailure OllamaTransportFailure::asProviderOperationFailure() const
{
    switch (value_) {
    case Case::httpStatus: return ollamaHTTPStatusFailure(statusCode_);
    case Case::operationFailure:
        if (carried_)
            return *carried_;
        break;
    case Case::invalidRoute: return {Code::boundaryChanged, Retry::permanent, Certainty::knownFailure};
    case Case::networkUnavailable: return {Code::connectionFailure, Retry::none, Certainty::knownFailure};
    case Case::timedOut: return {Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance};
    case Case::cancelled: return {Code::cancelled, Retry::manualOnly, Certainty::knownFailure};
    case Case::invalidRequest:
    case Case::responseTooLarge: break;
    }
    return {Code::protocolViolation, Retry::permanent, Certainty::knownFailure};
}

ModelProviderFailureCategory OllamaTransportFailure::failureCategory() const noexcept
{
    return ModelProviderFailureCategory::unavailable;
}

ProviderOperationFailure ollamaHTTPStatusFailure(std::int64_t status)
{
    Code code = Code::protocolViolation;
    if (status == 401 || status == 403)
        code = Code::authentication;
    else if (status == 404)
        code = Code::modelUnavailable;
    else if (status == 429)
        code = Code::rateLimited;
    else if (status >= 500 && status <= 599)
        code = Code::serviceUnavailable;
    return {code, Retry::permanent, Certainty::knownFailure};
}

OllamaTransportFailure ollamaTransportFailure(std::exception_ptr error)
{
    if (runtime::isCancellation(error))
        return OllamaTransportFailure(Case::cancelled);
    try {
        std::rethrow_exception(error);
    } catch (const OllamaTransportFailure& failure) {
        return failure;
    } catch (const ProviderBoundedHTTPTransportFailure& failure) {
        using B = ProviderBoundedHTTPTransportFailure::Case;
        switch (failure.value()) {
        case B::httpStatus:
            return OllamaTransportFailure::operationFailure(ollamaHTTPStatusFailure(failure.statusCode()));
        case B::networkUnavailable: return OllamaTransportFailure(Case::networkUnavailable);
        case B::timedOut: return OllamaTransportFailure(Case::timedOut);
        case B::cancelled: return OllamaTransportFailure(Case::cancelled);
        case B::responseTooLarge: return OllamaTransportFailure(Case::responseTooLarge);
        }
    } catch (...) {
    }
    return OllamaTransportFailure(Case::networkUnavailable);
}

void validateOllamaRequestShape(const ProviderWireRequest& request)
{
    using Method = ProviderWireRequest::Method;
    const bool tags = request.path == ollamaTagsPath && request.method == Method::get && !request.body;
    const bool chat = request.path == ollamaChatPath && request.method == Method::post && request.body &&
        request.body->size() <= maximumProviderJSONBytes;
    if (!tags && !chat)
        throw OllamaTransportFailure(Case::invalidRequest);
}

bool ollamaRequestMatchesRoute(const ProviderWireRequest& request, const ValidatedProviderRoute& route)
{
    try {
        validateOllamaRequestShape(request);
    } catch (const OllamaTransportFailure&) {
        return false;
    }
    const auto securityClass = route.securityClass;
    const bool localClass = securityClass == EndpointSecurityClass::loopbackHTTP ||
        securityClass == EndpointSecurityClass::loopbackHTTPS || securityClass == EndpointSecurityClass::lanHTTP ||
        securityClass == EndpointSecurityClass::lanHTTPS;
    return route.providerID.rawValue == providerIDs::ollamaNative &&
        route.boundary != ProcessingBoundary::appleOnDevice && localClass && route.rootAbsolutePath == request.path;
}

runtime::Awaitable<ProviderBoundedHTTPResponse>
BoundedOllamaHTTPTransport::send(VettedEndpoint endpoint, HttpRequest request, std::int64_t maximumBytes,
                                 std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    auto sending = transport_->send(std::move(endpoint), std::move(request), maximumBytes, std::move(submissionLease));
    co_return co_await std::move(sending);
}

OllamaTransport::OllamaTransport(OllamaTransportSettings settings) : settings_(std::move(settings)) { }

runtime::Awaitable<OllamaTransport::Classified>
OllamaTransport::classifyEndpoint(const ValidatedProviderOrigin& origin) const
{
    Classified classified;
    const bool lookUp = origin.scheme == "https" && !platform::net::canonicalIPLiteral(origin.host);
    if (lookUp) {
        try {
            auto looking = settings_.hostLookup->addresses(origin.host);
            classified.addresses = co_await std::move(looking);
        } catch (...) {
            throw OllamaTransportFailure(runtime::isCancellation(std::current_exception()) ? Case::cancelled
                                                                                           : Case::invalidRoute);
        }
    }
    OptionalResolvedAddresses seen = std::nullopt;
    if (lookUp)
        seen = std::span<const ResolvedIPAddress>(classified.addresses);
    auto result = EndpointBoundaryClassification::classify(origin.scheme, origin.host,
                                                           models::ExecutionLocation::localService, seen);
    if (!result)
        throw OllamaTransportFailure(Case::invalidRoute);
    classified.classification = *result;
    co_return classified;
}

void OllamaTransport::requireLANConsent(const EndpointBoundaryClassification& classification,
                                        const ValidatedProviderOrigin& origin) const
{
    if (classification.securityClass != EndpointSecurityClass::lanHTTP)
        return;
    if (!settings_.lanHTTPConsentStore ||
        !settings_.lanHTTPConsentStore->hasActiveConsent(origin, settings_.lanHTTPPolicyVersion, settings_.wallClock()))
        throw OllamaTransportFailure(Case::invalidRoute);
}

runtime::Awaitable<std::optional<HttpHeader>> OllamaTransport::authorize(AuthorizationLease authorization) const
{
    if (!authorization)
        co_return std::nullopt;
    try {
        auto building = authorization->withSecret(
            [](const platform::keychain::SecretBytes& secret) -> runtime::Awaitable<std::optional<HttpHeader>> {
                const auto key = secret.text();
                // A key that would split the header never reaches the layer below; it is the
                // person's to replace.
                if (!isUsableCredentialText(key))
                    throw OllamaTransportFailure::operationFailure({ModelProviderFailureCode::credentialUnavailable,
                                                                    ProviderRetryDisposition::permanent,
                                                                    ProviderOutcomeCertainty::knownFailure});
                HttpHeader header{"Authorization", "Bearer "};
                header.value.append(key);
                co_return header;
            });
        co_return co_await std::move(building);
    } catch (...) {
        throw ollamaTransportFailure(std::current_exception());
    }
}

runtime::Awaitable<std::string>
OllamaTransport::perform(ProviderWireRequest request, ValidatedProviderRoute route, AuthorizationLease authorization,
                         std::shared_ptr<DataPlaneSubmissionLease> submissionLease) const
{
    using Method = ProviderWireRequest::Method;
    if (!ollamaRequestMatchesRoute(request, route) ||
        (request.body && static_cast<std::int64_t>(request.body->size()) > settings_.configuration.maximumRequestBytes))
        throw OllamaTransportFailure(Case::invalidRoute);
    auto classifying = classifyEndpoint(route.origin);
    auto classified = co_await std::move(classifying);
    if (classified.classification.boundary == ProcessingBoundary::publicCloud ||
        classified.classification.securityClass != route.securityClass)
        throw OllamaTransportFailure(Case::invalidRoute);
    requireLANConsent(classified.classification, route.origin);
    // Only the addresses the classification saw are dialled.
    auto endpoint = providerEndpoint(route.origin, classified.addresses);
    if (!endpoint || endpoint->addresses.empty())
        throw OllamaTransportFailure(Case::invalidRoute);

    HttpRequest http;
    http.method = request.method == Method::post ? "POST" : "GET";
    http.target = request.path;
    http.headers.push_back({"Accept", "application/json"});
    if (request.body) {
        http.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
        http.body = std::move(*request.body);
    }
    auto authorizing = authorize(std::move(authorization));
    if (auto header = co_await std::move(authorizing))
        http.headers.push_back(std::move(*header));
    const auto cap = request.path == ollamaTagsPath ? settings_.configuration.maximumTagsResponseBytes
                                                    : settings_.configuration.maximumChatResponseBytes;

    ProviderBoundedHTTPResponse response;
    try {
        auto sending =
            settings_.httpTransport->send(std::move(*endpoint), std::move(http), cap, std::move(submissionLease));
        response = co_await std::move(sending);
    } catch (...) {
        throw ollamaTransportFailure(std::current_exception());
    }
    if (response.statusCode >= 200 && response.statusCode <= 299)
        co_return std::move(response.data);
    throw OllamaTransportFailure::operationFailure(ollamaHTTPStatusFailure(response.statusCode));
}

}  // namespace velmora::providers::ollama
