#include "providers/gemini/gemini_transport.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/transport/credential_text.hpp"
#include "runtime/cancellation.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <limits>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::gemini {

namespace {

using Case = GeminiTransportFailure::Case;
using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;

constexpr std::string_view retryInfoType = "type.googleapis.com/google.rpc.RetryInfo";
constexpr std::size_t maximumErrorDetails = 16;

ProviderOperationFailure statusFallback(std::int64_t status)
{
    if (status == 401 || status == 403)
        return {Code::authentication, Retry::permanent, Certainty::knownFailure};
    if (status == 404)
        return {Code::modelUnavailable, Retry::permanent, Certainty::knownFailure};
    if (status == 429)
        return {Code::rateLimited, Retry::none, Certainty::knownFailure};
    if (status >= 500 && status <= 599)
        return {Code::serviceUnavailable, Retry::none, Certainty::knownFailure};
    return {Code::protocolViolation, Retry::permanent, Certainty::knownFailure};
}

bool isIntegerEqualTo(const boost::json::value& value, std::int64_t expected)
{
    if (value.is_int64())
        return value.get_int64() == expected;
    if (value.is_uint64())
        return expected >= 0 && value.get_uint64() == static_cast<std::uint64_t>(expected);
    return false;
}

}  // namespace

GeminiTransportFailure GeminiTransportFailure::httpStatus(std::int64_t status)
{
    GeminiTransportFailure failure(Case::httpStatus);
    failure.statusCode_ = status;
    return failure;
}

GeminiTransportFailure GeminiTransportFailure::operationFailure(ProviderOperationFailure carried)
{
    GeminiTransportFailure failure(Case::operationFailure);
    failure.carried_ = std::move(carried);
    return failure;
}

const char* GeminiTransportFailure::what() const noexcept
{
    switch (value_) {
    case Case::httpStatus: return "httpStatus";
    case Case::operationFailure: return "operationFailure";
    case Case::invalidRequest: return "invalidRequest";
    case Case::invalidOrigin: return "invalidOrigin";
    case Case::networkUnavailable: return "networkUnavailable";
    case Case::timedOut: return "timedOut";
    case Case::cancelled: return "cancelled";
    case Case::protocolViolation: return "protocolViolation";
    case Case::responseTooLarge: return "responseTooLarge";
    }
    return "unknown";
}

ProviderOperationFailure GeminiTransportFailure::asOperationFailure() const
{
    switch (value_) {
    case Case::httpStatus: {
        auto failure = statusFallback(statusCode_);
        // The transport-level status keeps 404 among the protocol violations.
        if (statusCode_ == 404)
            failure = {Code::protocolViolation, Retry::permanent, Certainty::knownFailure};
        return failure;
    }
    case Case::operationFailure:
        if (carried_)
            return *carried_;
        break;
    case Case::networkUnavailable: return {Code::connectionFailure, Retry::none, Certainty::knownFailure};
    case Case::timedOut: return {Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance};
    case Case::cancelled: return {Code::cancelled, Retry::manualOnly, Certainty::knownFailure};
    case Case::invalidRequest:
    case Case::invalidOrigin:
    case Case::protocolViolation:
    case Case::responseTooLarge: break;
    }
    return {Code::protocolViolation, Retry::permanent, Certainty::knownFailure};
}

GeminiTransportFailure geminiTransportFailure(std::exception_ptr error)
{
    if (runtime::isCancellation(error))
        return GeminiTransportFailure(Case::cancelled);
    try {
        std::rethrow_exception(error);
    } catch (const GeminiTransportFailure& failure) {
        return failure;
    } catch (const ProviderBoundedHTTPTransportFailure& failure) {
        using B = ProviderBoundedHTTPTransportFailure::Case;
        switch (failure.value()) {
        case B::httpStatus: return GeminiTransportFailure::httpStatus(failure.statusCode());
        case B::networkUnavailable: return GeminiTransportFailure(Case::networkUnavailable);
        case B::timedOut: return GeminiTransportFailure(Case::timedOut);
        case B::cancelled: return GeminiTransportFailure(Case::cancelled);
        case B::responseTooLarge: return GeminiTransportFailure(Case::responseTooLarge);
        }
    } catch (...) {
    }
    return GeminiTransportFailure(Case::networkUnavailable);
}

bool containsInvalidGeminiModelCharacter(std::string_view text)
{
    return platform::text::keptAlphanumerics(text, std::numeric_limits<std::size_t>::max(), "-._") != text;
}

std::string validateGeminiModelID(std::string_view modelID)
{
    if (modelID.empty() || modelID.size() > maximumGeminiModelIDBytes || modelID.find("..") != std::string_view::npos ||
        containsInvalidGeminiModelCharacter(modelID)) {
        throw ProviderWireContractError(ProviderWireContractError::Case::malformedPayload);
    }
    return std::string(modelID);
}

bool isGeminiGenerateContentPath(std::string_view path)
{
    if (!path.starts_with(geminiGenerateContentPrefix) || !path.ends_with(geminiGenerateContentSuffix))
        return false;
    if (path.size() < geminiGenerateContentPrefix.size() + geminiGenerateContentSuffix.size())
        return false;
    const auto model =
        path.substr(geminiGenerateContentPrefix.size(),
                    path.size() - geminiGenerateContentPrefix.size() - geminiGenerateContentSuffix.size());
    if (model.empty())
        return false;
    try {
        return validateGeminiModelID(model) == model;
    } catch (const ProviderWireContractError&) {
        return false;
    }
}

