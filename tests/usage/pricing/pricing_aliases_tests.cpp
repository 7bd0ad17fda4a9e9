// Model identifiers to price table keys, and the price display of a profile's stage.

#include "pricing_fixtures.hpp"
#include "usage/pricing/pricing_aliases.hpp"

#include <gtest/gtest.h>

namespace velmora::usage {
namespace {

using namespace testing;
using models::ModelStage;

providers::ProviderID provider(std::string_view id) { return providers::ProviderID{std::string(id)}; }

TEST(PricingAliases, ExplicitRowsPerProviderAndNothingElse)
{
    const auto& table = PricingModelAliasTable::builtIn();
    EXPECT_EQ(table.version(), "pricing-alias-v3");
    EXPECT_EQ(table.rows().size(), 28u);
    struct Case {
        std::string_view provider;
        std::string modelID;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"openai.official.v1", "gpt-4o-mini", "gpt-4o-mini"},
        {"openai.official.v1", "whisper-1", "whisper-1"},
        {"google.gemini.official.v1", "gemini-2.5-flash", "gemini/gemini-2.5-flash"},
        {"openai.official.v1", "GPT-4o-mini", std::nullopt},
        {"openai.official.v1", " gpt-4o-mini", std::nullopt},
        {"openai.official.v1", "gpt-4o-mini ", std::nullopt},
        {"google.gemini.official.v1", "models/gemini-2.5-flash", std::nullopt},
        {"google.gemini.official.v1", "gpt-4o", std::nullopt},
        {"openai-compatible.v1", "gpt-4o", std::nullopt},
        {"ollama.native.v1", "gpt-4o-mini", std::nullopt},
        {"openai.official.v1", "gpt-9-future", std::nullopt},
        {"openai.official.v1", "", std::nullopt},
        {"openai.official.v1", std::string(513, 'g'), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.sourceModelKey(provider(c.provider), c.modelID), c.key) << c.provider << " " << c.modelID;

    // Canonically equivalent spellings find the same row; an identifier of 512 bytes is looked up.
    const PricingModelAliasTable accented(
        "t", {{provider("p"), "mod\u00e8le", "key-1"}, {provider("p"), std::string(512, 'm'), "key-2"}});
    EXPECT_EQ(accented.sourceModelKey(provider("p"), "mode\u0300le"), "key-1");
    EXPECT_EQ(accented.sourceModelKey(provider("p"), std::string(512, 'm')), "key-2");
}

TEST(PricingSnapshotLookup, TheFirstRecordOfTheKey)
{
    const auto snapshot = sampleSnapshot(PricingOrigins::publicSite());
    ASSERT_NE(snapshot.record("gpt-4o-mini"), nullptr);
    EXPECT_EQ(snapshot.record("gpt-4o-mini")->prices.size(), 3u);
    EXPECT_EQ(snapshot.record("GPT-4o-mini"), nullptr);
    EXPECT_EQ(snapshot.record("whisper-1"), nullptr);
}

models::ModelProfile cloudProfile(std::string_view providerID, std::string modelID,
                                  models::ExecutionLocation location = models::ExecutionLocation::cloudService)
{
    models::ModelProfile profile;
    profile.id = models::ModelProfileID{"profile-1"};
    profile.providerID = provider(providerID);
    profile.executionLocation = location;
    models::StageConfiguration stage;
    stage.stage = ModelStage::translation;
    stage.modelID = std::move(modelID);
    profile.stageConfigurations.emplace(ModelStage::translation, std::move(stage));
    return profile;
}

TEST(PricingDisplay, StatesRowsAndSourceFollowTheSnapshot)
{
    const auto& origins = PricingOrigins::publicSite();
    const auto browser = PricingSourceIdentity::liteLLM(origins).browserURL;
    auto snapshot = sampleSnapshot(origins);
    const auto openAI = cloudProfile("openai.official.v1", "gpt-4o-mini");

    auto shown = pricingDisplaySummary(openAI, ModelStage::translation, snapshot, false);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state, PricingDisplayState::freshValid);
    ASSERT_EQ(shown->rows.size(), 3u);
    EXPECT_EQ(shown->rows[1],
              (PricingDisplayRow{PricingMetric::inputTokens, PricingUnit::usdPerMillionTokens,
                                 PricingCondition::standard, amount("0.15")}));
    EXPECT_EQ(shown->dataDate, snapshot.version.dataDate);
    EXPECT_EQ(shown->lastSuccessfulRefreshAt, snapshot.lastSuccessfulRefreshAt);
    EXPECT_EQ(shown->sourceURL, browser);
    EXPECT_EQ(shown->modelID, "gpt-4o-mini");

