// The transports' one implementation; included only by the two files that instantiate it.
#pragma once

#include "providers/openai/transport/openai_transport.hpp"
#include "providers/openai/wire/realtime_messages.hpp"
#include "providers/openai/wire/rest_formats.hpp"
#include "providers/transport/credential_text.hpp"
#include "runtime/cancellation.hpp"

namespace velmora::providers::openai {

namespace detail {

using Case = OpenAIFamilyTransportFailure::Case;

template <class Failure>
Failure fromBoundedTransport(const ProviderBoundedHTTPTransportFailure& failure)
{
    using B = ProviderBoundedHTTPTransportFailure::Case;
    switch (failure.value()) {
    case B::httpStatus: return Failure::httpStatus(failure.statusCode());
    case B::networkUnavailable: return Failure(Case::networkUnavailable);
    case B::timedOut: return Failure(Case::timedOut);
    case B::cancelled: return Failure(Case::cancelled);
    case B::responseTooLarge: return Failure(Case::responseTooLarge);
    }
    return Failure(Case::networkUnavailable);
}

}  // namespace detail

template <class Failure>
Failure transportFailure(std::exception_ptr error)
{
    using detail::Case;
    if (runtime::isCancellation(error)) {
        return Failure(Case::cancelled);
    }
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return failure;
    } catch (const ProviderBoundedHTTPTransportFailure& failure) {
        return detail::fromBoundedTransport<Failure>(failure);
    } catch (...) {
    }
    return Failure(Case::networkUnavailable);
}

template <class Policy>
OpenAIFamilyTransport<Policy>::OpenAIFamilyTransport(OpenAITransportSettings settings) : settings_(std::move(settings))
{
}

template <class Policy>
runtime::Awaitable<std::optional<HttpHeader>>
OpenAIFamilyTransport<Policy>::authorize(AuthorizationLease authorization) const
{
    using detail::Case;
    if (!authorization) {
        co_return std::nullopt;
    }
    try {
        auto building = authorization->withSecret(
            [](const platform::keychain::SecretBytes& secret) -> runtime::Awaitable<std::optional<HttpHeader>> {
                const auto key = secret.text();
                // A key that would split the header never reaches the layer below, which would
                // report it as a network failure.
                if (!isUsableCredentialText(key)) {
                    throw Failure(Case::credentialUnavailable);
                }
                HttpHeader header{"Authorization", "Bearer "};
                header.value.append(key);
                co_return header;
            });
        co_return co_await std::move(building);
    } catch (const Failure&) {
        throw;
    } catch (const consent::CredentialStoreError&) {
        throw Failure(Case::credentialUnavailable);
    } catch (...) {
        throw transportFailure<Failure>(std::current_exception());
    }
}

template <class Policy>
runtime::Awaitable<VettedEndpoint> OpenAIFamilyTransport<Policy>::vetOfficialOrigin() const
{
    using detail::Case;
    const auto& origin = settings_.origin;
    std::vector<ResolvedIPAddress> addresses;
    if (auto literal =
            VettedEndpoint::forLiteralHost(origin.scheme, origin.host, static_cast<std::uint16_t>(origin.port))) {
        co_return *literal;
    }
    try {
        auto resolving = settings_.resolver->resolve(origin.host);
        addresses = co_await std::move(resolving);
    } catch (const CloudHostResolutionError& error) {
        throw Failure(error.failure() == CloudHostResolutionFailure::lookupFailed ? Case::networkUnavailable
                                                                                  : Case::invalidOrigin);
    } catch (...) {
        throw transportFailure<Failure>(std::current_exception());
    }
    auto endpoint = providerEndpoint(origin, addresses);
    if (!endpoint || endpoint->addresses.empty()) {
        throw Failure(Case::invalidOrigin);
    }
    co_return *endpoint;
}

