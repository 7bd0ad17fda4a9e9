#include "models/profile_fixtures.hpp"
#include "models/profiles/model_profile.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmora::models {
namespace {

using Capability = ModelLanguageCapability;

boost::json::object encoded(const ModelProfile& profile) { return boost::json::value_from(profile).as_object(); }

ModelProfile decoded(const boost::json::value& value) { return boost::json::value_to<ModelProfile>(value); }

TEST(ModelProfileJson, WritesStageMapsAsAlternatingArraysAndReadsThemBack)
{
    auto profile = fixtures::localProfile("p1");
    profile.stageConfigurations.erase(ModelStage::translation);
    const auto object = encoded(profile);
    const auto& stages = object.at("stageConfigurations").as_array();
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0], "transcription");
    EXPECT_TRUE(stages[1].is_object());
    EXPECT_TRUE(object.at("credentialReferences").as_array().empty());
    EXPECT_EQ(decoded(object), profile);

    auto cloud = fixtures::cloudProfile("c1");
    EXPECT_EQ(decoded(boost::json::value_from(cloud)), cloud);
}

TEST(ModelProfileJson, StageMapsRefuseOddArraysAndKeepTheLaterOfTwoEntries)
{
    auto object = encoded(fixtures::localProfile("p1"));
    auto stages = object.at("stageConfigurations").as_array();

    auto odd = object;
    odd["stageConfigurations"] = boost::json::array{stages[0], stages[1], stages[2]};
    EXPECT_THROW(decoded(odd), json::DecodeError);

    auto unknownStage = object;
    unknownStage["stageConfigurations"] = boost::json::array{"summary", stages[1]};
    EXPECT_THROW(decoded(unknownStage), json::DecodeError);

    auto second = boost::json::value_from(fixtures::transcriptionStage("second-model"));
    auto twice = object;
    twice["stageConfigurations"] = boost::json::array{"transcription", stages[1], "transcription", second};
    EXPECT_EQ(decoded(twice).stageConfigurations.at(ModelStage::transcription).modelID, "second-model");
}

TEST(ModelProfileJson, OnlyTheOriginIsOptional)
{
    auto object = encoded(fixtures::localProfile("p1"));
    auto withoutOrigin = object;
    withoutOrigin.erase("endpointOrigin");
    EXPECT_FALSE(decoded(withoutOrigin).endpointOrigin.has_value());
    for (const char* key : {"isBuiltIn", "createdAt", "updatedAt", "revision", "credentialReferences"}) {
        auto missing = object;
        missing.erase(key);
        EXPECT_THROW(decoded(missing), json::DecodeError) << key;
    }
}

TEST(CredentialIDJson, IsAnObjectHoldingTheUpperCaseUuid)
{
    const auto reference = fixtures::credential(0xab);
    const auto value = boost::json::value_from(reference.credentialID);
    EXPECT_EQ(boost::json::serialize(value), R"({"rawValue":"00000000-0000-0000-0000-0000000000AB"})");
    EXPECT_EQ(boost::json::value_to<CredentialID>(
                  boost::json::parse(R"({"rawValue":"00000000-0000-0000-0000-0000000000ab"})")),
              reference.credentialID);
    EXPECT_THROW(boost::json::value_to<CredentialID>(boost::json::parse(R"("00000000-0000-0000-0000-0000000000AB")")),
                 json::DecodeError);
}

TEST(ModelProfile, BuiltInsAreReservedExactlyAndServeOneStageEach)
{
    const auto& speech = ModelProfile::builtInSpeechAnalyzer();
    EXPECT_TRUE(speech.isBuiltInOnDevice());
    EXPECT_EQ(speech.stageConfiguration(ModelStage::translation), nullptr);
    EXPECT_NE(ModelProfile::builtInTranslationSession().stageConfiguration(ModelStage::translation), nullptr);
    EXPECT_TRUE(ModelProfile::isBuiltInAppleProfileID(ModelProfileID{"builtin.apple.translation-session.v1"}));
    EXPECT_FALSE(ModelProfile::isBuiltInAppleProfileID(ModelProfileID{"builtin.apple.Translation-session.v1"}));
}

TEST(ModelProfile, EqualityTakesTheDates)
{
    const auto profile = fixtures::localProfile("p1");
    auto later = profile;
    later.updatedAt = profile.updatedAt.adding(1);
    EXPECT_NE(later, profile);
}

struct DeclarationCase {
    const char* name;
    const char* provider;
    StageConfiguration configuration;
    bool usable;
};

StageConfiguration translationWith(std::optional<Capability> capability, const char* target = "zh-Hant",
                                   const char* model = "m")
{
    auto configuration = fixtures::translationStage(model, std::move(capability));
    configuration.targetLanguage = core::LanguageTag{target};
    return configuration;
}

TEST(StageConfiguration, UsableLanguageDeclaration)
{
    const char* custom = "openai-compatible.v1";
    auto noTarget = translationWith(std::nullopt);
    noTarget.targetLanguage.reset();
    const DeclarationCase cases[] = {
        {"blank target, nothing declared", custom, translationWith(std::nullopt, "   "), false},
        {"target that is no tag, nothing declared", custom, translationWith(std::nullopt, "not a tag"), true},
        {"no target, nothing declared", custom, noTarget, false},
        {"transcription declaring pairs", custom,
         fixtures::transcriptionStage("m", Capability::enumeratedPairs({{{"en"}, {"ja"}}})), false},
        {"translation declaring sources", custom, translationWith(Capability::enumeratedSources({{"en"}})), false},
        {"empty sources", custom, fixtures::transcriptionStage("m", Capability::enumeratedSources({})), false},
        {"empty pairs", custom, translationWith(Capability::enumeratedPairs({})), false},
        {"ill-formed source tag", custom, fixtures::transcriptionStage("m", Capability::enumeratedSources({{"en US"}})),
         false},
        {"pair into the same language", custom, translationWith(Capability::enumeratedPairs({{{"en-US"}, {"en"}}})),
         false},
        {"pair en to zh-Hant", custom, translationWith(Capability::enumeratedPairs({{{"en"}, {"zh-Hant"}}})), true},
        // The catalog knows OpenAI transcription, whatever the stage declares.
        {"catalog default wins", "openai.official.v1",
         fixtures::transcriptionStage("  GPT-4o-Transcribe ", Capability::enumeratedSources({})), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.configuration.hasUsableLanguageDeclaration({c.provider}), c.usable) << c.name;
}

TEST(ModelProfile, EffectiveCapabilityPrefersTheCatalogThenTheDeclarationThenTheLanguages)
{
    auto openAI = fixtures::cloudProfile("c1");
    openAI.providerID = providers::ProviderID{"openai.official.v1"};
    const auto known = effectiveLanguageCapability(openAI, ModelStage::transcription);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(std::get<Capability::EnumeratedSources>(known->value).tags.size(), 100u);

    auto custom = fixtures::cloudProfile("c2");
    custom.stageConfigurations.at(ModelStage::translation) = translationWith(std::nullopt, "ja");
    EXPECT_EQ(effectiveLanguageCapability(custom, ModelStage::translation),
              Capability::enumeratedPairs({{{"en"}, {"ja"}}}));
    custom.stageConfigurations.erase(ModelStage::translation);
    EXPECT_FALSE(effectiveLanguageCapability(custom, ModelStage::translation).has_value());
}

}  // namespace
}  // namespace velmora::models
