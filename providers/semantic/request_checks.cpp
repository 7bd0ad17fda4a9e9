#include "providers/semantic/request_checks.hpp"

#include "consent/evidence/capability_consent_evidence.hpp"
#include "core/language/language_keys.hpp"
#include "platform/text/unicode_text.hpp"
#include "providers/failure/failure_classification.hpp"
#include "providers/suggestions/known_model_capability_catalog.hpp"

#include <set>

namespace velmora::providers {

using models::ModelStage;

namespace {

struct ProbeContract {
    ModelStage stage;
    std::string_view providerID;
    std::optional<std::string_view> rootPath;  // none: any path
    std::string_view protocolVersion;
};

constexpr ProbeContract probeContracts[] = {
    {ModelStage::transcription, "openai.official.v1", "/v1/realtime", "openai-realtime-v1"},
    {ModelStage::transcription, "openai-compatible.v1", "/v1/realtime", "openai-compatible-v1"},
    {ModelStage::transcription, "velmora.external-compatible.v1", std::nullopt, "1.0"},
    {ModelStage::translation, "openai.official.v1", "/v1/responses", "openai-responses-v1"},
    {ModelStage::translation, "google.gemini.official.v1", "", "gemini-generate-content-v1beta"},
    {ModelStage::translation, "openai-compatible.v1", "/v1/chat/completions", "openai-compatible-v1"},
    {ModelStage::translation, "velmora.external-compatible.v1", std::nullopt, "1.0"},
};

constexpr std::string_view geminiProviderID = "google.gemini.official.v1";

std::set<consent::CloudDataClass> requiredDataClasses(ModelStage stage)
{
    return {stage == ModelStage::transcription ? consent::CloudDataClass::audio
                                               : consent::CloudDataClass::finalTranscript};
}

}  // namespace

bool routeMatchesProbeContract(const ValidatedProviderRoute& route, std::string_view modelID)
{
    if (route.modelID != modelID || route.urlPath() != route.rootAbsolutePath)
        return false;
    const auto& provider = route.providerID.rawValue;
    if (provider == "apple.speech-analyzer.v1" || provider == "apple.translation-session.v1")
        return false;
    for (const auto& contract : probeContracts) {
        if (contract.stage != route.stage || contract.providerID != provider)
            continue;
        if (contract.rootPath) {
            const std::string expected = provider == geminiProviderID
                ? "/v1beta/models/" + route.modelID + ":generateContent"
                : std::string(*contract.rootPath);
            if (route.rootAbsolutePath != expected)
                return false;
        }
        return route.protocolVersion == contract.protocolVersion;
    }
    return false;
}

bool validationConsentMatches(const CloudStageSemanticValidationRequest& request, Date now)
{
    const auto& c = request.validationConsent;
    if (c.consentID == platform::nilUuid)
        return false;
    if (c.profileID != request.profile.id || c.profileRevision != request.profile.revision ||
        c.providerID != request.profile.providerID)
        return false;
    if (c.endpointOrigin != request.route.origin || c.stage != request.stage ||
        c.dataClasses != requiredDataClasses(request.stage))
        return false;
    if (platform::text::trimmedWhitespace(c.disclosureVersion).empty())
        return false;
    if (c.validationIntentID != request.contentIdentity.validationIntentID ||
        c.semanticProbeOperationID != request.contentIdentity.semanticProbeOperationID)
        return false;
    if (c.committedAt > now)
        return false;
    const auto e = consent::CapabilityConsentEvidence::fromSemanticValidationConsent(c);
    return e.phase == consent::CapabilityConsentEvidence::Phase::semanticContent && e.consentID == c.consentID &&
        e.profileID == c.profileID && e.profileRevision == c.profileRevision && e.providerID == c.providerID &&
        e.endpointOrigin == c.endpointOrigin && e.stage == c.stage && e.contentDataClasses == c.dataClasses &&
        e.disclosureVersion == c.disclosureVersion && e.validationIntentID == c.validationIntentID &&
        e.semanticProbeOperationID == c.semanticProbeOperationID;
}

std::uint64_t fnv1a64(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::array<int, 2> probeSampleOrder(std::string_view languageKey, const std::optional<platform::Uuid>& operationID)
{
    std::uint64_t h = fnv1a64(languageKey);
    // The first byte of the identifier as its text form shows it.
    if (operationID)
        h ^= operationID->data[0];
    return (h & 1U) != 0 ? std::array{1, 0} : std::array{0, 1};
}

std::vector<std::string> prefixedWithNumberTokens(const std::vector<std::string>& texts)
{
    std::vector<std::string> prefixed = texts;
    const auto& tokens = probeNumberTokens();
    for (std::size_t i = 0; i < prefixed.size() && i < tokens.size(); ++i)
        prefixed[i] = tokens[i] + " " + prefixed[i];
    return prefixed;
}

ProbeSampleSelection makeProbeSampleSelection(const core::LanguageTag& source,
                                              const std::optional<platform::Uuid>& operationID)
{
    ProbeSampleSelection selection;
    selection.languageKey = core::languageIdentityKey(source.rawValue);
    const auto& table = probeSamplesByLanguage();
    selection.sampleLanguageKey = table.contains(selection.languageKey) ? selection.languageKey : "en-Latn";
    const auto found = table.find(selection.sampleLanguageKey);
    const auto& samples = found != table.end() ? found->second : englishProbeSamples();
    std::vector<std::string> chosen;
    for (const int index : probeSampleOrder(selection.sampleLanguageKey, operationID)) {
        if (index < 0 || static_cast<std::size_t>(index) >= samples.size())
            continue;
        selection.sampleIndices.push_back(index);
        chosen.push_back(samples[static_cast<std::size_t>(index)]);
    }
    selection.texts = prefixedWithNumberTokens(chosen);
    return selection;
}

void admitProbeEgress(const CloudStageSemanticValidationRequest& request, const ProviderOperationEnvelope& envelope)
{
    if (!request.consentGate.admits(envelope, Date::now()))
        throw ProviderOperationFailure(ModelProviderFailureCode::consentRequired, ProviderRetryDisposition::permanent,
                                       ProviderOutcomeCertainty::knownFailure);
}

ModelProviderFailure probeFailure(const CloudStageSemanticValidationRequest& request,
                                  ModelProviderFailureCategory category)
{
    return ModelProviderFailure::fromTemplate(category, request.stage, request.profile.id, request.profile.providerID);
}

ModelProviderFailure probeFailure(const CloudStageSemanticValidationRequest& request,
                                  const ProviderOperationFailure& operationFailure)
{
    const auto category = failureCategory(std::make_exception_ptr(operationFailure));
    auto failure = probeFailure(request, category);
    failure.retryDisposition = operationFailure.retryDisposition;
    failure.outcomeCertainty = operationFailure.outcomeCertainty;
    if (failure.code == ModelProviderFailureCode::contentRejected)
        failure.contentRejectionProvenance = operationFailure.contentRejectionProvenance;
    return failure;
}

CapabilityProbeKind capabilityProbeKindForSemanticProbe(const ProviderID& providerID, ModelStage stage)
{
    const auto& id = providerID.rawValue;
    if (id == "velmora.external-compatible.v1")
        return CapabilityProbeKind::externalCompatibleCapabilities;
    if (stage == ModelStage::transcription) {
        if (id == "openai.official.v1")
            return CapabilityProbeKind::officialRealtimeTranscription;
        if (id == "openai-compatible.v1")
            return CapabilityProbeKind::openAICompatibleRealtime;
    } else if (id == "openai-compatible.v1") {
        return CapabilityProbeKind::openAICompatibleChatCompletions;
    }
    return CapabilityProbeKind::finalizedTextTranslation;
}

bool knownCapabilitySupportsDirection(const CloudStageSemanticValidationRequest& request)
{
    const auto* configuration = request.profile.stageConfiguration(ModelStage::translation);
    if (!configuration)
        return false;
    const auto* capability = KnownModelCapabilityCatalog::builtIn().knownCapability(
        request.profile.providerID, configuration->modelID, ModelStage::translation);
    return capability &&
        capability->supports(request.direction.source, request.direction.target, ModelStage::translation);
}

}  // namespace velmora::providers
