#include "providers/external/transport/transport_client.hpp"

#include "platform/net/address.hpp"
#include "providers/external/protocol/asr_frames.hpp"
#include "providers/transport/credential_text.hpp"
#include "runtime/cancellation.hpp"

namespace velmora::providers::external {

namespace {

namespace net = platform::net;
using Failure = ExternalProviderTransportFailure;
using Case = Failure::Case;
using models::ExecutionLocation;

Failure fromBoundedTransport(const ProviderBoundedHTTPTransportFailure& failure)
{
    using B = ProviderBoundedHTTPTransportFailure::Case;
    switch (failure.value()) {
    case B::httpStatus: return Failure::httpStatus(failure.statusCode());
    case B::networkUnavailable: return Failure(Case::networkUnavailable);
    case B::timedOut: return Failure(Case::timedOut);
    case B::cancelled: return Failure(Case::cancelled);
    case B::responseTooLarge: {
        // An error status whose body passed the cap is that status, not a size fault.
        const auto status = failure.statusCode();
        if (status != 0 && (status < 200 || status > 299))
            return Failure::httpStatus(status);
        return Failure(Case::responseTooLarge);
    }
    }
    return Failure(Case::networkUnavailable);
}

Failure transportFailure(const std::exception_ptr& error)
{
    if (runtime::isCancellation(error))
        return Failure(Case::cancelled);
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return failure;
    } catch (const ProviderBoundedHTTPTransportFailure& failure) {
        return fromBoundedTransport(failure);
    } catch (const net::WebSocketError& failure) {
        switch (failure.failure()) {
        case net::WebSocketFailure::handshakeRejected: return Failure::httpStatus(failure.httpStatus());
        case net::WebSocketFailure::timedOut: return Failure(Case::timedOut);
        case net::WebSocketFailure::cancelled: return Failure(Case::cancelled);
        case net::WebSocketFailure::protocolViolation:
        case net::WebSocketFailure::messageTooLarge: return Failure(Case::protocolViolation);
        default: return Failure(Case::networkUnavailable);
        }
    } catch (...) {
    }
    return Failure(Case::networkUnavailable);
}

// The path and any query of the route's URL, as the request line carries it.
std::string requestTarget(const ValidatedProviderRoute& route) { return route.url().substr(route.origin.url().size()); }

void requireRoute(const ValidatedProviderRoute& route, models::ModelStage stage, std::string_view modelID)
{
    if (route.stage != stage || route.protocolVersion != externalProtocolVersion || route.modelID != modelID)
        throw Failure(Case::invalidRoute);
}

std::uint16_t portOf(const ValidatedProviderOrigin& origin) { return static_cast<std::uint16_t>(origin.port); }

std::string encodedTranslationBody(const TranslationProviderRequest& request)
{
    std::string body;
    try {
        body = encodeTranslationRequest(request);
    } catch (...) {
        throw Failure(Case::protocolViolation);
    }
    if (static_cast<std::int64_t>(body.size()) > maximumTranslationBodyBytes)
        throw Failure(Case::protocolViolation);
    return body;
}

HttpRequest translationRequest(const TranslationProviderRequest& request, const ValidatedProviderRoute& route,
                               std::string body)
{
    HttpRequest http;
    http.method = "POST";
    http.target = requestTarget(route);
    http.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    http.headers.push_back({"Accept", "application/json"});
    http.headers.push_back({"Idempotency-Key", platform::uuidString(request.requestID)});
    http.body = std::move(body);
    return http;
}

TranslationProviderResponse checkedAnswer(std::string_view answer, const TranslationProviderRequest& request)
{
    try {
        auto response = decodeTranslationResponse(answer);
        response.validatedTranslations(request);
        return response;
    } catch (...) {
        throw Failure(Case::protocolViolation);
    }
}

}  // namespace

VettedEndpoint webSocketEndpoint(VettedEndpoint endpoint)
{
    endpoint.scheme = endpoint.scheme == "https" ? "wss" : "ws";
    return endpoint;
}

ExternalProviderTransportClient::ExternalProviderTransportClient(ExternalProviderTransportSettings settings)
    : runtime::Actor(settings.executor), settings_(std::move(settings)),
      capabilitiesTransport_(std::make_unique<ProviderBoundedHTTPTransport>(
          settings_.executor,
          ProviderBoundedHTTPTransportConfiguration{
              settings_.timeouts.capabilitySeconds,
              std::max(settings_.timeouts.capabilitySeconds, settings_.timeouts.translationSeconds)},
          settings_.trust)),
      translationTransport_(std::make_unique<ProviderBoundedHTTPTransport>(
          settings_.executor,
          ProviderBoundedHTTPTransportConfiguration{
              settings_.timeouts.translationSeconds,
              std::max(settings_.timeouts.capabilitySeconds, settings_.timeouts.translationSeconds)},
          settings_.trust))
{
}