template <class Policy>
runtime::Awaitable<VettedEndpoint> OpenAIFamilyTransport<Policy>::checkEgress() const
{
    using detail::Case;
    using models::ExecutionLocation;
    const auto& origin = settings_.origin;
    std::optional<ExecutionLocation> location = settings_.expectedExecutionLocation;
    if (!location && settings_.expectedSecurityClass) {
        switch (*settings_.expectedSecurityClass) {
        case EndpointSecurityClass::loopbackHTTP:
        case EndpointSecurityClass::loopbackHTTPS:
        case EndpointSecurityClass::lanHTTP:
        case EndpointSecurityClass::lanHTTPS: location = ExecutionLocation::localService; break;
        case EndpointSecurityClass::cloudHTTPS: location = ExecutionLocation::cloudService; break;
        case EndpointSecurityClass::appleOnDevice: break;
        }
    }
    if (!location || *location == ExecutionLocation::appleOnDevice) {
        throw Failure(Case::invalidOrigin);
    }

    const bool literal = platform::net::canonicalIPLiteral(origin.host).has_value();
    std::optional<std::vector<ResolvedIPAddress>> addresses;
    // Plain-HTTP literals need no lookup. Any name is looked up, also for plain HTTP, because the
    // addresses the classification saw are the only ones the request may dial.
    if (*location == ExecutionLocation::cloudService || !literal) {
        try {
            auto looking = settings_.hostLookup->addresses(origin.host);
            addresses = co_await std::move(looking);
        } catch (...) {
            auto error = std::current_exception();
            throw Failure(runtime::isCancellation(error) ? Case::cancelled : Case::networkUnavailable);
        }
        if (addresses->empty()) {
            throw Failure(Case::invalidOrigin);
        }
    }
    const bool classifyWithAddresses =
        addresses && (origin.scheme == "https" || *location == ExecutionLocation::cloudService);
    OptionalResolvedAddresses seen = std::nullopt;
    if (classifyWithAddresses) {
        seen = std::span<const ResolvedIPAddress>(*addresses);
    }
    auto classification = EndpointBoundaryClassification::classify(origin.scheme, origin.host, *location, seen);
    if (!classification) {
        throw Failure(Case::invalidOrigin);
    }
    if (settings_.expectedSecurityClass) {
        if (classification->securityClass != *settings_.expectedSecurityClass) {
            throw Failure(Case::invalidOrigin);
        }
    } else if (*location == ExecutionLocation::localService) {
        if (classification->boundary != ProcessingBoundary::sameDeviceService &&
            classification->boundary != ProcessingBoundary::localAreaNetwork) {
            throw Failure(Case::invalidOrigin);
        }
    } else if (classification->boundary != ProcessingBoundary::publicCloud ||
               classification->securityClass != EndpointSecurityClass::cloudHTTPS) {
        throw Failure(Case::invalidOrigin);
    }
    if (classification->securityClass == EndpointSecurityClass::lanHTTP &&
        (!settings_.lanHTTPConsentStore ||
         !settings_.lanHTTPConsentStore->hasActiveConsent(origin, settings_.lanHTTPPolicyVersion,
                                                          settings_.wallClock()))) {
        throw Failure(Case::invalidOrigin);
    }
    std::span<const ResolvedIPAddress> dial;
    if (addresses) {
        dial = *addresses;
    }
    auto endpoint = providerEndpoint(origin, dial);
    if (!endpoint || endpoint->addresses.empty()) {
        throw Failure(Case::invalidOrigin);
    }
    co_return *endpoint;
}

template <class Policy>
runtime::Awaitable<VettedEndpoint> OpenAIFamilyTransport<Policy>::vettedEndpoint() const
{
    if constexpr (Policy::compatible) {
        return checkEgress();
    } else {
        return vetOfficialOrigin();
    }
}

