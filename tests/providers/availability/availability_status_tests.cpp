#include "models/profile_fixtures.hpp"
#include "platform/net/resolver.hpp"
#include "providers/availability/availability_checker.hpp"
#include "providers/availability/capability_fetch.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/failure/operation_failure.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/wire/wire_contract_error.hpp"
#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using models::ModelProfile;
using models::ModelStage;
using Category = ModelProviderFailureCategory;
using Code = ModelProviderFailureCode;

ValidatedProviderRoute route(Date validatedAt)
{
    ValidatedProviderRoute route;
    route.origin = models::fixtures::origin("http://127.0.0.1:8080");
    route.rootAbsolutePath = "/v1/translate";
    route.stage = ModelStage::translation;
    route.modelID = "mt-model";
    route.protocolVersion = "1.0";
    route.capabilityFingerprint = "fp";
    route.providerID = ProviderID{"velmora.external-compatible.v1"};
    route.validatedAt = validatedAt;
    return route;
}

TEST(AvailabilityValues, StatusCodesEqualityAndCompletionHashing)
{
    const auto failure = availabilityFailure(Category::protocolViolation, ModelStage::translation, {"p"},
                                             ProviderID{"openai-compatible.v1"});
    EXPECT_EQ(ProviderAvailabilityStatus::unavailable(failure).failureCode(), Code::protocolViolation);
    EXPECT_EQ(ProviderAvailabilityStatus::timedOut().failureCode(), std::nullopt);
    EXPECT_EQ(ProviderAvailabilityStatus::available(route(Date{1})).failureCode(), std::nullopt);
    EXPECT_NE(ProviderAvailabilityStatus::available(route(Date{1})),
              ProviderAvailabilityStatus::available(route(Date{2})))
        << "routes are compared with their validation time";

    AvailabilityCheckCompletion a{{"p"},
                                  1,
                                  ModelStage::translation,
                                  3,
                                  ProviderAvailabilityStatus::available(route(Date{1})),
                                  core::LanguageDirection{{"en"}, {"ja"}},
                                  std::nullopt};
    auto b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<AvailabilityCheckCompletion>{}(a), std::hash<AvailabilityCheckCompletion>{}(b));
    b.validatedDirection.reset();
    EXPECT_NE(a, b);
    std::unordered_set<std::size_t> hashes;
    for (const auto& status : {ProviderAvailabilityStatus::timedOut(), ProviderAvailabilityStatus::unavailable(failure),
                               ProviderAvailabilityStatus::available(route(Date{1}))})
        hashes.insert(std::hash<ProviderAvailabilityStatus>{}(status));
    EXPECT_EQ(hashes.size(), 3u);
}

// The checker's own failures: the stage word followed by the category's text.
TEST(AvailabilityValues, CheckerFailuresSpeakTheSharedVocabulary)
{
    struct Row {
        Category category;
        Code code;
        const char* message;
        ModelProviderRecoveryAction action;
        bool retryable;
    };
    using Action = ModelProviderRecoveryAction;
    const Row rows[] = {
        {Category::credentialMissing, Code::credentialUnavailable, "語音識別缺少憑證，請設定憑證後再試。",
         Action::replaceCredential, false},
        {Category::consentMissing, Code::consentRequired, "語音識別尚未取得雲端處理同意，請確認設定後再試。",
         Action::editProfile, false},
        {Category::endpoint, Code::boundaryChanged, "語音識別的服務位址不符合安全限制，請修改設定。",
         Action::editProfile, false},
        {Category::unavailable, Code::serviceUnavailable, "語音識別服務目前不可用，請重試或改選其他模型。",
         Action::retryAvailability, true},
        {Category::protocolViolation, Code::protocolViolation, "語音識別服務回應不符合相容協定，請檢查模型設定。",
         Action::editProfile, false},
        {Category::cancelled, Code::cancelled, "語音識別工作已取消。", Action::retrySession, true},
    };
    for (const auto& row : rows) {
        const auto failure = availabilityFailure(row.category, ModelStage::transcription, {"p"}, ProviderID{"x"});
        EXPECT_EQ(failure.code, row.code);
        EXPECT_EQ(failure.userMessage, row.message);
        EXPECT_EQ(failure.recoveryAction, row.action);
        EXPECT_EQ(failure.isRetryable, row.retryable);
        EXPECT_EQ(failure.safeDiagnostics.providerID, ProviderID{"x"});
    }
}