std::size_t ExternalProviderTransportClient::openConnectionCount() const
{
    std::lock_guard lock(connectionsMutex_);
    return asrConnections_.size();
}

void ExternalProviderTransportClient::forget(const platform::Uuid& connectionID)
{
    std::lock_guard lock(connectionsMutex_);
    asrConnections_.erase(connectionID);
}

runtime::Awaitable<std::optional<HttpHeader>>
ExternalProviderTransportClient::authorize(AuthorizationLease authorization) const
{
    if (!authorization)
        co_return std::nullopt;
    try {
        auto building = authorization->withSecret(
            [](const platform::keychain::SecretBytes& secret) -> runtime::Awaitable<std::optional<HttpHeader>> {
                // Sent exactly as stored or not at all: an altered key would be refused by the
                // service as a wrong one.
                const auto key = secret.text();
                if (!isUsableCredentialText(key))
                    throw Failure(Case::credentialUnavailable);
                HttpHeader header{"Authorization", "Bearer "};
                header.value.append(key);
                co_return header;
            });
        co_return co_await std::move(building);
    } catch (const Failure&) {
        throw;
    } catch (...) {
        const auto error = std::current_exception();
        throw Failure(runtime::isCancellation(error) ? Case::cancelled : Case::networkUnavailable);
    }
}

runtime::Awaitable<VettedEndpoint>
ExternalProviderTransportClient::validateCloudHost(const ValidatedProviderOrigin& origin) const
{
    if (origin.scheme != "https" || net::isLoopbackAddressLiteral(origin.host) || !settings_.cloudHostResolver)
        throw Failure(Case::invalidRoute);
    std::vector<ResolvedIPAddress> addresses;
    try {
        auto resolving = settings_.cloudHostResolver->resolve(origin.host);
        addresses = co_await std::move(resolving);
    } catch (const CloudHostResolutionError& error) {
        throw Failure(error.failure() == CloudHostResolutionFailure::lookupFailed ? Case::networkUnavailable
                                                                                  : Case::invalidRoute);
    } catch (...) {
        const auto error = std::current_exception();
        throw Failure(runtime::isCancellation(error) ? Case::cancelled : Case::networkUnavailable);
    }
    auto endpoint = providerEndpoint(origin, addresses);
    if (!endpoint || endpoint->addresses.empty())
        throw Failure(Case::invalidRoute);
    co_return *endpoint;
}

runtime::Awaitable<VettedEndpoint> ExternalProviderTransportClient::validateRoute(ValidatedProviderOrigin origin,
                                                                                  EndpointSecurityClass securityClass)
{
    const auto literal = [&](std::string_view scheme, bool (*accepted)(std::string_view)) {
        if (origin.scheme != scheme || !net::canonicalIPLiteral(origin.host) || !accepted(origin.host))
            throw Failure(Case::invalidRoute);
        auto endpoint = VettedEndpoint::forLiteralHost(origin.scheme, origin.host, portOf(origin));
        if (!endpoint)
            throw Failure(Case::invalidRoute);
        return *endpoint;
    };
    switch (securityClass) {
    case EndpointSecurityClass::appleOnDevice: throw Failure(Case::invalidRoute);
    case EndpointSecurityClass::loopbackHTTP: co_return literal("http", &net::isLoopbackIPLiteral);
    case EndpointSecurityClass::loopbackHTTPS: co_return literal("https", &net::isLoopbackIPLiteral);
    case EndpointSecurityClass::lanHTTP: {
        auto endpoint = literal("http", &net::isPrivateNetworkAddressLiteral);
        // Plain HTTP on the local network leaves only with the person's consent to this origin.
        if (!settings_.lanHTTPConsentStore ||
            !settings_.lanHTTPConsentStore->hasActiveConsent(origin, settings_.lanHTTPPolicyVersion,
                                                             settings_.wallClock()))
            throw Failure(Case::invalidRoute);
        co_return endpoint;
    }
    case EndpointSecurityClass::lanHTTPS: {
        if (origin.scheme != "https" || net::isLoopbackAddressLiteral(origin.host))
            throw Failure(Case::invalidRoute);
        if (net::canonicalIPLiteral(origin.host))
            co_return literal("https", &net::isPrivateNetworkAddressLiteral);
        if (!settings_.hostLookup)
            throw Failure(Case::networkUnavailable);
        std::vector<ResolvedIPAddress> addresses;
        try {
            auto looking = settings_.hostLookup->addresses(origin.host);
            addresses = co_await std::move(looking);
        } catch (...) {
            const auto error = std::current_exception();
            throw Failure(runtime::isCancellation(error) ? Case::cancelled : Case::networkUnavailable);
        }
        const auto classified = EndpointBoundaryClassification::classify(
            origin.scheme, origin.host, ExecutionLocation::localService, std::span<const ResolvedIPAddress>(addresses));
        if (!classified || classified->securityClass != EndpointSecurityClass::lanHTTPS)
            throw Failure(Case::invalidRoute);
        auto endpoint = providerEndpoint(origin, addresses);
        if (!endpoint || endpoint->addresses.empty())
            throw Failure(Case::invalidRoute);
        co_return *endpoint;
    }
    case EndpointSecurityClass::cloudHTTPS: {
        auto checking = validateCloudHost(origin);
        co_return co_await std::move(checking);
    }
    }
    throw Failure(Case::invalidRoute);
}

