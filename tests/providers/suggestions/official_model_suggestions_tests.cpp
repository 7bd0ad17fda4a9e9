#include "providers/suggestions/official_model_suggestions.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::providers {
namespace {

using models::ModelStage;

std::vector<std::string_view> modelIDs(std::span<const OfficialModelSuggestion> suggestions)
{
    std::vector<std::string_view> ids;
    for (const auto& suggestion : suggestions)
        ids.push_back(suggestion.modelID);
    return ids;
}

TEST(OfficialModelSuggestions, ListsOfTheOfficialProvidersInOrder)
{
    const ProviderID openAI{"openai.official.v1"};
    const ProviderID gemini{"google.gemini.official.v1"};
    EXPECT_EQ(modelIDs(officialModelSuggestions(openAI, ModelStage::transcription)),
              (std::vector<std::string_view>{"gpt-4o-mini-transcribe", "gpt-live-transcribe", "gpt-realtime-whisper",
                                             "gpt-4o-transcribe", "gpt-4o-mini-transcribe-2025-12-15", "whisper-1"}));
    EXPECT_EQ(modelIDs(officialModelSuggestions(openAI, ModelStage::translation)),
              (std::vector<std::string_view>{"gpt-5.6", "gpt-5.4-mini", "gpt-5-mini", "gpt-5-2025-08-07", "gpt-4.1",
                                             "gpt-4.1-nano-2025-04-14"}));
    const auto geminiList = officialModelSuggestions(gemini, ModelStage::translation);
    ASSERT_EQ(geminiList.size(), 9u);
    EXPECT_EQ(geminiList.front().modelID, "gemini-3.6-flash");
    EXPECT_EQ(geminiList[3].label, OfficialModelSuggestionLabel::preview);
    EXPECT_EQ(geminiList.back().modelID, "gemini-2.5-flash-lite");

    EXPECT_TRUE(officialModelSuggestions(gemini, ModelStage::transcription).empty());
    for (const auto& provider : ProviderID::allCases()) {
        if (provider != openAI && provider != gemini) {
            EXPECT_TRUE(officialModelSuggestions(provider, ModelStage::transcription).empty()) << provider.rawValue;
            EXPECT_TRUE(officialModelSuggestions(provider, ModelStage::translation).empty()) << provider.rawValue;
        }
    }
}

TEST(OfficialModelSuggestions, LookupComparesIdentifiersExactly)
{
    const ProviderID openAI{"openai.official.v1"};
    const auto found = officialModelSuggestion(openAI, ModelStage::transcription, "gpt-4o-transcribe");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->note, "較高品質的語音識別");
    EXPECT_FALSE(officialModelSuggestion(openAI, ModelStage::transcription, "GPT-4o-Transcribe").has_value());
    EXPECT_FALSE(officialModelSuggestion(openAI, ModelStage::translation, "gpt-4o-transcribe").has_value());
    EXPECT_FALSE(
        officialModelSuggestion(ProviderID{"OpenAI.official.v1"}, ModelStage::transcription, "gpt-4o-transcribe"));
}

TEST(OfficialModelSuggestions, DisplayTextNamesLabelSnapshotDateAndNote)
{
    const ProviderID openAI{"openai.official.v1"};
    EXPECT_EQ(
        officialModelSuggestion(openAI, ModelStage::transcription, "gpt-4o-mini-transcribe-2025-12-15")->displayText(),
        "固定日期版本 · 2025-12-15 · 固定行為與版本的 mini transcription snapshot");
    EXPECT_EQ(officialModelSuggestion(openAI, ModelStage::transcription, "whisper-1")->displayText(),
              "上一代穩定版 · 相容性用途的上一代語音識別");
    EXPECT_EQ(officialModelSuggestion(ProviderID{"google.gemini.official.v1"}, ModelStage::translation,
                                      "gemini-3.1-pro-preview")
                  ->displayText(),
              "預覽版 · Pro 預覽模型；供應者可能調整或移除");
    EXPECT_EQ(labelText(OfficialModelSuggestionLabel::stable), "穩定版");
}

TEST(OfficialModelSuggestions, SnapshotDateOfAnIdentifier)
{
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"gpt-4o-mini-transcribe-2025-12-15", "2025-12-15"},
        {"gpt-5-2025-08-07", "2025-08-07"},
        {"a-2025-02-31", "2025-02-31"},  // no calendar check
        {"gemini-2.5-flash-lite", std::nullopt},
        {"m-2025-13-01", std::nullopt},  // month 13
        {"m-2025-00-10", std::nullopt},  // month 0
        {"m-2025-12-32", std::nullopt},  // day 32
        {"2025-12-15", std::nullopt},  // only three pieces
        {"m-25-12-15", std::nullopt},  // two-digit year
        {"m-2025-1-15", std::nullopt},  // one-digit month
        {"m-2025-12-1a", std::nullopt},  // not digits
        {"m-2025-+1-15", std::nullopt},  // a sign is no digit
        {"m--2025-12-15", "2025-12-15"},  // empty pieces are kept, and the date is still last
        {"m-2025-12-15-", std::nullopt},  // a trailing hyphen leaves an empty last piece
    };
    for (const auto& [model, date] : cases)
        EXPECT_EQ(OfficialModelSuggestion::snapshotDate(model), date) << model;
}

}  // namespace
}  // namespace velmora::providers
