#include "providers/semantic/semantic_validator.hpp"

#include "core/language/language_keys.hpp"
#include "providers/operation/operation_executor.hpp"
#include "providers/semantic/probe_audio.hpp"
#include "providers/semantic/probe_failures.hpp"
#include "providers/semantic/probe_main_hop.hpp"
#include "providers/semantic/realtime_probes.hpp"
#include "providers/semantic/request_checks.hpp"
#include "providers/semantic/translation_probes.hpp"

#include <variant>

namespace velmora::providers {

namespace {

using models::ModelStage;

// The request checks, in their order; the stage configuration when every one holds.
std::optional<models::StageConfiguration> checkedConfiguration(const CloudStageSemanticValidationRequest& q,
                                                               const ProviderRegistry& registry, Date now)
{
    const auto& p = q.profile;
    const auto* c = p.stageConfiguration(q.stage);
    if (!c)
        return std::nullopt;
    if (p.executionLocation != models::ExecutionLocation::cloudService)
        return std::nullopt;
    if (p.providerID != q.route.providerID || q.route.stage != q.stage || q.route.modelID != c->modelID)
        return std::nullopt;
    const auto& source = q.direction.source.rawValue;
    const auto& target = q.direction.target.rawValue;
    if (!core::LanguageTag::isWellFormed(source) || !core::LanguageTag::isWellFormed(target))
        return std::nullopt;
    if (core::languageIdentityKey(source) == core::languageIdentityKey(target))
        return std::nullopt;
    const auto& identity = q.contentIdentity;
    const auto& consent = q.validationConsent;
    if (identity.validationIntentID != consent.validationIntentID ||
        identity.semanticProbeOperationID != consent.semanticProbeOperationID)
        return std::nullopt;
    const auto& expectedIntent = q.consentGate.expectedLogicalRequestID();
    const auto& expectedOperation = q.consentGate.expectedOperationID();
    if (!expectedIntent || *expectedIntent != identity.validationIntentID || !expectedOperation ||
        *expectedOperation != identity.semanticProbeOperationID)
        return std::nullopt;
    const SemanticValidationContentIdentity expected{consent.validationIntentID,
                                                     consent.semanticProbeOperationID,
                                                     p.revision,
                                                     p.providerID,
                                                     q.route.routeFingerprint(),
                                                     q.stage};
    if (identity.profileRevision != p.revision || identity.providerID != p.providerID || identity.stage != q.stage ||
        identity != expected)
        return std::nullopt;
    if (q.contentRegistration.identity != identity)
        return std::nullopt;
    if (!routeMatchesProbeContract(q.route, c->modelID))
        return std::nullopt;
    if (!registry.supports(p.providerID, q.stage))
        return std::nullopt;
    if (!validationConsentMatches(q, now))
        return std::nullopt;
    return *c;
}

// Every transcription probe registers the same PCM bytes, whatever its protocol then sends.
bool registerSyntheticContent(const CloudStageSemanticValidationRequest& q)
{
    const auto& registration = q.contentRegistration;
    auto& scope = *registration.scope;
    if (q.stage == ModelStage::transcription)
        return scope.addSyntheticBinaryInput(probeAudioPCM16(), registration.generation);
    const auto selection = makeProbeSampleSelection(q.direction.source, q.contentIdentity.semanticProbeOperationID);
    for (const auto& text : selection.texts) {
        if (!scope.addSyntheticInput(text, registration.generation))
            return false;
    }
    return true;
}

runtime::Awaitable<void> closeRegistration(const SemanticValidationContentRegistration& registration)
{
    auto closing = registration.close();
    co_await std::move(closing);
}

}  // namespace

CloudProviderSemanticValidator::CloudProviderSemanticValidator(Settings settings) : settings_(std::move(settings)) { }

ProviderStageCapabilityRecord
CloudProviderSemanticValidator::makeCapabilityRecord(const CloudStageSemanticValidationRequest& request,
                                                     const models::StageConfiguration& configuration) const
{
    // The stage configuration is the profile's own, which `verified` reads again.
    (void)configuration;
    return ProviderStageCapabilityRecord::verified(request.profile, request.stage, request.route, request.direction,
                                                   settings_.wallClock());
}

runtime::Awaitable<CloudStageSemanticValidationResult>
CloudProviderSemanticValidator::validate(CloudStageSemanticValidationRequest request) const
{
    const auto q = std::move(request);
    const auto refused = [&q] {
        return CloudStageSemanticValidationResult(std::unexpect,
                                                  probeFailure(q, ModelProviderFailureCategory::protocolViolation));
    };
    const auto configuration = checkedConfiguration(q, settings_.registry, settings_.wallClock());
    if (!configuration) {
        auto closingRefused = closeRegistration(q.contentRegistration);
        co_await std::move(closingRefused);
        co_return refused();
    }

    ProviderOperationEnvelope envelope;
    envelope.providerID = q.profile.providerID;
    envelope.stage = q.stage;
    envelope.operationKind = ProviderOperationKind::semanticProbe;
    envelope.operationID = q.contentIdentity.semanticProbeOperationID;
    envelope.logicalRequestID = q.contentIdentity.validationIntentID;
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    envelope.profileID = q.profile.id;
    envelope.profileRevision = q.profile.revision;
    envelope.modelID = configuration->modelID;
    envelope.routeFingerprint = q.route.capabilityFingerprint;
    envelope.rootAbsolutePath = q.route.rootAbsolutePath;
    envelope.absoluteDeadline = settings_.clock->now() + settings_.operationDeadline;
    envelope.operationGeneration = 0;
    auto generationGate = std::make_shared<ProviderOperationGenerationGate>(0);
    ProviderOperationExecutor executor(settings_.executor, settings_.clock, settings_.wallClock);

    auto registering = detail::onMainThread<bool>([q] { return registerSyntheticContent(q); });
    const bool registered = co_await std::move(registering);
    if (!registered) {
        auto closingUnregistered = closeRegistration(q.contentRegistration);
        co_await std::move(closingUnregistered);
        co_return refused();
    }

    auto consentGate = std::make_shared<const consent::ProviderConsentEgressGate>(q.consentGate);
    auto operation =
        [validator = *this, q, c = *configuration, generationGate](
            ProviderOperationEnvelope attempt) -> runtime::Awaitable<ProviderOperationAttemptResult<std::monostate>> {
        std::exception_ptr error;
        try {
            auto probing = validator.performProbe(q, c, std::move(attempt), generationGate);
            co_await std::move(probing);
        } catch (const ProviderOperationFailure& failure) {
            co_return failedAttempt<std::monostate>(failure);
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            co_return failedAttempt<std::monostate>(probeOperationFailure(error));
        co_return std::monostate{};
    };

    std::exception_ptr error;
    try {
        auto running = executor.execute(envelope, generationGate, consentGate, std::move(operation));
        co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    auto closing = closeRegistration(q.contentRegistration);
    co_await std::move(closing);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ProviderOperationFailure& failure) {
            co_return CloudStageSemanticValidationResult(std::unexpect, probeFailure(q, failure));
        } catch (...) {
        }
        co_return CloudStageSemanticValidationResult(
            std::unexpect, ModelProviderFailure::fromError(error, q.stage, q.profile.id, q.profile.providerID));
    }
    // The consent may have been revoked while the probe ran: ask again with the first attempt's envelope.
    try {
        admitProbeEgress(q, envelope);
    } catch (const ProviderOperationFailure& failure) {
        co_return CloudStageSemanticValidationResult(std::unexpect, probeFailure(q, failure));
    }
    co_return makeCapabilityRecord(q, *configuration);
}

runtime::Awaitable<void> CloudProviderSemanticValidator::performProbe(
    CloudStageSemanticValidationRequest request, models::StageConfiguration configuration,
    ProviderOperationEnvelope envelope, std::shared_ptr<ProviderOperationGenerationGate> generationGate) const
{
    const auto& provider = request.profile.providerID.rawValue;
    const auto stage = request.stage;
    if (stage == ModelStage::translation &&
        (provider == providerIDs::openAIOfficial || provider == providerIDs::geminiOfficial ||
         provider == providerIDs::openAICompatible)) {
        auto probing =
            probeProviderHTTPTranslation(settings_.adapter, std::move(request), std::move(configuration),
                                         std::move(envelope), std::move(generationGate), settings_.developerTrace);
        co_await std::move(probing);
    } else if (stage == ModelStage::translation && provider == providerIDs::externalCompatible) {
        auto probing = probeExternalTranslation(std::move(request), std::move(configuration), std::move(envelope));
        co_await std::move(probing);
    } else if (stage == ModelStage::transcription && provider == providerIDs::openAIOfficial) {
        auto probing =
            probeOpenAIRealtimeTranscription(settings_.adapter, std::move(request), std::move(configuration),
                                             std::move(envelope), std::move(generationGate), settings_.developerTrace);
        co_await std::move(probing);
    } else if (stage == ModelStage::transcription && provider == providerIDs::openAICompatible) {
        auto probing = probeCompatibleRealtimeTranscription(settings_.adapter, std::move(request),
                                                            std::move(configuration), std::move(envelope),
                                                            std::move(generationGate), settings_.developerTrace);
        co_await std::move(probing);
    } else if (stage == ModelStage::transcription && provider == providerIDs::externalCompatible) {
        auto probing = probeExternalTranscription(std::move(request), std::move(configuration), std::move(envelope));
        co_await std::move(probing);
    } else {
        throw CloudSemanticProbeFailure(CloudSemanticProbeFailure::Case::protocolViolation);
    }
}

}  // namespace velmora::providers
