#include "providers/suggestions/official_model_suggestions.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace velmora::providers {

namespace {

using Label = OfficialModelSuggestionLabel;

constexpr std::array openAITranscription = {
    OfficialModelSuggestion{"gpt-4o-mini-transcribe", Label::stable, "低延遲與較低成本的即時語音識別"},
    OfficialModelSuggestion{"gpt-live-transcribe", Label::stable, "官方新的即時語音識別（多語言宣告）"},
    OfficialModelSuggestion{"gpt-realtime-whisper", Label::stable, "Realtime transcription 官方現行範例模型"},
    OfficialModelSuggestion{"gpt-4o-transcribe", Label::stable, "較高品質的語音識別"},
    OfficialModelSuggestion{"gpt-4o-mini-transcribe-2025-12-15", Label::datedSnapshot,
                            "固定行為與版本的 mini transcription snapshot"},
    OfficialModelSuggestion{"whisper-1", Label::previousGeneration, "相容性用途的上一代語音識別"},
};

constexpr std::array openAITranslation = {
    OfficialModelSuggestion{"gpt-5.6", Label::stable, "目前主流旗艦文字模型"},
    OfficialModelSuggestion{"gpt-5.4-mini", Label::stable, "速度、成本與品質的平衡選項"},
    OfficialModelSuggestion{"gpt-5-mini", Label::stable, "較低成本的 GPT-5 系列選項"},
    OfficialModelSuggestion{"gpt-5-2025-08-07", Label::datedSnapshot, "固定日期的 GPT-5 snapshot"},
    OfficialModelSuggestion{"gpt-4.1", Label::previousGeneration, "仍受 Responses API 支援的上一代文字模型"},
    OfficialModelSuggestion{"gpt-4.1-nano-2025-04-14", Label::datedSnapshot, "固定日期的輕量文字模型 snapshot"},
};

constexpr std::array geminiTranslation = {
    OfficialModelSuggestion{"gemini-3.6-flash", Label::stable, "目前主流低延遲 Gemini 文字模型"},
    OfficialModelSuggestion{"gemini-3.5-flash", Label::stable, "高效能 Flash 模型"},
    OfficialModelSuggestion{"gemini-3.5-flash-lite", Label::stable, "較低成本的 Flash-Lite 模型"},
    OfficialModelSuggestion{"gemini-3.1-pro-preview", Label::preview, "Pro 預覽模型；供應者可能調整或移除"},
    OfficialModelSuggestion{"gemini-3.1-flash-lite", Label::stable, "穩定版 Flash-Lite 模型"},
    OfficialModelSuggestion{"gemini-3-flash-preview", Label::preview, "Flash 預覽模型；供應者可能調整或移除"},
    OfficialModelSuggestion{"gemini-2.5-pro", Label::previousGeneration, "上一代高品質穩定模型"},
    OfficialModelSuggestion{"gemini-2.5-flash", Label::previousGeneration, "上一代低延遲穩定模型"},
    OfficialModelSuggestion{"gemini-2.5-flash-lite", Label::previousGeneration, "上一代低成本穩定模型"},
};

bool isDigits(std::string_view piece)
{
    return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view labelText(OfficialModelSuggestionLabel label)
{
    switch (label) {
    case Label::stable: return "穩定版";
    case Label::preview: return "預覽版";
    case Label::datedSnapshot: return "固定日期版本";
    case Label::previousGeneration: return "上一代穩定版";
    }
    return {};
}

std::string OfficialModelSuggestion::displayText() const
{
    std::string text(labelText(label));
    text += " · ";
    if (const auto date = snapshotDate(modelID))
        text += *date + " · ";
    text += note;
    return text;
}

std::optional<std::string> OfficialModelSuggestion::snapshotDate(std::string_view modelID)
{
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto hyphen = modelID.find('-', start);
        pieces.push_back(
            modelID.substr(start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start));
        if (hyphen == std::string_view::npos)
            break;
        start = hyphen + 1;
    }
    if (pieces.size() < 4)
        return std::nullopt;
    const auto year = pieces[pieces.size() - 3];
    const auto month = pieces[pieces.size() - 2];
    const auto day = pieces[pieces.size() - 1];
    if (year.size() != 4 || month.size() != 2 || day.size() != 2 || !isDigits(year) || !isDigits(month) ||
        !isDigits(day))
        return std::nullopt;
    const int monthValue = (month[0] - '0') * 10 + (month[1] - '0');
    const int dayValue = (day[0] - '0') * 10 + (day[1] - '0');
    if (monthValue < 1 || monthValue > 12 || dayValue < 1 || dayValue > 31)
        return std::nullopt;
    return std::string(year) + "-" + std::string(month) + "-" + std::string(day);
}

std::span<const OfficialModelSuggestion> officialModelSuggestions(const ProviderID& providerID,
                                                                  models::ModelStage stage)
{
    if (providerID.rawValue == providerIDs::openAIOfficial)
        return stage == models::ModelStage::transcription
            ? std::span<const OfficialModelSuggestion>(openAITranscription)
            : std::span<const OfficialModelSuggestion>(openAITranslation);
    if (providerID.rawValue == providerIDs::geminiOfficial && stage == models::ModelStage::translation)
        return geminiTranslation;
    return {};
}

std::optional<OfficialModelSuggestion> officialModelSuggestion(const ProviderID& providerID, models::ModelStage stage,
                                                               std::string_view modelID)
{
    const auto suggestions = officialModelSuggestions(providerID, stage);
    const auto found =
        std::find_if(suggestions.begin(), suggestions.end(),
                     [&](const OfficialModelSuggestion& suggestion) { return suggestion.modelID == modelID; });
    return found == suggestions.end() ? std::nullopt : std::optional(*found);
}

}  // namespace velmora::providers
