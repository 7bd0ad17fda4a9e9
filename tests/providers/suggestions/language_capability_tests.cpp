#include "models/profile_fixtures.hpp"
#include "providers/suggestions/known_model_capability_catalog.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ModelLanguageCapability;
using models::ModelStage;
using Capability = models::ModelLanguageCapability;

TEST(KnownModelCapabilityCatalog, TheBuiltInCatalog)
{
    const auto& catalog = KnownModelCapabilityCatalog::builtIn();
    EXPECT_EQ(catalog.providerDefaults.size(), 3u);
    EXPECT_TRUE(catalog.modelOverrides.empty());
    const auto& sources =
        std::get<Capability::EnumeratedSources>(
            catalog.providerDefaults.at({ProviderID{"openai.official.v1"}, ModelStage::transcription}).value)
            .tags;
    ASSERT_EQ(sources.size(), 100u);
    EXPECT_EQ(sources.front().rawValue, "af");
    EXPECT_EQ(sources[29].rawValue, "haw");
    EXPECT_EQ(sources[97].rawValue, "yo");
    EXPECT_EQ(sources[98].rawValue, "zh-Hant");
    EXPECT_EQ(sources[99].rawValue, "zh-Hans");
    EXPECT_EQ(catalog.providerDefaults.at({ProviderID{"openai.official.v1"}, ModelStage::translation}),
              Capability::universal());
    EXPECT_EQ(catalog.providerDefaults.at({ProviderID{"google.gemini.official.v1"}, ModelStage::translation}),
              Capability::universal());
}

TEST(KnownModelCapabilityCatalog, EffectiveCapabilityOfAStageInPrecedence)
{
    // The provider default wins over what the profile declares, whatever the model's spelling.
    auto openAI = models::fixtures::cloudProfile("o");
    openAI.providerID = ProviderID{"openai.official.v1"};
    openAI.stageConfigurations.at(ModelStage::transcription).modelID = "  GPT-4o-Transcribe\n";
    const auto known = models::effectiveLanguageCapability(openAI, ModelStage::transcription);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->displaySummary(), "多語言（100 種）");

    // A model override of a catalog, keyed by the trimmed, lower-cased model, beats the default.
    KnownModelCapabilityCatalog catalog = KnownModelCapabilityCatalog::builtIn();
    const auto onlyJapanese = Capability::enumeratedSources({{"ja"}});
    catalog.modelOverrides.emplace(
        KnownModelCapabilityCatalog::OverrideKey{openAI.providerID, "gpt-4o-transcribe", ModelStage::transcription},
        onlyJapanese);
    EXPECT_EQ(models::effectiveLanguageCapability(openAI, ModelStage::transcription, catalog), onlyJapanese);

    // Without the catalog's knowledge: the declared capability, else the stage's own languages.
    auto custom = models::fixtures::localProfile("c");
    custom.providerID = ProviderID{"openai-compatible.v1"};
    custom.stageConfigurations.at(ModelStage::translation).targetLanguage = core::LanguageTag{"ja"};
    custom.stageConfigurations.at(ModelStage::translation).languageCapability.reset();
    const auto derived = models::effectiveLanguageCapability(custom, ModelStage::translation);
    EXPECT_EQ(derived, Capability::enumeratedPairs({{{"en"}, {"ja"}}}));
    EXPECT_EQ(derived->displaySummary(), "en→ja");
    EXPECT_EQ(models::effectiveLanguageCapability(custom, ModelStage::transcription), Capability::universal());

    // No configuration for the stage: nothing, whatever the catalog holds.
    openAI.stageConfigurations.erase(ModelStage::translation);
    EXPECT_EQ(models::effectiveLanguageCapability(openAI, ModelStage::translation), std::nullopt);
}

TEST(ModelLanguageCapability, DisplaySummary)
{
    const auto tags = [](std::size_t count) {
        std::vector<core::LanguageTag> list;
        for (std::size_t i = 0; i < count; ++i)
            list.push_back({"l" + std::to_string(i)});
        return list;
    };
    const auto pairs = [](std::size_t count) {
        std::vector<models::LanguagePair> list;
        for (std::size_t i = 0; i < count; ++i)
            list.push_back({{"s" + std::to_string(i)}, {"t" + std::to_string(i)}});
        return list;
    };
    const std::vector<std::pair<Capability, std::string>> cases = {
        {Capability::universal(), "不限語言"},
        {Capability::enumeratedSources({}), ""},
        {Capability::enumeratedSources(tags(1)), "l0"},
        {Capability::enumeratedSources(tags(4)), "l0、l1、l2、l3"},
        {Capability::enumeratedSources(tags(5)), "多語言（5 種）"},
        {Capability::enumeratedPairs({}), ""},
        {Capability::enumeratedPairs(pairs(2)), "s0→t0、s1→t1"},
        {Capability::enumeratedPairs(pairs(4)), "s0→t0、s1→t1、s2→t2、s3→t3"},
        {Capability::enumeratedPairs(pairs(5)), "多語言（5 組配對）"},
    };
    for (const auto& [capability, summary] : cases)
        EXPECT_EQ(capability.displaySummary(), summary) << summary;
}

TEST(ModelLanguageCapability, DerivedFromAStagesOwnLanguages)
{
    auto transcription = models::fixtures::transcriptionStage();
    EXPECT_EQ(models::derivedLanguageCapability(transcription), Capability::enumeratedSources({{"en-US"}}));
    auto translation = models::fixtures::translationStage();
    EXPECT_EQ(models::derivedLanguageCapability(translation), Capability::enumeratedPairs({{{"en"}, {"zh-Hant"}}}));
    translation.targetLanguage.reset();
    EXPECT_EQ(models::derivedLanguageCapability(translation), Capability::enumeratedPairs({}));
}

}  // namespace
}  // namespace velmora::providers
