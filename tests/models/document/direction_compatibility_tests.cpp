#include "models/document/direction_compatibility.hpp"
#include "models/profile_fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::models {
namespace {

using Capability = ModelLanguageCapability;
using Issue = DirectionCompatibilityIssue;
using core::LanguageAssetState;
using core::LanguageCatalogSnapshot;
using core::SupportedLanguageEntry;

SupportedLanguageEntry entry(const char* tag, std::optional<LanguageAssetState> state, bool customOnly = false)
{
    return SupportedLanguageEntry{{tag}, tag, {}, std::move(state), customOnly, {}};
}

// The on-device catalog of this machine's kind: English speech installed, Spanish downloadable,
// an installed English-Spanish pair and no Chinese pair at all.
LanguageCatalogSnapshot onDeviceCatalog()
{
    LanguageCatalogSnapshot catalog;
    catalog.generation = 1;
    catalog.sourceEntries = {entry("en-US", LanguageAssetState::installed()),
                             entry("es", LanguageAssetState::downloadable()), entry("ja", std::nullopt, true)};
    catalog.targetsBySourceKey["en-Latn"] = {entry("es", LanguageAssetState::installed()),
                                             entry("zh-Hant", std::nullopt, true)};
    return catalog;
}

std::optional<Issue> evaluate(const char* source, const char* target, const LanguageCatalogSnapshot* catalog,
                              const StageSelections& selections = StageSelections::appleDefault(),
                              const std::vector<ModelProfile>& profiles = {})
{
    return evaluateDirectionCompatibility(selections, profiles, {source}, {target}, catalog);
}

TEST(DirectionCompatibility, UnusableDirectionsAreRefusedBeforeAnyProfile)
{
    const auto all = Issue::unsupportedByAllModels();
    EXPECT_EQ(evaluate("en", "en-GB", nullptr), all);
    EXPECT_EQ(evaluate("en US", "ja", nullptr), all);
    EXPECT_EQ(evaluate("zh-TW", "zh-Hant", nullptr), all);
}

TEST(DirectionCompatibility, TheOnDeviceProfilesFollowTheCatalogForEveryDirection)
{
    const auto catalog = onDeviceCatalog();
    auto stale = catalog;
    stale.isStale = true;
    // Without a fresh catalog nothing on the device is known to be ready, the default direction
    // included.
    EXPECT_EQ(evaluate("en", "zh-Hant", nullptr), Issue::assetsNotReady());
    EXPECT_EQ(evaluate("ja", "en", &stale), Issue::assetsNotReady());
    EXPECT_EQ(evaluate("en", "es", &catalog), std::nullopt);
    EXPECT_EQ(evaluate("en-GB", "es-ES", &catalog), std::nullopt);
    EXPECT_EQ(evaluate("es", "en", &catalog), Issue::unsupportedByAllModels());
    // Chinese targets offered only through custom models do not count for the on-device engine.
    EXPECT_EQ(evaluate("en", "zh-Hant", &catalog), Issue::unsupportedByAllModels());
}

TEST(DirectionCompatibility, TheSelectedModelIsBlamedOnlyWhenAnotherCouldServe)
{
    const auto catalog = onDeviceCatalog();
    auto asr = fixtures::localProfile("asr");
    asr.stageConfigurations.erase(ModelStage::translation);
    auto narrow = fixtures::localProfile("narrow");
    narrow.stageConfigurations.erase(ModelStage::transcription);
    narrow.stageConfigurations.at(ModelStage::translation).languageCapability =
        Capability::enumeratedPairs({{{"ja"}, {"en"}}});
    const StageSelections selections{{"asr"}, {"narrow"}, Date{0}};

    EXPECT_EQ(evaluate("ja", "fr", &catalog, selections, {asr, narrow}), Issue::unsupportedByAllModels());
    auto wide = fixtures::localProfile("wide");
    EXPECT_EQ(evaluate("ja", "fr", &catalog, selections, {asr, narrow, wide}),
              Issue::unsupportedBySelectedModel(ModelStage::translation));
    EXPECT_EQ(evaluate("ja", "en", &catalog, selections, {asr, narrow}), std::nullopt);
    EXPECT_EQ(evaluate("ja", "en", &catalog, StageSelections{{"gone"}, {"narrow"}, Date{0}}, {asr, narrow}),
              std::nullopt);
}

TEST(DirectionCompatibility, StageSupportOfTheOnDeviceProfiles)
{
    const auto catalog = onDeviceCatalog();
    const auto& speech = ModelProfile::builtInSpeechAnalyzer();
    const auto& translation = ModelProfile::builtInTranslationSession();
    EXPECT_EQ(stageDirectionSupport(speech, ModelStage::transcription, {"es"}, {"en"}, &catalog),
              (StageDirectionSupport{true, false}));
    EXPECT_EQ(stageDirectionSupport(speech, ModelStage::transcription, {"ja"}, {"en"}, &catalog),
              (StageDirectionSupport{false, false}));
    EXPECT_EQ(stageDirectionSupport(speech, ModelStage::translation, {"en"}, {"es"}, &catalog),
              (StageDirectionSupport{false, false}));
    EXPECT_EQ(stageDirectionSupport(translation, ModelStage::translation, {"en"}, {"es"}, &catalog),
              (StageDirectionSupport{true, true}));
}

}  // namespace
}  // namespace velmora::models
