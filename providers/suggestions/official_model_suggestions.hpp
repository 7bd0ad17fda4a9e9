// The curated models of the two official cloud providers, per stage, in the order the editor
// offers them, each with a label and a short note; the first of a list is the model a new stage
// of that provider starts with.
#pragma once

#include "models/language/model_stage.hpp"
#include "providers/identity/provider_id.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::providers {

// The version of the compiled-in lists, by which the editor names its candidate list.
inline constexpr std::string_view officialModelSuggestionsVersion = "official-model-suggestions-2026-08-v1";

enum class OfficialModelSuggestionLabel { stable, preview, datedSnapshot, previousGeneration };

// "穩定版", "預覽版", "固定日期版本" or "上一代穩定版".
std::string_view labelText(OfficialModelSuggestionLabel label);

struct OfficialModelSuggestion {
    std::string_view modelID;  // as the provider spells it
    OfficialModelSuggestionLabel label = OfficialModelSuggestionLabel::stable;
    std::string_view note;

    // The label text, " · ", the snapshot date when the identifier ends in one and " · ", then
    // the note.
    std::string displayText() const;

    // The date an identifier ends in ("gpt-4o-mini-transcribe-2025-12-15" gives "2025-12-15"),
    // as written: its last three hyphen-separated pieces, of 4, 2 and 2 ASCII digits, a month from
    // 1 to 12 and a day from 1 to 31 (no calendar check). Nothing for any other identifier.
    static std::optional<std::string> snapshotDate(std::string_view modelID);

    friend bool operator==(const OfficialModelSuggestion&, const OfficialModelSuggestion&) = default;
};

// The list of a provider's stage; empty for every provider and stage without one. Identifiers
// compare exactly.
std::span<const OfficialModelSuggestion> officialModelSuggestions(const ProviderID& providerID,
                                                                  models::ModelStage stage);

// The first entry of that list with exactly this model identifier, or nothing.
std::optional<OfficialModelSuggestion> officialModelSuggestion(const ProviderID& providerID, models::ModelStage stage,
                                                               std::string_view modelID);

}  // namespace velmora::providers