TEST(CapabilityFetch, ProvidersFetchedAndTheirMetadataPaths)
{
    const std::pair<const char*, const char*> rows[] = {
        {"openai.official.v1", "/v1/models"},
        {"openai-compatible.v1", "/v1/models"},
        {"google.gemini.official.v1", "/v1beta/models"},
        {"velmora.external-compatible.v1", "/v1/capabilities"},
        {"ollama.native.v1", "/api/tags"},
    };
    for (const auto& [provider, path] : rows) {
        EXPECT_TRUE(supportsCapabilityFetch(ProviderID{provider})) << provider;
        EXPECT_EQ(metadataProbePath(ProviderID{provider}), path) << provider;
    }
    for (const char* apple : {"apple.speech-analyzer.v1", "apple.translation-session.v1"}) {
        EXPECT_FALSE(supportsCapabilityFetch(ProviderID{apple}));
        EXPECT_EQ(metadataProbePath(ProviderID{apple}), "/metadata");
    }
}

ProviderCapabilityRequest requestFor(ModelStage stage, std::optional<core::LanguageTag> target)
{
    ProviderCapabilityRequest request;
    request.providerID = ProviderID{"openai-compatible.v1"};
    request.stage = stage;
    request.modelID = "m1";
    request.configuration.stage = stage;
    request.configuration.modelID = "m1";
    request.configuration.sourceLanguage = {"en"};
    request.configuration.targetLanguage = std::move(target);
    return request;
}

TEST(CapabilityFetch, SyntheticDocumentsCarryTheStageShape)
{
    const auto asr = makeSyntheticCapabilities(requestFor(ModelStage::transcription, std::nullopt),
                                               "openai-compatible-v1", "openai-compatible", "/v1/realtime");
    ASSERT_EQ(asr.stages.size(), 1u);
    const auto& asrModel = asr.stages[0].models.at(0);
    EXPECT_EQ(asrModel.audio, (ExternalASRAudioFormat{16000, 1, "f32le"}));
    EXPECT_TRUE(asrModel.languagePairs.empty());
    EXPECT_TRUE(asrModel.capabilities.snapshotFinalize && asrModel.capabilities.cancellation);
    EXPECT_FALSE(asrModel.capabilities.batch);

    const auto mt = makeSyntheticCapabilities(requestFor(ModelStage::translation, std::nullopt), "x", "y", "/p");
    const auto& mtModel = mt.stages[0].models.at(0);
    ASSERT_EQ(mtModel.languagePairs.size(), 1u);
    EXPECT_EQ(mtModel.languagePairs[0].target.rawValue, "zh-Hant") << "no target: Traditional Chinese";
    EXPECT_FALSE(mtModel.audio.has_value());
    EXPECT_TRUE(mtModel.capabilities.batch && mtModel.capabilities.idempotency);
    EXPECT_FALSE(mtModel.capabilities.volatileResults);
    EXPECT_FALSE(mtModel.limits.has_value());
}