    // A stale snapshot while a refresh runs keeps its prices, flagged.
    snapshot.freshness = PricingSnapshotFreshness::stale;
    shown = pricingDisplaySummary(openAI, ModelStage::translation, snapshot, true);
    EXPECT_EQ(shown->state, PricingDisplayState::staleValid);
    EXPECT_TRUE(shown->isRefreshing);

    // Listed model without a record, a record without prices, an unlisted model the table holds.
    for (const auto& [profile, snap] : {
             std::pair{cloudProfile("openai.official.v1", "whisper-1"), snapshot},
             std::pair{cloudProfile("openai.official.v1", "gpt-4o-mini"),
                       [&] {
                           auto s = snapshot;
                           s.records[1].prices.clear();
                           return s;
                       }()},
             std::pair{cloudProfile("openai.official.v1", "gemini/gemini-2.5-flash"), snapshot},
         }) {
        shown = pricingDisplaySummary(profile, ModelStage::translation, snap, false);
        EXPECT_EQ(shown->state, PricingDisplayState::noMatchingRecord)
            << profile.stageConfigurations.begin()->second.modelID;
        EXPECT_TRUE(shown->rows.empty());
        EXPECT_EQ(shown->dataDate, snapshot.version.dataDate);
    }

    // Without a snapshot: refreshing while a refresh runs, otherwise nothing valid.
    shown = pricingDisplaySummary(openAI, ModelStage::translation, std::nullopt, true);
    EXPECT_EQ(shown->state, PricingDisplayState::refreshing);
    EXPECT_EQ(shown->sourceURL, browser);
    EXPECT_EQ(shown->lastSuccessfulRefreshAt, std::nullopt);
    EXPECT_EQ(pricingDisplaySummary(openAI, ModelStage::translation, std::nullopt, false)->state,
              PricingDisplayState::noValidSnapshot);
}

TEST(PricingDisplay, OnlyCloudProfilesThatConfigureTheStage)
{
    const auto snapshot = sampleSnapshot(PricingOrigins::publicSite());
    EXPECT_FALSE(pricingDisplaySummary(
        cloudProfile("openai.official.v1", "gpt-4o-mini", models::ExecutionLocation::localService),
        ModelStage::translation, snapshot, false));
    EXPECT_FALSE(pricingDisplaySummary(cloudProfile("openai.official.v1", "gpt-4o-mini"), ModelStage::transcription,
                                       snapshot, false));
    EXPECT_FALSE(pricingDisplaySummary(models::ModelProfile::builtInTranslationSession(), ModelStage::translation,
                                       snapshot, false));
}

// A row reads as its metric's name, with a special condition in fullwidth parentheses; its identity
// is metric and condition only, so a row with another unit keeps its place in a list.
TEST(PricingDisplay, RowLabelsAndIdentities)
{
    const struct {
        PricingMetric metric;
        PricingCondition condition;
        const char* label;
        const char* id;
    } cases[] = {
        {PricingMetric::inputTokens, PricingCondition::standard, "文字輸入", "inputTokens|standard"},
        {PricingMetric::cacheReadInputTokens, PricingCondition::cacheRead, "Cache read 輸入（Cache read）",
         "cacheReadInputTokens|cacheRead"},
        {PricingMetric::outputTokens, PricingCondition::batch, "文字輸出（Batch）", "outputTokens|batch"},
        {PricingMetric::inputTokens, PricingCondition::priority, "文字輸入（Priority）", "inputTokens|priority"},
        {PricingMetric::inputSeconds, PricingCondition::longContext, "輸入音訊時間（Long context）",
         "inputSeconds|longContext"},
        {PricingMetric::request, PricingCondition::cacheWrite, "Request（Cache write）", "request|cacheWrite"},
    };
    for (const auto& c : cases) {
        const PricingDisplayRow row{c.metric, PricingUnit::usdPerMillionTokens, c.condition, amount("1")};
        EXPECT_EQ(row.displayLabel(), c.label);
        EXPECT_EQ(row.id(), c.id);
        auto perSecond = row;
        perSecond.unit = PricingUnit::usdPerSecond;
        EXPECT_EQ(perSecond.id(), row.id());
        EXPECT_NE(perSecond, row);
    }
    const auto summary = pricingDisplaySummary(cloudProfile("openai.official.v1", "gpt-4o-mini"),
                                               ModelStage::translation, std::nullopt, false);
    EXPECT_EQ(summary->id(), "profile-1|translation");
}

}  // namespace
}  // namespace velmora::usage
