#include "engines/apple/factories/apple_engine_factories.hpp"

#include "models/profiles/model_profile.hpp"
#include "providers/registry/provider_registry.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::engines::apple {
namespace {

using models::ModelStage;
using platform::text::Locale;
using providers::ModelProviderFailure;
using providers::ModelProviderFailureCode;

class AnyConsentGate final : public providers::ProviderConsentEgressGate {
public:
    bool admits(const providers::ProviderOperationEnvelope&, Date) const override { return true; }
    std::optional<platform::Uuid> sessionID() const override { return std::nullopt; }
};

providers::ResolvedProviderContext contextFor(ModelStage stage, core::LanguageDirection direction,
                                              bool withConsentGate = false)
{
    const auto& profile = stage == ModelStage::transcription ? models::ModelProfile::builtInSpeechAnalyzer()
                                                             : models::ModelProfile::builtInTranslationSession();
    providers::ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.stage = stage;
    assignment.profileID = profile.id;
    assignment.profileRevision = profile.revision;
    assignment.providerID = profile.providerID;
    assignment.executionLocation = models::ExecutionLocation::appleOnDevice;
    if (withConsentGate)
        context.consentGate = std::make_shared<AnyConsentGate>();
    context.direction = std::move(direction);
    return context;
}

class AppleEngineFactoriesTest : public ::testing::Test {
protected:
    AppleEngineEnvironment environment()
    {
        auto live = AppleEngineEnvironment::live(main.executor());
        live.currentLocale = Locale("en_GB");
        live.supportedSpeechLocales = [this]() -> runtime::Awaitable<std::vector<Locale>> {
            ++localeQueries;
            co_return std::vector{Locale("en_US"), Locale("en_GB"), Locale("fr_FR"), Locale("de_DE")};
        };
        return live;
    }

    // The failure the factory ended with.
    template <class Engine>
    std::optional<ModelProviderFailure> failureOf(runtime::Awaitable<std::shared_ptr<Engine>> making)
    {
        try {
            main.run(std::move(making));
        } catch (const ModelProviderFailure& failure) {
            return failure;
        }
        return std::nullopt;
    }

    runtime::TestMainThread main;
    int localeQueries = 0;
};

TEST_F(AppleEngineFactoriesTest, theSpeechLocaleComesFromTheSourceLanguageExceptForTheDefaultDirection)
{
    struct Case {
        core::LanguageDirection direction;
        std::optional<std::string> locale;
        int queries;
    };
    const Case cases[] = {
        {{{"en"}, {"zh-Hant"}}, "en_US", 0},
        {{{"en"}, {"es"}}, "en_GB", 1},  // the user's region among the English locales
        {{{"fr"}, {"zh-Hant"}}, "fr_FR", 1},
        {{{"ja"}, {"en"}}, std::nullopt, 1},
    };
    for (const auto& [direction, locale, queries] : cases) {
        localeQueries = 0;
        const auto context = contextFor(ModelStage::transcription, direction);
        if (!locale) {
            const auto failure = failureOf(makeAppleSpeechTranscriptionEngine(context, environment()));
            ASSERT_TRUE(failure) << direction.source.rawValue;
            EXPECT_EQ(failure->code, ModelProviderFailureCode::serviceUnavailable);
            EXPECT_EQ(failure->stage, ModelStage::transcription);
            EXPECT_EQ(failure->userMessage, "語音識別服務目前不可用，請重試或改選其他模型。");
            EXPECT_EQ(failure->recoveryAction, providers::ModelProviderRecoveryAction::retryAvailability);
            EXPECT_TRUE(failure->isRetryable);
        } else {
            const auto engine = main.run(makeAppleSpeechTranscriptionEngine(context, environment()));
            const auto* speech = dynamic_cast<const SpeechAnalyzerEngine*>(engine.get());
            ASSERT_NE(speech, nullptr);
            EXPECT_EQ(speech->locale().identifier(), *locale) << direction.source.rawValue;
        }
        EXPECT_EQ(localeQueries, queries) << direction.source.rawValue << " -> " << direction.target.rawValue;
    }
}

TEST_F(AppleEngineFactoriesTest, translationEnginesAreMadeForTheDirectionsLanguagesOrRefused)
{
    const auto engine =
        main.run(makeAppleTranslationEngine(contextFor(ModelStage::translation, {{"en-GB"}, {"es"}}), environment()));
    const auto* translation = dynamic_cast<const AppleTranslationEngine*>(engine.get());
    ASSERT_NE(translation, nullptr);
    EXPECT_EQ(translation->sourceLanguage().identifier(), "en-GB");
    EXPECT_EQ(translation->targetLanguage().identifier(), "es");

    for (const core::LanguageDirection& direction :
         {core::LanguageDirection{{"en"}, {"x-private"}}, core::LanguageDirection{{"en"}, {"not a tag"}},
          core::LanguageDirection{{"en-x-private"}, {"es"}}}) {
        const auto failure =
            failureOf(makeAppleTranslationEngine(contextFor(ModelStage::translation, direction), environment()));
        ASSERT_TRUE(failure) << direction.source.rawValue << " -> " << direction.target.rawValue;
        EXPECT_EQ(failure->code, ModelProviderFailureCode::protocolViolation);
        EXPECT_EQ(failure->userMessage, "翻譯服務回應不符合相容協定，請檢查模型設定。");
    }
}

TEST_F(AppleEngineFactoriesTest, aContextCarryingCloudConsentIsRefusedOnTheDevice)
{
    const auto speech = failureOf(makeAppleSpeechTranscriptionEngine(
        contextFor(ModelStage::transcription, {{"en"}, {"zh-Hant"}}, true), environment()));
    ASSERT_TRUE(speech);
    EXPECT_EQ(speech->code, ModelProviderFailureCode::protocolViolation);
    EXPECT_EQ(speech->userMessage, "語音識別服務回應不符合相容協定，請檢查模型設定。");
    EXPECT_EQ(speech->profileID, models::ModelProfile::builtInSpeechAnalyzer().id);

    const auto translation = failureOf(
        makeAppleTranslationEngine(contextFor(ModelStage::translation, {{"en"}, {"es"}}, true), environment()));
    ASSERT_TRUE(translation);
    EXPECT_EQ(translation->code, ModelProviderFailureCode::protocolViolation);
    EXPECT_EQ(translation->stage, ModelStage::translation);
    EXPECT_EQ(localeQueries, 0);
}

TEST_F(AppleEngineFactoriesTest, theRegistryMakesTheBuiltInProfilesEnginesThroughThem)
{
    const auto registry = providers::ProviderRegistry::make(providers::ModelProviderDescriptor::builtIn(),
                                                            appleTranscriptionFactories(environment()),
                                                            appleTranslationFactories(environment()));
    const auto transcription =
        main.run(registry.makeTranscriptionEngine(contextFor(ModelStage::transcription, {{"en"}, {"zh-Hant"}})));
    EXPECT_NE(dynamic_cast<const SpeechAnalyzerEngine*>(transcription.get()), nullptr);
    const auto translation =
        main.run(registry.makeTranslationEngine(contextFor(ModelStage::translation, {{"en"}, {"es"}})));
    EXPECT_NE(dynamic_cast<const AppleTranslationEngine*>(translation.get()), nullptr);
}

}  // namespace
}  // namespace velmora::engines::apple