runtime::Awaitable<std::string>
ExternalProviderTransportClient::perform(ProviderBoundedHTTPTransport& transport, VettedEndpoint endpoint,
                                         HttpRequest request, std::int64_t maximumBytes,
                                         std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    ProviderBoundedHTTPResponse response;
    try {
        auto sending =
            transport.send(std::move(endpoint), std::move(request), maximumBytes, std::move(submissionLease));
        response = co_await std::move(sending);
    } catch (...) {
        throw transportFailure(std::current_exception());
    }
    if (response.statusCode < 200 || response.statusCode > 299)
        throw Failure::httpStatus(response.statusCode);
    co_return std::move(response.data);
}

runtime::Awaitable<ProviderCapabilitiesResponse>
ExternalProviderTransportClient::fetchCapabilities(ValidatedProviderOrigin origin, EndpointSecurityClass securityClass,
                                                   AuthorizationLease authorization)
{
    auto self = shared_from_this();
    auto validating = validateRoute(origin, securityClass);
    auto endpoint = co_await std::move(validating);
    HttpRequest request;
    request.method = "GET";
    request.target = "/v1/capabilities";
    request.headers.push_back({"Accept", "application/json"});
    auto authorizing = authorize(std::move(authorization));
    if (auto header = co_await std::move(authorizing))
        request.headers.push_back(std::move(*header));
    auto performing =
        perform(*capabilitiesTransport_, std::move(endpoint), std::move(request), maximumCapabilitiesBytes, nullptr);
    const auto body = co_await std::move(performing);
    try {
        co_return decodeProviderCapabilities(body);
    } catch (...) {
        throw Failure(Case::protocolViolation);
    }
}

runtime::Awaitable<TranslationProviderResponse>
ExternalProviderTransportClient::translate(TranslationProviderRequest request, ValidatedProviderRoute route,
                                           AuthorizationLease authorization,
                                           std::shared_ptr<DataPlaneSubmissionLease> submissionLease)
{
    auto self = shared_from_this();
    auto validating = validateRoute(route.origin, route.securityClass);
    auto endpoint = co_await std::move(validating);
    requireRoute(route, models::ModelStage::translation, request.modelID);
    auto http = translationRequest(request, route, encodedTranslationBody(request));
    auto authorizing = authorize(std::move(authorization));
    if (auto header = co_await std::move(authorizing))
        http.headers.push_back(std::move(*header));
    auto performing = perform(*translationTransport_, std::move(endpoint), std::move(http), maximumTranslationBodyBytes,
                              std::move(submissionLease));
    const auto answer = co_await std::move(performing);
    co_return checkedAnswer(answer, request);
}

