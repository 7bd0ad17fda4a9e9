#include "providers/external/transport/asr_connection.hpp"
#include "providers/probe_analysis/probe_sample_answers.hpp"
#include "providers/semantic/probe_failures.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "runtime/clock.hpp"
#include "test_support/main_thread.hpp"
#include "providers/semantic/semantic_request_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace velmora::providers {
namespace {

using models::ModelStage;
using testing::makeSemanticRequest;
using testing::SemanticRequestParts;

const SemanticRequestParts externalTranslation{"velmora.external-compatible.v1",
                                               ModelStage::translation,
                                               "m1",
                                               ValidatedProviderOrigin{"https", "mt.example.com", 443},
                                               "/v1/translate",
                                               "1.0"};

// Answers the external translation probe faithfully; every other probe is a protocol violation.
struct ScriptedProbeAdapter final : CloudSemanticProbeAdapting {
    mutable std::atomic<int> calls{0};
    std::function<void()> whileTranslating;
    bool neverAnswers = false;
    runtime::Executor executor;

    [[noreturn]] static void refuse()
    {
        throw CloudSemanticProbeFailure(CloudSemanticProbeFailure::Case::protocolViolation);
    }

    runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>
    openOpenAIRealtimeConnection(ProbeAuthorization, std::string, std::string, platform::Uuid) const override
    {
        ++calls;
        refuse();
    }
    runtime::Awaitable<std::string> performOpenAITranslation(ProviderWireRequest, ProbeAuthorization) const override
    {
        ++calls;
        refuse();
    }
    runtime::Awaitable<std::string> performGeminiTranslation(ProviderWireRequest, ProbeAuthorization) const override
    {
        ++calls;
        refuse();
    }
    runtime::Awaitable<std::string> performCompatibleTranslation(ValidatedProviderRoute, ProviderWireRequest,
                                                                 ProbeAuthorization) const override
    {
        ++calls;
        refuse();
    }
    runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>
    openCompatibleRealtimeConnection(ValidatedProviderRoute, ProbeAuthorization, std::string, std::string,
                                     platform::Uuid) const override
    {
        ++calls;
        refuse();
    }
    runtime::Awaitable<external::TranslationProviderResponse>
    translateExternalSemanticProbe(external::TranslationProviderRequest request, ValidatedProviderRoute,
                                   ProbeAuthorization, SemanticValidationContentRegistration) const override
    {
        ++calls;
        if (whileTranslating)
            whileTranslating();
        if (neverAnswers) {
            // Until the executor gives the probe up.
            boost::asio::steady_timer timer(executor, std::chrono::seconds(30));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        external::TranslationProviderResponse response{"1.0", request.requestID, request.modelID, {}};
        for (const auto& segment : request.segments)
            response.translations.push_back({segment.id, testing::probeSampleAnswer(segment.text).value_or("")});
        co_return response;
    }
    runtime::Awaitable<std::shared_ptr<external::ExternalASRConnection>>
    openExternalASRConnection(ASRStreamConfiguration, ValidatedProviderRoute, ProbeAuthorization,
                              SemanticValidationContentRegistration) const override
    {
        ++calls;
        refuse();
    }
};

class SemanticValidatorTest : public ::testing::Test {
protected:
    // Declared first: the main thread joins it before it goes away.
    runtime::WorkerPool workers{2};
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<ScriptedProbeAdapter> adapter = std::make_shared<ScriptedProbeAdapter>();

    SemanticValidatorTest()
    {
        main.joinBeforeShutdown(workers);
        adapter->executor = workers.executor();
    }

    CloudProviderSemanticValidator validator()
    {
        CloudProviderSemanticValidator::Settings settings;
        settings.registry = ProviderRegistry::builtIn();
        settings.adapter = adapter;
        settings.executor = workers.executor();
        settings.clock = clock;
        return CloudProviderSemanticValidator(std::move(settings));
    }