template <class Policy>
runtime::Awaitable<std::string>
OpenAIFamilyTransport<Policy>::perform(ProviderWireRequest request, AuthorizationLease authorization,
                                       std::shared_ptr<DataPlaneSubmissionLease> submissionLease) const
{
    using detail::Case;
    using Method = ProviderWireRequest::Method;
    const std::string_view translationPath = Policy::compatible ? chatCompletionsPath : responsesPath;
    const auto bodyLimit = Policy::compatible ? settings_.configuration.maximumRESTRequestBytes : std::int64_t{1048576};
    const bool allowed = (request.method == Method::get && request.path == modelsPath && !request.body) ||
        (request.method == Method::post && request.path == translationPath && request.body &&
         static_cast<std::int64_t>(request.body->size()) <= bodyLimit);
    if (!allowed) {
        throw Failure(Case::invalidRequest);
    }
    auto vetting = vettedEndpoint();
    auto endpoint = co_await std::move(vetting);

    HttpRequest http;
    http.method = std::string(toString(request.method));
    http.target = request.path;
    http.headers.push_back({"Accept", "application/json"});
    if (request.body) {
        http.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
        http.body = std::move(*request.body);
    }
    auto authorizing = authorize(std::move(authorization));
    if (auto header = co_await std::move(authorizing)) {
        http.headers.push_back(std::move(*header));
    }

    ProviderBoundedHTTPResponse response;
    try {
        auto sending =
            settings_.httpTransport->send(std::move(endpoint), std::move(http),
                                          settings_.configuration.maximumRESTResponseBytes, std::move(submissionLease));
        response = co_await std::move(sending);
    } catch (...) {
        throw transportFailure<Failure>(std::current_exception());
    }
    if (response.statusCode >= 200 && response.statusCode <= 299) {
        co_return std::move(response.data);
    }
    std::optional<std::string_view> retryAfter;
    if (response.retryAfter) {
        retryAfter = *response.retryAfter;
    }
    if constexpr (Policy::compatible) {
        throw Failure::operationFailure(parseCompatibleErrorBody(response.statusCode, response.data, retryAfter));
    } else {
        throw Failure::operationFailure(parseProviderErrorBody(response.statusCode, response.data, retryAfter));
    }
}

template <class Policy>
runtime::Awaitable<std::shared_ptr<typename OpenAIFamilyTransport<Policy>::Connection>>
OpenAIFamilyTransport<Policy>::openRealtimeConnection(AuthorizationLease authorization, std::string modelID,
                                                      std::string language, platform::Uuid eventID) const
{
    using detail::Case;
    std::optional<ProviderWireRequest> sessionUpdate;
    if constexpr (Policy::compatible) {
        try {
            sessionUpdate = makeRealtimeSessionUpdateRequest(eventID, modelID, language);
        } catch (...) {
            throw Failure(Case::protocolViolation);
        }
    } else {
        sessionUpdate = makeRealtimeSessionUpdateRequest(eventID, modelID, language);
    }
    auto vetting = vettedEndpoint();
    auto endpoint = co_await std::move(vetting);
    endpoint.scheme = endpoint.scheme == "https" ? "wss" : "ws";

    platform::net::WebSocketOptions options;
    options.maximumMessageBytes = static_cast<std::size_t>(settings_.configuration.maximumRealtimeMessageBytes) + 1;
    options.handshakeTimeout = runtime::durationFromSeconds(std::max(settings_.configuration.requestTimeout, 1.0));
    options.trust = settings_.trust;
    if constexpr (Policy::compatible) {
        options.subprotocols.push_back("realtime");
    }
    auto authorizing = authorize(std::move(authorization));
    if (auto header = co_await std::move(authorizing)) {
        options.headers.push_back(std::move(*header));
    }
    std::string target(realtimePath);
    if constexpr (!Policy::compatible) {
        target += "?intent=transcription";
    }

    std::unique_ptr<platform::net::WebSocketConnection> socket;
    try {
        auto connecting = platform::net::WebSocketConnection::connect(settings_.executor, std::move(endpoint),
                                                                      std::move(target), std::move(options));
        socket = co_await std::move(connecting);
    } catch (const platform::net::WebSocketError& error) {
        if (error.failure() == platform::net::WebSocketFailure::handshakeRejected) {
            throw Failure::httpStatus(error.httpStatus());
        }
        throw Failure(error.failure() == platform::net::WebSocketFailure::cancelled ? Case::cancelled
                                                                                    : Case::networkUnavailable);
    } catch (...) {
        throw transportFailure<Failure>(std::current_exception());
    }

    auto connection = std::make_shared<Connection>(settings_.executor, std::move(socket),
                                                   settings_.configuration.maximumRealtimeMessageBytes,
                                                   settings_.configuration.maximumRealtimeBufferedMessages);
    std::exception_ptr failure;
    try {
        auto starting = connection->start();
        co_await std::move(starting);
        auto sending = connection->send(std::move(*sessionUpdate));
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto closing = connection->close();
        co_await std::move(closing);
        throw transportFailure<Failure>(failure);
    }
    co_return connection;
}

}  // namespace velmora::providers::openai
