// Whether a language direction can run with the selected profiles, and if not, why; and whether
// the languages of a transcription profile can feed a translation profile.
#pragma once

#include "core/catalog/catalog_values.hpp"
#include "core/language/language_tag.hpp"
#include "models/document/stage_selections.hpp"
#include "models/profiles/model_profile.hpp"

#include <optional>
#include <span>
#include <variant>

namespace velmora::models {

struct DirectionCompatibilityIssue {
    // The selected profile cannot serve the direction at that stage, but another profile could.
    struct UnsupportedBySelectedModel {
        ModelStage stage = ModelStage::transcription;
        friend bool operator==(const UnsupportedBySelectedModel&, const UnsupportedBySelectedModel&) = default;
    };
    // No profile can serve the direction at one of the stages, or the direction is unusable.
    struct UnsupportedByAllModels {
        friend bool operator==(const UnsupportedByAllModels&, const UnsupportedByAllModels&) = default;
    };
    // The selected profiles support the direction, but an on-device language asset it needs is
    // not installed (or its state is not known yet).
    struct AssetsNotReady {
        friend bool operator==(const AssetsNotReady&, const AssetsNotReady&) = default;
    };

    std::variant<UnsupportedBySelectedModel, UnsupportedByAllModels, AssetsNotReady> value;

    static DirectionCompatibilityIssue unsupportedBySelectedModel(ModelStage stage)
    {
        return {UnsupportedBySelectedModel{stage}};
    }
    static DirectionCompatibilityIssue unsupportedByAllModels() { return {UnsupportedByAllModels{}}; }
    static DirectionCompatibilityIssue assetsNotReady() { return {AssetsNotReady{}}; }

    friend bool operator==(const DirectionCompatibilityIssue&, const DirectionCompatibilityIssue&) = default;
};

struct StageDirectionSupport {
    bool supported = false;
    // Meaningful only when supported.
    bool ready = false;
    friend bool operator==(const StageDirectionSupport&, const StageDirectionSupport&) = default;
};

// Whether a profile's stage serves the direction. User profiles answer from their effective
// capability and are always ready. The built-in on-device profiles answer from the language
// catalog for every direction: without a fresh catalog they are supported but not ready.
StageDirectionSupport stageDirectionSupport(const ModelProfile& profile, ModelStage stage,
                                            const core::LanguageTag& source, const core::LanguageTag& target,
                                            const core::LanguageCatalogSnapshot* catalog);

// Nothing when the direction can run with the selected profiles.
std::optional<DirectionCompatibilityIssue> evaluateDirectionCompatibility(const StageSelections& selections,
                                                                          std::span<const ModelProfile> profiles,
                                                                          const core::LanguageTag& source,
                                                                          const core::LanguageTag& target,
                                                                          const core::LanguageCatalogSnapshot* catalog);

// Whether the languages the transcription profile can output can be fed to the translation
// profile.
bool stageLanguagesAreCompatible(const ModelProfile& transcription, const ModelProfile& translation);

}  // namespace velmora::models

template <>
struct std::hash<velmora::models::DirectionCompatibilityIssue> {
    size_t operator()(const velmora::models::DirectionCompatibilityIssue& issue) const noexcept;
};
