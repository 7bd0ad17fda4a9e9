#include "providers/semantic/probe_failures.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/gemini/gemini_transport.hpp"
#include "providers/wire/wire_contract_error.hpp"
#include "runtime/cancellation.hpp"

namespace velmora::providers {

namespace {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;

ProviderOperationFailure failure(Code code, Retry retry, Certainty certainty = Certainty::knownFailure)
{
    return {code, retry, certainty};
}

ProviderOperationFailure permanentViolation() { return failure(Code::protocolViolation, Retry::permanent); }

// No retry signal whatever the answer said about retrying.
ProviderOperationFailure statusFailure(std::int64_t status)
{
    if (status == 401 || status == 403)
        return failure(Code::authentication, Retry::permanent);
    if (status == 429)
        return failure(Code::rateLimited, Retry::none);
    if (status >= 500 && status <= 599)
        return failure(Code::serviceUnavailable, Retry::none);
    return permanentViolation();
}

ProviderOperationFailure wireFailure(const ProviderWireContractError& error)
{
    using Case = ProviderWireContractError::Case;
    switch (error.kind()) {
    case Case::translationContentRejected:
        return {Code::contentRejected, Retry::permanent, Certainty::knownFailure, std::nullopt, error.provenance()};
    case Case::contentRejected:
        return {Code::contentRejected, Retry::permanent, Certainty::knownFailure, std::nullopt,
                ProviderContentRejectionProvenance::opaque};
    default: return permanentViolation();
    }
}

ProviderOperationFailure externalFailure(const ExternalProviderTransportFailure& error)
{
    using Case = ExternalProviderTransportFailure::Case;
    switch (error.value()) {
    case Case::httpStatus: return statusFailure(error.statusCode());
    case Case::cloudServiceNotEnabled:
    case Case::invalidRoute: return failure(Code::boundaryChanged, Retry::permanent);
    case Case::networkUnavailable: return failure(Code::connectionFailure, Retry::none);
    case Case::timedOut: return failure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance);
    case Case::cancelled: return failure(Code::cancelled, Retry::manualOnly);
    case Case::connectionClosed: return failure(Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance);
    case Case::credentialUnavailable: return failure(Code::credentialUnavailable, Retry::permanent);
    case Case::protocolViolation:
    case Case::responseTooLarge:
    case Case::backpressureExceeded:
    case Case::receiveBacklogExceeded: break;
    }
    return permanentViolation();
}

ProviderOperationFailure openAIFamilyFailure(const OpenAIFamilyTransportFailure& error)
{
    using Case = OpenAIFamilyTransportFailure::Case;
    switch (error.value()) {
    case Case::httpStatus: return statusFailure(error.statusCode());
    case Case::operationFailure:
        if (error.carriedFailure())
            return *error.carriedFailure();
        break;
    case Case::credentialUnavailable: return failure(Code::credentialUnavailable, Retry::permanent);
    case Case::networkUnavailable: return failure(Code::connectionFailure, Retry::none);
    case Case::timedOut: return failure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance);
    case Case::cancelled: return failure(Code::cancelled, Retry::manualOnly);
    case Case::connectionClosed: return failure(Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance);
    case Case::invalidRequest:
    case Case::invalidOrigin:
    case Case::protocolViolation:
    case Case::responseTooLarge:
    case Case::bufferOverflow: break;
    }
    return permanentViolation();
}

ProviderOperationFailure geminiFailure(const gemini::GeminiTransportFailure& error)
{
    using Case = gemini::GeminiTransportFailure::Case;
    switch (error.value()) {
    case Case::httpStatus: return statusFailure(error.statusCode());
    case Case::operationFailure:
        if (error.carriedFailure())
            return *error.carriedFailure();
        break;
    case Case::networkUnavailable: return failure(Code::connectionFailure, Retry::none);
    case Case::timedOut: return failure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance);
    case Case::cancelled: return failure(Code::cancelled, Retry::manualOnly);
    case Case::invalidRequest:
    case Case::invalidOrigin:
    case Case::protocolViolation:
    case Case::responseTooLarge: break;
    }
    return permanentViolation();
}

std::string trimmedOrEmptyCode(std::string_view text)
{
    const auto trimmed = platform::text::trimmedWhitespace(text);
    return trimmed.empty() ? std::string("openai.realtime.text-empty") : std::string(trimmed);
}

}  // namespace

const char* CloudSemanticProbeFailure::what() const noexcept
{
    switch (value_) {
    case Case::contentRegistrationRejected: return "contentRegistrationRejected";
    case Case::protocolViolation: return "protocolViolation";
    case Case::acknowledgementMissing: return "acknowledgementMissing";
    }
    return "protocolViolation";
}

ProviderOperationFailure probeOperationFailure(std::exception_ptr error)
{
    // The order of the tests is the classification's: the first type that matches decides.
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationFailure& failure) {
        return failure;
    } catch (const CloudSemanticProbeFailure&) {
        return permanentViolation();
    } catch (const ProviderWireContractError& wire) {
        return wireFailure(wire);
    } catch (...) {
    }
    if (runtime::isCancellation(error))
        return failure(Code::cancelled, Retry::manualOnly);
    try {
        std::rethrow_exception(error);
    } catch (const ExternalProviderTransportFailure& external) {
        return externalFailure(external);
    } catch (const OpenAIFamilyTransportFailure& openAI) {
        return openAIFamilyFailure(openAI);
    } catch (const gemini::GeminiTransportFailure& gemini) {
        return geminiFailure(gemini);
    } catch (...) {
    }
    return failure(Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance);
}

std::string realtimeEventPayload(const openai::OpenAIRealtimeServerEvent& event)
{
    namespace e = openai::realtime_event;
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, e::SessionCreated>)
                return "openai.realtime.session-created";
            else if constexpr (std::is_same_v<T, e::SessionUpdated>)
                return "openai.realtime.session-updated";
            else if constexpr (std::is_same_v<T, e::ItemAdded>)
                return "openai.realtime.item-added";
            else if constexpr (std::is_same_v<T, e::ItemDone>)
                return "openai.realtime.item-done";
            else if constexpr (std::is_same_v<T, e::SpeechStopped>)
                return "openai.realtime.speech-stopped";
            else if constexpr (std::is_same_v<T, e::Committed>)
                return "openai.realtime.committed";
            else if constexpr (std::is_same_v<T, e::Delta>)
                return trimmedOrEmptyCode(value.text);
            else if constexpr (std::is_same_v<T, e::Completed>)
                return trimmedOrEmptyCode(value.transcript);
            else if constexpr (std::is_same_v<T, e::Failed>)
                return "openai.realtime.failed";
            else if constexpr (std::is_same_v<T, e::ProviderError>)
                return "openai.realtime.provider-error";
            else
                return "openai.realtime.unrecognized";
        },
        event);
}

}  // namespace velmora::providers