    CloudStageSemanticValidationResult validate(CloudStageSemanticValidationRequest request)
    {
        const auto made = validator();
        return main.run(made.validate(std::move(request)));
    }
};

TEST_F(SemanticValidatorTest, EveryInconsistentRequestIsRefusedBeforeAnythingIsSentAndItsRegistrationClosed)
{
    using Request = CloudStageSemanticValidationRequest;
    struct Case {
        const char* name;
        SemanticRequestParts parts;
        std::function<void(Request&)> change;
    };
    const SemanticRequestParts geminiTranscription{"google.gemini.official.v1",
                                                   ModelStage::transcription,
                                                   "m1",
                                                   ValidatedProviderOrigin{"https", "g.example.com", 443},
                                                   "/v1beta/models/m1:generateContent",
                                                   "gemini-generate-content-v1beta"};
    auto sameLanguage = externalTranslation;
    sameLanguage.direction = {{"en"}, {"en-GB"}};
    auto illFormed = externalTranslation;
    illFormed.direction = {{"en"}, {"de-"}};
    const Case cases[] = {
        {"no configuration for the stage", externalTranslation,
         [](Request& r) { r.stage = ModelStage::transcription; }},
        {"a local service", externalTranslation,
         [](Request& r) { r.profile.executionLocation = models::ExecutionLocation::localService; }},
        {"the route of another provider", externalTranslation,
         [](Request& r) { r.route.providerID = ProviderID{"openai-compatible.v1"}; }},
        {"the route of another stage", externalTranslation,
         [](Request& r) { r.route.stage = ModelStage::transcription; }},
        {"the route of another model", externalTranslation, [](Request& r) { r.route.modelID = "m2"; }},
        {"an ill-formed target", illFormed, [](Request&) {}},
        {"two forms of one language", sameLanguage, [](Request&) {}},
        {"a content identity of another probe operation", externalTranslation,
         [](Request& r) { r.contentIdentity.semanticProbeOperationID = platform::randomUuid(); }},
        {"a gate without an expected operation", externalTranslation,
         [](Request& r) {
             auto parameters = consent::ProviderConsentEgressGate::Parameters{};
             parameters.phase = consent::ProviderConsentEgressGate::Phase::activeRuntime;
             parameters.expectedLogicalRequestID = r.contentIdentity.validationIntentID;
             r.consentGate = consent::ProviderConsentEgressGate(parameters);
         }},
        {"a content identity of another route", externalTranslation,
         [](Request& r) {
             r.contentIdentity.routeFingerprint = "another";
             r.contentRegistration.identity = r.contentIdentity;
         }},
        {"a registration of another identity", externalTranslation,
         [](Request& r) { r.contentRegistration.identity.profileRevision = 99; }},
        {"a route outside the probe contract", externalTranslation,
         [](Request& r) { r.route.protocolVersion = "1.1"; }},
        {"Gemini transcription", geminiTranscription, [](Request&) {}},
        {"a validation consent committed later", externalTranslation,
         [](Request& r) { r.validationConsent.committedAt = Date::now().adding(3600); }},
    };
    for (const auto& c : cases) {
        auto made = makeSemanticRequest(c.parts);
        c.change(made.request);
        const auto generation = made.request.contentRegistration.generation;
        const auto answer = validate(made.request);
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error().code, ModelProviderFailureCode::protocolViolation) << c.name;
        EXPECT_EQ(answer.error().userMessage,
                  made.request.stage == ModelStage::translation ? "翻譯服務回應不符合相容協定，請檢查模型設定。"
                                                                : "語音識別服務回應不符合相容協定，請檢查模型設定。")
            << c.name;
        EXPECT_EQ(adapter->calls.load(), 0) << c.name;
        EXPECT_FALSE(made.scope->close(generation)) << c.name << ": the registration was closed already";
    }
}

TEST_F(SemanticValidatorTest, AStaleRegistrationSendsNothing)
{
    auto made = makeSemanticRequest(externalTranslation);
    made.scope->activate(made.request.contentIdentity);  // another validation took the scope over
    const auto answer = validate(made.request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, ModelProviderFailureCode::protocolViolation);
    EXPECT_EQ(adapter->calls.load(), 0);
    EXPECT_TRUE(made.scope->syntheticInputs().empty());
}

TEST_F(SemanticValidatorTest, APassedStageAnswersItsRecordAndRegisteredTheProbeTexts)
{
    auto made = makeSemanticRequest(externalTranslation);
    std::vector<std::string> registered;
    adapter->whileTranslating = [&] {
        boost::asio::post(main.executor(), [&] { registered = made.scope->syntheticInputs(); });
    };
    const auto answer = validate(made.request);
    ASSERT_TRUE(answer.has_value()) << answer.error().userMessage;
    const auto& record = *answer;
    EXPECT_EQ(record.profileID, made.request.profile.id);
    EXPECT_EQ(record.profileRevision, 7);
    EXPECT_EQ(record.modelID, "m1");
    EXPECT_EQ(record.route, made.request.route);
    EXPECT_EQ(record.protocolVersion, "1.0");
    EXPECT_EQ(record.capabilityFingerprint, "capability-fp");
    EXPECT_EQ(record.semanticProbeKind, CapabilityProbeKind::externalCompatibleCapabilities);
    EXPECT_EQ(record.languagePair, (ProviderLanguagePair{core::LanguageTag{"en"}, core::LanguageTag{"zh-Hant"}}));
    EXPECT_EQ(record.limits, (CapabilityLimits{200, 1048576}));
    EXPECT_EQ(record.status, ProviderCapabilityStatus::available);
    EXPECT_FALSE(record.failure.has_value());
    EXPECT_FALSE(record.supersededFingerprint.has_value());
    EXPECT_EQ(registered.size(), 2u);
    EXPECT_FALSE(made.scope->close(made.request.contentRegistration.generation)) << "closed by the validator";
}

TEST_F(SemanticValidatorTest, ConsentRevokedWhileAPassingProbeRunsFailsTheValidation)
{
    auto made = makeSemanticRequest(externalTranslation);
    adapter->whileTranslating = [fence = made.fence] { fence->retire(); };
    const auto answer = validate(made.request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, ModelProviderFailureCode::consentRequired);
    EXPECT_EQ(adapter->calls.load(), 1);
}

TEST_F(SemanticValidatorTest, ASilentProviderEndsAtTheOperationDeadline)
{
    auto made = makeSemanticRequest(externalTranslation);
    adapter->neverAnswers = true;
    const auto made_validator = validator();
    std::optional<CloudStageSemanticValidationResult> answer;
    boost::asio::co_spawn(
        main.executor(), [&]() -> runtime::Awaitable<void> { answer = co_await made_validator.validate(made.request); },
        boost::asio::detached);
    ASSERT_TRUE(main.runUntil([&] { return adapter->calls.load() == 1 && clock->sleeperCount() > 0; }));
    clock->advance(std::chrono::milliseconds(9990));
    main.runUntil([&] { return answer.has_value(); }, std::chrono::milliseconds(100));
    EXPECT_FALSE(answer.has_value()) << "the deadline lies 10 s after the envelope was built";
    clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(main.runUntil([&] { return answer.has_value(); }));
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().code, ModelProviderFailureCode::timedOut);
    EXPECT_FALSE(made.scope->close(made.request.contentRegistration.generation));
}

}  // namespace
}  // namespace velmora::providers
