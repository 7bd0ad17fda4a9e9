#include "providers/failure/transport_failure.hpp"
#include "providers/gemini/gemini_transport.hpp"
#include "providers/semantic/probe_failures.hpp"
#include "providers/wire/wire_contract_error.hpp"
#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::providers {
namespace {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;

template <class E>
ProviderOperationFailure of(E error)
{
    return probeOperationFailure(std::make_exception_ptr(std::move(error)));
}

const ProviderOperationFailure violation{Code::protocolViolation, Retry::permanent, Certainty::knownFailure};

TEST(ProbeFailures, HTTPStatusesOfEveryTransport)
{
    const std::pair<int, ProviderOperationFailure> rows[] = {
        {401, {Code::authentication, Retry::permanent, Certainty::knownFailure}},
        {403, {Code::authentication, Retry::permanent, Certainty::knownFailure}},
        {402, violation},
        {404, violation},
        {429, {Code::rateLimited, Retry::none, Certainty::knownFailure}},
        {500, {Code::serviceUnavailable, Retry::none, Certainty::knownFailure}},
        {599, {Code::serviceUnavailable, Retry::none, Certainty::knownFailure}},
        {499, violation},
        {600, violation},
    };
    for (const auto& [status, expected] : rows) {
        EXPECT_EQ(of(ExternalProviderTransportFailure::httpStatus(status)), expected) << status;
        EXPECT_EQ(of(OpenAITransportFailure::httpStatus(status)), expected) << status;
        EXPECT_EQ(of(OpenAICompatibleTransportFailure::httpStatus(status)), expected) << status;
        EXPECT_EQ(of(gemini::GeminiTransportFailure::httpStatus(status)), expected) << status;
    }
}

TEST(ProbeFailures, TransportCasesByColumn)
{
    using X = ExternalProviderTransportFailure::Case;
    using O = OpenAIFamilyTransportFailure::Case;
    using G = gemini::GeminiTransportFailure::Case;
    const ProviderOperationFailure network{Code::connectionFailure, Retry::none, Certainty::knownFailure};
    const ProviderOperationFailure timedOut{Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance};
    const ProviderOperationFailure cancelled{Code::cancelled, Retry::manualOnly, Certainty::knownFailure};
    const ProviderOperationFailure unknown{Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance};
    const ProviderOperationFailure boundary{Code::boundaryChanged, Retry::permanent, Certainty::knownFailure};

    const std::pair<X, ProviderOperationFailure> external[] = {
        {X::cloudServiceNotEnabled, boundary},
        {X::invalidRoute, boundary},
        {X::networkUnavailable, network},
        {X::timedOut, timedOut},
        {X::cancelled, cancelled},
        {X::protocolViolation, violation},
        {X::responseTooLarge, violation},
        {X::backpressureExceeded, violation},
        {X::receiveBacklogExceeded, violation},
        {X::connectionClosed, unknown},
        {X::credentialUnavailable, {Code::credentialUnavailable, Retry::permanent, Certainty::knownFailure}},
    };
    for (const auto& [value, expected] : external)
        EXPECT_EQ(of(ExternalProviderTransportFailure(value)), expected) << static_cast<int>(value);

    const std::pair<O, ProviderOperationFailure> openAI[] = {
        {O::invalidRequest, violation},
        {O::invalidOrigin, violation},
        {O::credentialUnavailable, {Code::credentialUnavailable, Retry::permanent, Certainty::knownFailure}},
        {O::networkUnavailable, network},
        {O::timedOut, timedOut},
        {O::cancelled, cancelled},
        {O::protocolViolation, violation},
        {O::responseTooLarge, violation},
        {O::bufferOverflow, violation},
        {O::connectionClosed, unknown},
    };
    for (const auto& [value, expected] : openAI) {
        EXPECT_EQ(of(OpenAITransportFailure(value)), expected) << static_cast<int>(value);
        EXPECT_EQ(of(OpenAICompatibleTransportFailure(value)), expected) << static_cast<int>(value);
    }

    const std::pair<G, ProviderOperationFailure> geminiRows[] = {
        {G::invalidRequest, violation},   {G::invalidOrigin, violation}, {G::networkUnavailable, network},
        {G::timedOut, timedOut},          {G::cancelled, cancelled},     {G::protocolViolation, violation},
        {G::responseTooLarge, violation},
    };
    for (const auto& [value, expected] : geminiRows)
        EXPECT_EQ(of(gemini::GeminiTransportFailure(value)), expected) << static_cast<int>(value);
}

TEST(ProbeFailures, CarriedAndOwnFailuresPassOrCollapse)
{
    const ProviderOperationFailure carried{Code::rateLimited, Retry::retryableOnce, Certainty::knownFailure,
                                           ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, 1500},
                                           ProviderContentRejectionProvenance::appHeuristic};
    EXPECT_EQ(of(carried), carried);
    EXPECT_EQ(of(OpenAITransportFailure::operationFailure(carried)), carried);
    EXPECT_EQ(of(OpenAICompatibleTransportFailure::operationFailure(carried)), carried);
    EXPECT_EQ(of(gemini::GeminiTransportFailure::operationFailure(carried)), carried);