runtime::Awaitable<TranslationProviderResponse> ExternalProviderTransportClient::translateSemanticProbe(
    TranslationProviderRequest request, ValidatedProviderRoute route, AuthorizationLease authorization,
    std::shared_ptr<SemanticValidationContentRecording> registration)
{
    auto self = shared_from_this();
    auto body = encodedTranslationBody(request);
    // A refused record (the validation is over, or the content too large) stops the probe there.
    if (!registration)
        throw Failure(Case::protocolViolation);
    auto recordingRequest = registration->recordRequestPayload(body);
    if (!co_await std::move(recordingRequest))
        throw Failure(Case::protocolViolation);
    requireRoute(route, models::ModelStage::translation, request.modelID);
    auto validating = validateRoute(route.origin, route.securityClass);
    auto endpoint = co_await std::move(validating);

    auto http = translationRequest(request, route, std::move(body));
    auto authorizing = authorize(std::move(authorization));
    if (auto header = co_await std::move(authorizing))
        http.headers.push_back(std::move(*header));
    auto performing =
        perform(*translationTransport_, std::move(endpoint), std::move(http), maximumTranslationBodyBytes, nullptr);
    const auto answer = co_await std::move(performing);
    auto recordingResponse = registration->recordResponsePayload(answer);
    if (!co_await std::move(recordingResponse))
        throw Failure(Case::protocolViolation);
    auto recordingBuffer = registration->recordParserBuffer(answer);
    if (!co_await std::move(recordingBuffer))
        throw Failure(Case::protocolViolation);

    auto response = checkedAnswer(answer, request);
    std::string decoded;
    for (std::size_t i = 0; i < response.translations.size(); ++i) {
        if (i > 0)
            decoded += '\n';
        decoded += response.translations[i].text;
    }
    auto recordingDecoded = registration->recordDecodedPayload(std::move(decoded));
    if (!co_await std::move(recordingDecoded))
        throw Failure(Case::protocolViolation);
    co_return response;
}

runtime::Awaitable<std::shared_ptr<ExternalASRConnection>>
ExternalProviderTransportClient::openASRConnection(ASRStreamConfiguration configuration, ValidatedProviderRoute route,
                                                   AuthorizationLease authorization,
                                                   std::shared_ptr<SemanticValidationContentRecording> registration)
{
    auto self = shared_from_this();
    auto hello = encodeHelloFrame(configuration);
    if (registration) {
        auto recording = registration->recordRequestPayload(hello);
        if (!co_await std::move(recording))
            throw Failure(Case::protocolViolation);
    }
    requireRoute(route, models::ModelStage::transcription, configuration.modelID);
    auto validating = validateRoute(route.origin, route.securityClass);
    auto endpoint = webSocketEndpoint(co_await std::move(validating));

    platform::net::WebSocketOptions options;
    options.subprotocols = {std::string(asrSubprotocol)};
    options.maximumMessageBytes = maximumASRSocketMessageBytes;
    options.handshakeTimeout = std::chrono::milliseconds(settings_.timeouts.handshakeMilliseconds);
    options.trust = settings_.trust;
    auto authorizing = authorize(std::move(authorization));
    if (auto header = co_await std::move(authorizing))
        options.headers.push_back(std::move(*header));

    std::unique_ptr<platform::net::WebSocketConnection> socket;
    try {
        auto connecting = platform::net::WebSocketConnection::connect(settings_.executor, std::move(endpoint),
                                                                      requestTarget(route), std::move(options));
        socket = co_await std::move(connecting);
    } catch (...) {
        throw transportFailure(std::current_exception());
    }

    const auto connectionID = platform::randomUuid();
    std::weak_ptr<ExternalProviderTransportClient> weakClient = self;
    auto connection = std::make_shared<ExternalASRConnectionClient>(
        settings_.executor, std::move(socket), configuration.modelID, std::move(hello),
        ExternalASRConnectionTimings{std::chrono::milliseconds(settings_.timeouts.controlMilliseconds),
                                     std::chrono::milliseconds(settings_.timeouts.finishControlMilliseconds)},
        settings_.clock,
        [weakClient, connectionID] {
            if (auto client = weakClient.lock())
                client->forget(connectionID);
        },
        std::move(registration));
    {
        std::lock_guard lock(connectionsMutex_);
        asrConnections_.emplace(connectionID, connection);
    }
    std::optional<Failure> failure;
    try {
        auto greeting = connection->handshake(std::chrono::milliseconds(settings_.timeouts.handshakeMilliseconds));
        co_await std::move(greeting);
    } catch (...) {
        failure = transportFailure(std::current_exception());
    }
    if (failure) {
        auto failing = connection->fail(Failure(Case::cancelled));
        co_await std::move(failing);
        forget(connectionID);
        throw *failure;
    }
    co_return connection;
}

}  // namespace velmora::providers::external