TEST(CapabilityFetch, LanguageFitRules)
{
    auto external = models::fixtures::localProfile("x");
    external.stageConfigurations.at(ModelStage::translation).languageCapability.reset();
    auto official = models::fixtures::cloudProfile("o");
    official.providerID = ProviderID{"openai.official.v1"};
    auto compatibleCloud = models::fixtures::cloudProfile("c");
    auto compatibleLocal = models::fixtures::cloudProfile("l");
    compatibleLocal.executionLocation = ExecutionLocation::localService;
    compatibleLocal.stageConfigurations.at(ModelStage::translation).languageCapability =
        models::ModelLanguageCapability::enumeratedPairs({{{"en"}, {"ja"}}});

    external::ExternalProviderCapabilityModel asr;
    asr.modelID = "asr";
    asr.languages = {{"en-US"}};
    asr.audio = ExternalASRAudioFormat{16000, 1, "f32le"};
    auto asrWrongRate = asr;
    asrWrongRate.audio->sampleRate = 24000;
    external::ExternalProviderCapabilityModel mt;
    mt.modelID = "mt";
    mt.languagePairs = {{{"en"}, {"zh-TW"}}};

    struct Row {
        const char* name;
        const external::ExternalProviderCapabilityModel& model;
        const ModelProfile& profile;
        const char* source;
        const char* target;
        ModelStage stage;
        bool fits;
    };
    const auto T = ModelStage::transcription;
    const auto M = ModelStage::translation;
    const Row rows[] = {
        {"malformed tag", mt, external, "en--", "zh-Hant", M, false},
        {"same language, other region", mt, compatibleCloud, "en-US", "en", M, false},
        {"transcription audio format", asrWrongRate, compatibleCloud, "en", "ja", T, false},
        {"catalog default decides (official transcription)", asr, official, "en", "ja", T, true},
        {"catalog default refuses an unlisted source", asr, official, "tlh", "ja", T, false},
        {"cloud compatible fits any direction", mt, compatibleCloud, "fr", "de", M, true},
        {"local compatible: its own pairs", mt, compatibleLocal, "en", "ja", M, true},
        {"local compatible: outside its pairs", mt, compatibleLocal, "en", "de", M, false},
        {"external: the pair by identity keys", mt, external, "en-GB", "zh-Hant", M, true},
        {"external: pair not announced", mt, external, "en", "ja", M, false},
        {"external: transcription language by key", asr, external, "en", "ja", T, true},
        {"external: transcription language missing", asr, external, "fr", "ja", T, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(languageFit(row.model, row.profile, {row.source}, {row.target}, row.stage), row.fits) << row.name;
}

// One row per judgement of a fetched document.
TEST(AvailabilityStatus, EachCheckOfTheDocumentRefusesWithAProtocolViolation)
{
    const auto profile = models::fixtures::localProfile("x");
    const auto& configuration = profile.stageConfigurations.at(ModelStage::translation);
    const CapabilityStatusRequest request{
        *profile.endpointOrigin, configuration, profile, ModelStage::translation, {{"en"}, {"zh-Hant"}}};
    external::ProviderCapabilitiesResponse good;
    good.protocolVersion = "1.0";
    good.serviceID = "svc";
    external::ExternalProviderCapabilityModel model;
    model.modelID = configuration.modelID;
    model.languagePairs = {{{"en"}, {"zh-Hant"}}};
    model.capabilities.batch = model.capabilities.segmentIdentity = model.capabilities.idempotency =
        model.capabilities.cancellation = true;
    good.stages = {{ModelStage::translation, "/v1/translate", {model}}};
    const EndpointBoundaryClassification loopback{ProcessingBoundary::sameDeviceService,
                                                  EndpointSecurityClass::loopbackHTTP};

    const auto accepted = makeAvailabilityStatus({good, loopback}, request, Date{42});
    ASSERT_TRUE(accepted.isAvailable());
    EXPECT_EQ(accepted.route()->rootAbsolutePath, "/v1/translate");
    EXPECT_EQ(accepted.route()->capabilityFingerprint, good.capabilityFingerprint(ModelStage::translation, "mt-model"));
    EXPECT_EQ(accepted.route()->validatedAt, Date{42});

    using Edit = std::function<void(external::ProviderCapabilitiesResponse&)>;
    const std::pair<const char*, Edit> rows[] = {
        {"another protocol's label", [](auto& d) { d.protocolVersion = "openai-compatible-v1"; }},
        {"blank service", [](auto& d) { d.serviceID = " \n"; }},
        {"no service", [](auto& d) { d.serviceID.reset(); }},
        {"two entries for the stage", [](auto& d) { d.stages.push_back(d.stages[0]); }},
        {"model absent", [](auto& d) { d.stages[0].models[0].modelID = "other"; }},
        {"flag missing", [](auto& d) { d.stages[0].models[0].capabilities.cancellation = false; }},
        {"zero segments",
         [](auto& d) {
             d.stages[0].models[0].limits = external::ExternalProviderRequestLimits{0, 10};
         }},
        {"path with ..", [](auto& d) { d.stages[0].path = "/v1/../translate"; }},
        {"path with scheme and host", [](auto& d) { d.stages[0].path = "/http://evil.example/x"; }},
        {"path not rooted", [](auto& d) { d.stages[0].path = "v1/translate"; }},
    };
    for (const auto& [name, edit] : rows) {
        auto document = good;
        edit(document);
        const auto status = makeAvailabilityStatus({document, loopback}, request, Date{42});
        EXPECT_EQ(status.failureCode(), Code::protocolViolation) << name;
    }
    auto limited = good;
    limited.stages[0].models[0].limits = external::ExternalProviderRequestLimits{4, 100};
    EXPECT_TRUE(makeAvailabilityStatus({limited, loopback}, request, Date{42}).isAvailable());
    EXPECT_FALSE(makeAvailabilityStatus({good, {ProcessingBoundary::publicCloud, EndpointSecurityClass::cloudHTTPS}},
                                        request, Date{1})
                     .isAvailable())
        << "a class that does not fit the origin";
}

// A service that does not translate (or hear) the direction is told apart from a protocol fault,
// whichever protocol announces its languages: its own document, the built-in capability of an
// official model, or the languages a local service is declared to serve. What it serves instead
// is named; a model of any language names nothing.
TEST(AvailabilityStatus, ADirectionNotOfferedIsACapabilityMismatchNamingWhatIsOffered)
{
    const auto T = ModelStage::transcription;
    const auto M = ModelStage::translation;
    const EndpointBoundaryClassification loopback{ProcessingBoundary::sameDeviceService,
                                                  EndpointSecurityClass::loopbackHTTP};
    const EndpointBoundaryClassification cloud{ProcessingBoundary::publicCloud, EndpointSecurityClass::cloudHTTPS};

    namespace fake = external::testing;
    auto external = models::fixtures::localProfile("x");
    external.stageConfigurations.at(M).modelID = std::string(fake::fakeTranslationModel);
    external.stageConfigurations.at(T).modelID = std::string(fake::fakeTranscriptionModel);
    const auto fakeDocument = external::decodeProviderCapabilities(fake::fakeCapabilities("probe-answer"));
    auto wrongRate = fakeDocument;
    for (auto& stage : wrongRate.stages)
        if (stage.stage == T)
            stage.models[0].audio->sampleRate = 24000;

    // Synthetic documents, as the model-list fetches make them.
    const auto synthetic = [](const ModelProfile& profile, ModelStage stage, const char* label, const char* path) {
        ProviderCapabilityRequest request;
        request.stage = stage;
        request.configuration = *profile.stageConfiguration(stage);
        request.modelID = request.configuration.modelID;
        return makeSyntheticCapabilities(request, label, "svc", path);
    };
    auto ollama = models::fixtures::localProfile("o");
    ollama.providerID = ProviderID{"ollama.native.v1"};
    ollama.stageConfigurations.erase(T);
    ollama.stageConfigurations.at(M).protocolVersion = "ollama-native-v1";
    ollama.stageConfigurations.at(M).languageCapability =
        models::ModelLanguageCapability::enumeratedPairs({{{"en"}, {"ja"}}, {{"en-GB"}, {"ja"}}, {{"fr"}, {"ja"}}});
    auto ollamaAny = ollama;
    ollamaAny.stageConfigurations.at(M).languageCapability = models::ModelLanguageCapability::universal();
    auto compatibleLocal = models::fixtures::cloudProfile("l");
    compatibleLocal.executionLocation = ExecutionLocation::localService;
    compatibleLocal.endpointOrigin = models::fixtures::origin("http://127.0.0.1:8080");
    compatibleLocal.stageConfigurations.at(M).languageCapability =
        models::ModelLanguageCapability::enumeratedPairs({{{"de"}, {"en"}}});
    auto official = models::fixtures::cloudProfile("c");
    official.providerID = ProviderID{"openai.official.v1"};
    official.endpointOrigin = models::fixtures::origin("https://api.openai.com");
    official.stageConfigurations.at(T).protocolVersion = "openai-realtime-v1";
    official.stageConfigurations.at(M).protocolVersion = "openai-responses-v1";
    auto gemini = models::fixtures::cloudProfile("g");
    gemini.providerID = ProviderID{"google.gemini.official.v1"};
    gemini.endpointOrigin = models::fixtures::origin("https://generativelanguage.googleapis.com");
    gemini.stageConfigurations.erase(T);
    gemini.stageConfigurations.at(M).protocolVersion = "gemini-generate-content-v1beta";
    const auto compatibleCloud = models::fixtures::cloudProfile("cc");

    using Directions = std::vector<std::pair<const char*, const char*>>;
    struct Row {
        const char* name;
        const ModelProfile& profile;
        external::ProviderCapabilitiesResponse document;
        EndpointBoundaryClassification classification;
        ModelStage stage;
        const char* source;
        const char* target;
        std::optional<Code> code;  // nothing: available
        Directions offered;
    };
    const Row rows[] = {
        {"external, English to Spanish",
         external,
         fakeDocument,
         loopback,
         M,
         "en",
         "es",
         Code::capabilityMismatch,
         {{"en", "zh-Hant"}, {"ja", "zh-Hant"}}},
        {"external, English to Traditional Chinese", external, fakeDocument, loopback, M, "en", "zh-Hant", {}, {}},
        {"external transcription of French",
         external,
         fakeDocument,
         loopback,
         T,
         "fr",
         "es",
         Code::capabilityMismatch,
         {{"en", "es"}, {"ja", "es"}}},
        {"external transcription at another audio rate",
         external,
         wrongRate,
         loopback,
         T,
         "en",
         "es",
         Code::protocolViolation,
         {}},
        {"Ollama declared for Japanese, asked for Spanish",
         ollama,
         synthetic(ollama, M, "ollama-native-v1", "/api/chat"),
         loopback,
         M,
         "en",
         "es",
         Code::capabilityMismatch,
         {{"en", "ja"}, {"fr", "ja"}}},
        {"Ollama of any language",
         ollamaAny,
         synthetic(ollamaAny, M, "ollama-native-v1", "/api/chat"),
         loopback,
         M,
         "en",
         "es",
         {},
         {}},
        {"local compatible declared for German to English",
         compatibleLocal,
         synthetic(compatibleLocal, M, "openai-compatible-v1", "/v1/chat/completions"),
         loopback,
         M,
         "en",
         "es",
         Code::capabilityMismatch,
         {{"de", "en"}}},
        {"cloud compatible serves any direction",
         compatibleCloud,
         synthetic(compatibleCloud, M, "openai-compatible-v1", "/v1/chat/completions"),
         cloud,
         M,
         "en",
         "es",
         {},
         {}},
        {"Gemini translates any direction",
         gemini,
         synthetic(gemini, M, "gemini-generate-content-v1beta", "/v1beta/models/mt-model:generateContent"),
         cloud,
         M,
         "en",
         "es",
         {},
         {}},
    };
    for (const auto& row : rows) {
        const CapabilityStatusRequest request{*row.profile.endpointOrigin,
                                              *row.profile.stageConfiguration(row.stage),
                                              row.profile,
                                              row.stage,
                                              {{row.source}, {row.target}}};
        const CapabilityNegotiationEvidence evidence{row.document, row.classification};
        const auto status = makeAvailabilityStatus(evidence, request, Date{42});
        EXPECT_EQ(status.failureCode(), row.code) << row.name;
        if (row.code == Code::capabilityMismatch) {
            std::vector<core::LanguageDirection> expected;
            for (const auto& [source, target] : row.offered)
                expected.push_back({{source}, {target}});
            EXPECT_EQ(offeredDirections(evidence, request), expected) << row.name;
            const auto* failure = status.failure();
            EXPECT_EQ(failure->userMessage,
                      row.stage == M ? "翻譯服務不提供所選的語言方向，請改用服務提供的方向或改選其他模型。"
                                     : "語音識別服務不提供所選的語言，請改用服務提供的語言或改選其他模型。")
                << row.name;
            EXPECT_EQ(failure->recoveryAction, ModelProviderRecoveryAction::editProfile) << row.name;
            EXPECT_FALSE(failure->isRetryable) << row.name;
        }
    }

    // The official transcription models hear a hundred languages: an unknown one is refused and
    // the list they hear is what they offer.
    const CapabilityStatusRequest klingon{
        *official.endpointOrigin, *official.stageConfiguration(T), official, T, {{"tlh"}, {"es"}}};
    const CapabilityNegotiationEvidence officialEvidence{synthetic(official, T, "openai-realtime-v1", "/v1/realtime"),
                                                         cloud};
    EXPECT_EQ(makeAvailabilityStatus(officialEvidence, klingon, Date{42}).failureCode(), Code::capabilityMismatch);
    const auto heard = offeredDirections(officialEvidence, klingon);
    EXPECT_EQ(heard.size(), 100u);
    EXPECT_TRUE(std::ranges::any_of(heard, [](const auto& d) { return d.source.rawValue == "en"; }));
}

// Each provider reads only its own protocol's label; an external-compatible service must say 1.0.
// The external-compatible fake serves what a conforming service serves: both of its stages pass.
TEST(AvailabilityStatus, TheExternalFakesDocumentServesBothStages)
{
    namespace fake = external::testing;
    const auto document = external::decodeProviderCapabilities(fake::fakeCapabilities("translate"));
    const EndpointBoundaryClassification loopback{ProcessingBoundary::sameDeviceService,
                                                  EndpointSecurityClass::loopbackHTTP};
    auto profile = models::fixtures::localProfile("x");
    profile.providerID = ProviderID{std::string(providerIDs::externalCompatible)};
    for (const auto stage : {ModelStage::transcription, ModelStage::translation}) {
        const bool translation = stage == ModelStage::translation;
        models::StageConfiguration configuration{
            stage, std::string(translation ? fake::fakeTranslationModel : fake::fakeTranscriptionModel), {"en"}};
        if (translation)
            configuration.targetLanguage = core::LanguageTag{"zh-Hant"};
        const CapabilityStatusRequest request{
            *profile.endpointOrigin, configuration, profile, stage, {{"en"}, {"zh-Hant"}}};
        EXPECT_TRUE(makeAvailabilityStatus({document, loopback}, request, Date{42}).isAvailable())
            << json::enumToString(stage);
    }
}

TEST(AvailabilityStatus, LabelsBelongToTheirProvider)
{
    const std::pair<const char*, const char*> own[] = {
        {"openai-compatible.v1", "openai-compatible-v1"},
        {"ollama.native.v1", "ollama-native-v1"},
        {"velmora.external-compatible.v1", "1.0"},
        {"google.gemini.official.v1", "gemini-generate-content-v1beta"},
        {"openai.official.v1", "openai-responses-v1"},
    };
    const char* labels[] = {"openai-compatible-v1", "ollama-native-v1", "1.0", "gemini-generate-content-v1beta",
                            "openai-responses-v1"};
    for (const auto& [provider, label] : own)
        for (const char* candidate : labels) {
            const auto accepted = acceptedProtocolVersions(ProviderID{provider});
            EXPECT_EQ(std::ranges::find(accepted, std::string_view(candidate)) != accepted.end(),
                      std::string_view(candidate) == label)
                << provider << " " << candidate;
        }
}

TEST(CapabilityFetchErrors, OperationFailureCodesToCategories)
{
    const std::pair<Code, Category> rows[] = {
        {Code::consentRequired, Category::unavailable},
        {Code::lanConsentRequired, Category::unavailable},
        {Code::credentialUnavailable, Category::unavailable},
        {Code::authentication, Category::authentication},
        {Code::tlsFailure, Category::unavailable},
        {Code::redirectRejected, Category::unavailable},
        {Code::boundaryChanged, Category::unavailable},
        {Code::connectionFailure, Category::network},
        {Code::serviceUnavailable, Category::unavailable},
        {Code::resourceUnavailable, Category::unavailable},
        {Code::modelUnavailable, Category::protocolViolation},
        {Code::capabilityMismatch, Category::protocolViolation},
        {Code::protocolViolation, Category::protocolViolation},
        {Code::contentRejected, Category::unavailable},
        {Code::invalidContent, Category::unavailable},
        {Code::temporarilyUnavailable, Category::network},
        {Code::rateLimited, Category::quota},
        {Code::quotaExceeded, Category::quota},
        {Code::timedOut, Category::timeout},
        {Code::outcomeUnknown, Category::network},
        {Code::cancelled, Category::cancelled},
        {Code::backlogExceeded, Category::unavailable},
        {Code::providerStalled, Category::unavailable},
        {Code::genericProviderFailure, Category::unavailable},
    };
    EXPECT_EQ(std::size(rows), 24u) << "every code";
    for (const auto& [code, category] : rows)
        EXPECT_EQ(capabilityFetchCategory(code), category) << toString(code);
}

TEST(CapabilityFetchErrors, ThrownErrorsToCategoriesAndOperationFailures)
{
    using Fetch = ProviderCapabilityFetchFailure::Case;
    const auto of = [](auto error) { return capabilityFetchErrorCategory(std::make_exception_ptr(error)); };
    EXPECT_EQ(of(CloudHostResolutionError(CloudHostResolutionFailure::lookupFailed)), Category::network);
    EXPECT_EQ(of(CloudHostResolutionError(CloudHostResolutionFailure::noAddressesResolved)), Category::endpoint);
    EXPECT_EQ(of(CloudHostResolutionError(CloudHostResolutionFailure::resolvedAddressProhibited)), Category::endpoint);
    EXPECT_EQ(of(ProviderCapabilityFetchFailure(Fetch::quota)), Category::quota);
    EXPECT_EQ(of(ExternalProviderTransportFailure::httpStatus(401)), Category::authentication);
    EXPECT_EQ(of(ExternalProviderTransportFailure::httpStatus(429)), Category::quota);
    EXPECT_EQ(of(std::runtime_error("x")), Category::network);
    EXPECT_EQ(of(runtime::CancellationError{}), std::nullopt);

    const std::pair<Fetch, Code> fetchRows[] = {{Fetch::authentication, Code::authentication},
                                                {Fetch::quota, Code::quotaExceeded},
                                                {Fetch::network, Code::connectionFailure},
                                                {Fetch::protocolViolation, Code::protocolViolation}};
    for (const auto& [fetch, code] : fetchRows) {
        const auto failure =
            capabilityFetchOperationFailure(std::make_exception_ptr(ProviderCapabilityFetchFailure(fetch)));
        EXPECT_EQ(failure,
                  (ProviderOperationFailure{code, ProviderRetryDisposition::permanent,
                                            ProviderOutcomeCertainty::knownFailure}));
    }
    const auto decoding = capabilityFetchOperationFailure(
        std::make_exception_ptr(ProviderWireContractError(ProviderWireContractError::Case::malformedPayload)));
    EXPECT_EQ(decoding,
              (ProviderOperationFailure{Code::outcomeUnknown, ProviderRetryDisposition::manualOnly,
                                        ProviderOutcomeCertainty::unknownAcceptance}));
    EXPECT_EQ(capabilityFetchCategory(decoding.code), Category::network);
}

TEST(OllamaModelList, NamesTagsAndLimits)
{
    const auto entries = decodeOllamaModelList(
        R"({"models":[{"name":"llama3:latest","model":"llama3:latest"},{"name":"qwen2:7b"},{"name":"mine","model":"x/y:1"}]})");
    ASSERT_EQ(entries.size(), 3u);
    const auto matches = [&](std::string_view id) {
        return std::ranges::any_of(entries, [&](const auto& entry) { return ollamaEntryMatches(entry, id); });
    };
    EXPECT_TRUE(matches("llama3")) << "an untagged id finds :latest";
    EXPECT_TRUE(matches("llama3:latest"));
    EXPECT_FALSE(matches("qwen2")) << "only :latest is implied";
    EXPECT_TRUE(matches("qwen2:7b"));
    EXPECT_TRUE(matches("x/y:1")) << "the model member counts too";
    EXPECT_FALSE(matches("llama3:8b"));

    std::string many = R"({"models":[)";
    for (int i = 0; i < 1001; ++i)
        many += (i ? "," : "") + std::string(R"({"name":"m)") + std::to_string(i) + "\"}";
    many += "]}";
    for (const std::string& body :
         {many, std::string(R"({"models":[{"name":"a"},{"name":"a"}]})"), std::string(R"({"models":[{"name":""}]})"),
          std::string(R"({"data":[]})"), std::string(R"({"models":[{"model":"a"}]})")})
        EXPECT_THROW(decodeOllamaModelList(body), ProviderWireContractError) << body.substr(0, 40);
}

}  // namespace
}  // namespace velmora::providers