ProviderOperationFailure geminiErrorResponseFailure(std::int64_t status, std::string_view body)
{
    const auto fallback = statusFallback(status);
    try {
        const auto document = decodeProviderJSONObject(body);
        const auto* error = document.object().if_contains("error");
        if (error == nullptr || !error->is_object())
            return fallback;
        const auto& fields = error->get_object();
        const auto* code = fields.if_contains("code");
        const auto* statusText = fields.if_contains("status");
        const auto* details = fields.if_contains("details");
        if (code == nullptr || !isIntegerEqualTo(*code, status) || statusText == nullptr || !statusText->is_string() ||
            details == nullptr || !details->is_array())
            return fallback;
        const auto& entries = details->get_array();
        if (entries.empty() || entries.size() > maximumErrorDetails)
            return fallback;
        const boost::json::object* retryInfo = nullptr;
        for (const auto& entry : entries) {
            if (!entry.is_object())
                return fallback;
            const auto* type = entry.get_object().if_contains("@type");
            if (retryInfo == nullptr && type != nullptr && type->is_string() && type->get_string() == retryInfoType)
                retryInfo = &entry.get_object();
        }
        if (retryInfo == nullptr)
            return fallback;
        const auto* delay = retryInfo->if_contains("retryDelay");
        if (delay == nullptr || !delay->is_string())
            return fallback;
        Code refined{};
        ProviderRetrySignal::Kind kind{};
        if (status == 429 && statusText->get_string() == "RESOURCE_EXHAUSTED") {
            refined = Code::rateLimited;
            kind = ProviderRetrySignal::Kind::rateLimited;
        } else if (status >= 500 && status <= 599 && statusText->get_string() == "UNAVAILABLE") {
            refined = Code::temporarilyUnavailable;
            kind = ProviderRetrySignal::Kind::temporaryUnavailable;
        } else {
            return fallback;
        }
        const std::string_view delayText = delay->get_string();
        if (!delayText.ends_with('s'))
            return fallback;
        const auto signal = retrySignal(delayText.substr(0, delayText.size() - 1), kind);
        if (!signal)
            return fallback;
        return ProviderOperationFailure::providerReported(refined, signal);
    } catch (...) {
        return fallback;
    }
}

GeminiTransport::GeminiTransport(GeminiTransportSettings settings) : settings_(std::move(settings)) { }

runtime::Awaitable<std::optional<HttpHeader>> GeminiTransport::authorize(AuthorizationLease authorization) const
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
                    throw GeminiTransportFailure::operationFailure({ModelProviderFailureCode::credentialUnavailable,
                                                                    ProviderRetryDisposition::permanent,
                                                                    ProviderOutcomeCertainty::knownFailure});
                HttpHeader header{"x-goog-api-key", ""};
                header.value.append(key);
                co_return header;
            });
        co_return co_await std::move(building);
    } catch (...) {
        throw geminiTransportFailure(std::current_exception());
    }
}

runtime::Awaitable<VettedEndpoint> GeminiTransport::vetOrigin() const
{
    const auto& origin = settings_.origin;
    std::vector<ResolvedIPAddress> addresses;
    try {
        auto resolving = settings_.resolver->resolve(origin.host);
        addresses = co_await std::move(resolving);
    } catch (const CloudHostResolutionError& error) {
        throw GeminiTransportFailure(error.failure() == CloudHostResolutionFailure::lookupFailed
                                         ? Case::networkUnavailable
                                         : Case::invalidOrigin);
    } catch (...) {
        throw geminiTransportFailure(std::current_exception());
    }
    auto endpoint = providerEndpoint(origin, addresses);
    if (!endpoint || endpoint->addresses.empty())
        throw GeminiTransportFailure(Case::invalidOrigin);
    co_return *endpoint;
}

runtime::Awaitable<std::string>
GeminiTransport::perform(ProviderWireRequest request, AuthorizationLease authorization,
                         std::shared_ptr<DataPlaneSubmissionLease> submissionLease) const
{
    using Method = ProviderWireRequest::Method;
    const auto& configuration = settings_.configuration;
    const bool allowed = (request.method == Method::get && request.path == geminiModelsPath && !request.body) ||
        (request.method == Method::post && isGeminiGenerateContentPath(request.path) && request.body &&
         static_cast<std::int64_t>(request.body->size()) <= configuration.maximumRequestBytes);
    if (!allowed)
        throw GeminiTransportFailure(Case::invalidRequest);
    // Only the fixed origin plus the path: the shape check leaves no room for a query or fragment.
    if (settings_.origin.scheme != "https" || request.path.find_first_of("?#") != std::string::npos)
        throw GeminiTransportFailure(Case::invalidOrigin);

    HttpRequest http;
    http.method = request.method == Method::post ? "POST" : "GET";
    // A model of another script travels percent-encoded, as a URL carries it.
    http.target = boost::urls::encode(request.path, boost::urls::pchars + '/');
    http.headers.push_back({"Accept", "application/json"});
    if (request.body) {
        http.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
        http.body = std::move(*request.body);
    }
    auto authorizing = authorize(std::move(authorization));
    if (auto header = co_await std::move(authorizing))
        http.headers.push_back(std::move(*header));

    auto vetting = vetOrigin();
    auto endpoint = co_await std::move(vetting);

    ProviderBoundedHTTPResponse response;
    try {
        auto sending = settings_.httpTransport->send(std::move(endpoint), std::move(http),
                                                     configuration.maximumResponseBytes, std::move(submissionLease));
        response = co_await std::move(sending);
    } catch (...) {
        throw geminiTransportFailure(std::current_exception());
    }
    if (response.statusCode >= 200 && response.statusCode <= 299)
        co_return std::move(response.data);
    throw GeminiTransportFailure::operationFailure(geminiErrorResponseFailure(response.statusCode, response.data));
}

}  // namespace velmora::providers::gemini
