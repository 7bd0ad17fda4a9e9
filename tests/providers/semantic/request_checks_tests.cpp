#include "providers/semantic/request_checks.hpp"

#include "runtime/main_thread.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ModelStage;

ValidatedProviderRoute route(const char* provider, ModelStage stage, const char* path, const char* version,
                             const char* model = "m1")
{
    ValidatedProviderRoute made;
    made.origin = {"https", "api.example.com", 443};
    made.rootAbsolutePath = path;
    made.stage = stage;
    made.modelID = model;
    made.protocolVersion = version;
    made.providerID = ProviderID{provider};
    return made;
}

TEST(SemanticRequestChecks, RoutesMatchOnlyTheirProbeContract)
{
    struct Case {
        ValidatedProviderRoute route;
        const char* expectedModel;
        bool matches;
    };
    using enum ModelStage;
    const Case cases[] = {
        {route("openai.official.v1", transcription, "/v1/realtime", "openai-realtime-v1"), "m1", true},
        {route("openai.official.v1", transcription, "/v1/realtime", "openai-realtime-v1"), "m2", false},
        {route("openai.official.v1", translation, "/v1/responses", "openai-responses-v1"), "m1", true},
        {route("openai.official.v1", translation, "/v1/chat/completions", "openai-responses-v1"), "m1", false},
        {route("openai-compatible.v1", transcription, "/v1/realtime", "openai-compatible-v1"), "m1", true},
        {route("openai-compatible.v1", translation, "/v1/chat/completions", "openai-compatible-v1"), "m1", true},
        {route("openai-compatible.v1", translation, "/v1/chat/completions", "openai-realtime-v1"), "m1", false},
        {route("google.gemini.official.v1", translation, "/v1beta/models/m1:generateContent",
               "gemini-generate-content-v1beta"),
         "m1", true},
        {route("google.gemini.official.v1", translation, "/v1beta/models/m2:generateContent",
               "gemini-generate-content-v1beta"),
         "m1", false},
        {route("google.gemini.official.v1", transcription, "/v1beta/models/m1:generateContent",
               "gemini-generate-content-v1beta"),
         "m1", false},
        {route("velmora.external-compatible.v1", translation, "/any/where", "1.0"), "m1", true},
        {route("velmora.external-compatible.v1", transcription, "/", "1.0"), "m1", true},
        {route("velmora.external-compatible.v1", translation, "/any/where/", "1.0"), "m1", false},
        {route("velmora.external-compatible.v1", translation, "/any", "1.1"), "m1", false},
        {route("ollama.native.v1", translation, "/api/chat", "ollama-chat-v1"), "m1", false},
        {route("apple.translation-session.v1", translation, "/", "1.0"), "m1", false},
        {route("apple.speech-analyzer.v1", transcription, "/", "1.0"), "m1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(routeMatchesProbeContract(c.route, c.expectedModel), c.matches)
            << c.route.providerID.rawValue << " " << c.route.rootAbsolutePath << " " << c.route.protocolVersion;
}

struct RequestFixture : ::testing::Test {
    runtime::TestMainThread main;
    Date now = Date::now();

    CloudStageSemanticValidationRequest request(ModelStage stage = ModelStage::translation)
    {
        models::ModelProfile profile;
        profile.id = models::ModelProfileID{platform::lowercaseUuidString(platform::randomUuid())};
        profile.revision = 4;
        profile.providerID = ProviderID{"openai.official.v1"};
        auto probeRoute = route("openai.official.v1", stage, "/v1/responses", "openai-responses-v1");
        const SemanticValidationContentIdentity identity{platform::randomUuid(), platform::randomUuid(),        4,
                                                         profile.providerID,     probeRoute.routeFingerprint(), stage};
        auto scope = std::make_shared<SemanticValidationContentScope>();
        const auto generation = scope->activate(identity);
        consent::CloudValidationConsentIdentity consent;
        consent.consentID = platform::randomUuid();
        consent.profileID = profile.id;
        consent.profileRevision = 4;
        consent.providerID = profile.providerID;
        consent.endpointOrigin = probeRoute.origin;
        consent.stage = stage;
        consent.dataClasses = {stage == ModelStage::translation ? consent::CloudDataClass::finalTranscript
                                                                : consent::CloudDataClass::audio};
        consent.disclosureVersion = "v1";
        consent.validationIntentID = identity.validationIntentID;
        consent.semanticProbeOperationID = identity.semanticProbeOperationID;
        consent.committedAt = now;
        return {profile,
                stage,
                probeRoute,
                nullptr,
                consent,
                identity,
                SemanticValidationContentRegistration(identity, generation, scope),
                consent::ProviderConsentEgressGate({}),
                core::LanguageDirection::defaultDirection()};
    }
};

TEST_F(RequestFixture, TheValidationConsentMustBeThisValidationsOwn)
{
    struct Case {
        const char* name;
        std::function<void(CloudStageSemanticValidationRequest&)> change;
        bool matches;
    };
    const Case cases[] = {
        {"as committed", [](auto&) {}, true},
        {"committed exactly now", [this](auto& r) { r.validationConsent.committedAt = now; }, true},
        {"committed a second after now", [this](auto& r) { r.validationConsent.committedAt = now.adding(1); }, false},
        {"the nil identifier", [](auto& r) { r.validationConsent.consentID = platform::nilUuid; }, false},
        {"an extra partial transcript",
         [](auto& r) { r.validationConsent.dataClasses.insert(consent::CloudDataClass::partialTranscript); }, false},
        {"another revision", [](auto& r) { r.validationConsent.profileRevision = 5; }, false},
        {"another origin", [](auto& r) { r.validationConsent.endpointOrigin.port = 8443; }, false},
        {"another stage", [](auto& r) { r.validationConsent.stage = ModelStage::transcription; }, false},
        {"a blank disclosure version", [](auto& r) { r.validationConsent.disclosureVersion = " \n"; }, false},
        {"another probe operation",
         [](auto& r) { r.validationConsent.semanticProbeOperationID = platform::randomUuid(); }, false},
    };
    for (const auto& c : cases) {
        auto r = request();
        c.change(r);
        EXPECT_EQ(validationConsentMatches(r, now), c.matches) << c.name;
    }
}

TEST_F(RequestFixture, ProbeFailuresAndEgress)
{
    const auto r = request();
    const auto violation = probeFailure(r, ModelProviderFailureCategory::protocolViolation);
    EXPECT_EQ(violation.code, ModelProviderFailureCode::protocolViolation);
    EXPECT_EQ(violation.userMessage, "翻譯服務回應不符合相容協定，請檢查模型設定。");
    EXPECT_EQ(violation.profileID, r.profile.id);
    EXPECT_EQ(violation.safeDiagnostics.providerID, r.profile.providerID);

    const ProviderOperationFailure rejected(ModelProviderFailureCode::consentRequired,
                                            ProviderRetryDisposition::permanent,
                                            ProviderOutcomeCertainty::unknownAcceptance);
    const auto failure = probeFailure(r, rejected);
    EXPECT_EQ(failure.code, ModelProviderFailureCode::consentRequired);
    EXPECT_EQ(failure.outcomeCertainty, ProviderOutcomeCertainty::unknownAcceptance);
    EXPECT_FALSE(failure.contentRejectionProvenance);

    // A gate that proves nothing refuses every probe request.
    try {
        admitProbeEgress(r, ProviderOperationEnvelope{});
        ADD_FAILURE() << "admitted";
    } catch (const ProviderOperationFailure& refused) {
        EXPECT_EQ(refused.code, ModelProviderFailureCode::consentRequired);
        EXPECT_EQ(refused.retryDisposition, ProviderRetryDisposition::permanent);
        EXPECT_EQ(refused.outcomeCertainty, ProviderOutcomeCertainty::knownFailure);
        EXPECT_FALSE(refused.retrySignal);
    }
}

TEST_F(RequestFixture, KnownCapabilityFollowsTheTranslationStagesModel)
{
    auto r = request();
    EXPECT_FALSE(knownCapabilitySupportsDirection(r));  // no translation stage configured
    models::StageConfiguration translation;
    translation.stage = ModelStage::translation;
    translation.modelID = "  GPT-Whatever \n";
    r.profile.stageConfigurations[ModelStage::translation] = translation;
    EXPECT_TRUE(knownCapabilitySupportsDirection(r));  // the provider's default covers every pair
    r.profile.providerID = ProviderID{"openai-compatible.v1"};
    EXPECT_FALSE(knownCapabilitySupportsDirection(r));
}

TEST(SemanticProbeInputs, SelectionOrderAndTokens)
{
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);

    auto even = platform::randomUuid();
    even.data[0] = 0x40;
    auto odd = even;
    odd.data[0] = 0x41;
    for (const char* key : {"en-Latn", "zh-Hant", "de-Latn"}) {
        const auto first = probeSampleOrder(key, even);
        EXPECT_EQ(probeSampleOrder(key, even), first);
        EXPECT_EQ(probeSampleOrder(key, odd), (std::array{first[1], first[0]})) << key;
    }
    // Without an operation the key's hash alone decides.
    EXPECT_EQ(probeSampleOrder("en-Latn", std::nullopt),
              (fnv1a64("en-Latn") & 1U) ? (std::array{1, 0}) : (std::array{0, 1}));

    const auto english = makeProbeSampleSelection(core::LanguageTag{"en-US"}, even);
    EXPECT_EQ(english.languageKey, "en-Latn");
    const auto order = probeSampleOrder("en-Latn", even);
    EXPECT_EQ(english.sampleIndices, (std::vector<int>{order[0], order[1]}));
    EXPECT_EQ(english.texts[0], "17017 " + englishProbeSamples()[static_cast<std::size_t>(order[0])]);
    EXPECT_EQ(english.texts[1], "42042 " + englishProbeSamples()[static_cast<std::size_t>(order[1])]);

    for (const char* source : {"nb", "hr", "ro"}) {
        const auto fallback = makeProbeSampleSelection(core::LanguageTag{source}, odd);
        EXPECT_EQ(fallback.sampleLanguageKey, "en-Latn") << source;
        EXPECT_NE(fallback.languageKey, "en-Latn") << source;
        EXPECT_EQ(fallback.texts.size(), 2u);
    }
    EXPECT_EQ(prefixedWithNumberTokens({"a", "b", "c"}), (std::vector<std::string>{"17017 a", "42042 b", "c"}));
}

TEST(SemanticProbeInputs, ProbeKindPerProviderAndStage)
{
    using enum ModelStage;
    using K = CapabilityProbeKind;
    const std::tuple<const char*, ModelStage, K> cases[] = {
        {"openai.official.v1", transcription, K::officialRealtimeTranscription},
        {"openai-compatible.v1", transcription, K::openAICompatibleRealtime},
        {"openai.official.v1", translation, K::finalizedTextTranslation},
        {"google.gemini.official.v1", translation, K::finalizedTextTranslation},
        {"openai-compatible.v1", translation, K::openAICompatibleChatCompletions},
        {"velmora.external-compatible.v1", transcription, K::externalCompatibleCapabilities},
        {"velmora.external-compatible.v1", translation, K::externalCompatibleCapabilities},
        {"ollama.native.v1", translation, K::finalizedTextTranslation},
    };
    for (const auto& [provider, stage, kind] : cases)
        EXPECT_EQ(capabilityProbeKindForSemanticProbe(ProviderID{provider}, stage), kind) << provider;
}

}  // namespace
}  // namespace velmora::providers
