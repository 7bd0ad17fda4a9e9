#include "providers/suggestions/official_model_suggestions.hpp"

#include <array>

namespace velmora::providers {

namespace {

constexpr std::array<std::string_view, 6> openAITranscription = {
    "gpt-4o-mini-transcribe", "gpt-live-transcribe", "gpt-realtime-whisper",
    "gpt-4o-transcribe", "gpt-4o-mini-transcribe-2025-12-15", "whisper-1"};
constexpr std::array<std::string_view, 6> openAITranslation = {
    "gpt-5.6", "gpt-5.4-mini", "gpt-5-mini", "gpt-5-2025-08-07", "gpt-4.1", "gpt-4.1-nano-2025-04-14"};
constexpr std::array<std::string_view, 9> geminiTranslation = {
    "gemini-3.6-flash", "gemini-3.5-flash", "gemini-3.5-flash-lite", "gemini-3.1-pro-preview", "gemini-3.1-flash-lite",
    "gemini-3-flash-preview", "gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"};

} // namespace

std::span<const std::string_view> officialModelSuggestionIDs(const ProviderID& providerID, models::ModelStage stage)
{
    if (providerID.rawValue == "openai.official.v1")
        return stage == models::ModelStage::transcription ? std::span<const std::string_view>(openAITranscription)
                                                          : std::span<const std::string_view>(openAITranslation);
    if (providerID.rawValue == "google.gemini.official.v1" && stage == models::ModelStage::translation)
        return geminiTranslation;
    return {};
}

} // namespace velmora::providers