    using P = CloudSemanticProbeFailure::Case;
    for (const auto value : {P::contentRegistrationRejected, P::protocolViolation, P::acknowledgementMissing})
        EXPECT_EQ(of(CloudSemanticProbeFailure(value)), violation);

    using W = ProviderWireContractError::Case;
    EXPECT_EQ(of(ProviderWireContractError(W::contentRejected)),
              (ProviderOperationFailure{Code::contentRejected, Retry::permanent, Certainty::knownFailure, std::nullopt,
                                        ProviderContentRejectionProvenance::opaque}));
    EXPECT_EQ(
        of(ProviderWireContractError::translationContentRejected(ProviderContentRejectionProvenance::providerSafety)),
        (ProviderOperationFailure{Code::contentRejected, Retry::permanent, Certainty::knownFailure, std::nullopt,
                                  ProviderContentRejectionProvenance::providerSafety}));
    for (const auto value : {W::notImplemented, W::staleEnvelope, W::malformedPayload, W::invalidIdentity,
                             W::invalidCardinality, W::drainIncomplete, W::cancelled})
        EXPECT_EQ(of(ProviderWireContractError(value)), violation) << static_cast<int>(value);

    EXPECT_EQ(of(runtime::CancellationError{}),
              (ProviderOperationFailure{Code::cancelled, Retry::manualOnly, Certainty::knownFailure}));
    EXPECT_EQ(of(std::runtime_error("x")),
              (ProviderOperationFailure{Code::outcomeUnknown, Retry::manualOnly, Certainty::unknownAcceptance}));
}

TEST(ProbeFailures, RealtimeEventPayloads)
{
    namespace e = openai::realtime_event;
    using openai::OpenAIRealtimeServerEvent;
    const std::pair<OpenAIRealtimeServerEvent, const char*> rows[] = {
        {e::SessionCreated{}, "openai.realtime.session-created"},
        {e::SessionUpdated{}, "openai.realtime.session-updated"},
        {e::ItemAdded{"i"}, "openai.realtime.item-added"},
        {e::ItemDone{"i"}, "openai.realtime.item-done"},
        {e::SpeechStopped{"i"}, "openai.realtime.speech-stopped"},
        {e::Committed{"i", std::nullopt}, "openai.realtime.committed"},
        {e::Delta{"i", 0, "  hello world\n"}, "hello world"},
        {e::Completed{"i", 0, "hello world"}, "hello world"},
        {e::Delta{"i", 0, "   "}, "openai.realtime.text-empty"},
        {e::Completed{"i", 0, "\n"}, "openai.realtime.text-empty"},
        {e::Failed{"i", 0, std::nullopt, std::nullopt}, "openai.realtime.failed"},
        {e::ProviderError{}, "openai.realtime.provider-error"},
        {e::Unrecognized{}, "openai.realtime.unrecognized"},
    };
    for (const auto& [event, text] : rows)
        EXPECT_EQ(realtimeEventPayload(event), text) << openai::eventName(event);
}

}  // namespace
}  // namespace velmora::providers
