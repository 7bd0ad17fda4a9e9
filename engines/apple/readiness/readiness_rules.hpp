// Whether a caption session may start with the models selected for it: the values the readiness
// coordinator publishes and the rules that compute them from the selection and the on-device
// asset states. Pure functions.
#pragma once

#include "engines/apple/assets/asset_states.hpp"
#include "models/document/profile_document.hpp"
#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "models/profiles/model_profile.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::engines::apple {

struct ModelReadinessState {
    enum class Kind { preparing, blocked, ready };

    Kind kind = Kind::preparing;
    double progress = 0.0;  // preparing only
    std::string reason;  // blocked only: the user text

    static ModelReadinessState preparing(double progress) { return {Kind::preparing, progress, {}}; }
    static ModelReadinessState blocked(std::string reason) { return {Kind::blocked, 0.0, std::move(reason)}; }
    static ModelReadinessState ready() { return {Kind::ready, 0.0, {}}; }

    friend bool operator==(const ModelReadinessState& a, const ModelReadinessState& b)
    {
        if (a.kind != b.kind)
            return false;
        if (a.kind == Kind::preparing)
            return a.progress == b.progress;
        if (a.kind == Kind::blocked)
            return a.reason == b.reason;
        return true;
    }
};

std::string_view toString(ModelReadinessState::Kind kind);

// The profile selected for one stage, as far as readiness needs it.
struct ModelReadinessStageIdentity {
    models::ModelProfileID profileID;
    std::int64_t revision = 0;  // 0 when the profile is not found
    std::optional<models::ExecutionLocation> executionLocation;  // empty when not found
    bool isSelectable = false;
    std::optional<std::string> blockReason;  // only when not selectable

    friend bool operator==(const ModelReadinessStageIdentity&, const ModelReadinessStageIdentity&) = default;
};

struct ModelReadinessSelectionState {
    models::ModelProfileLoadStatus loadStatus = models::ModelProfileLoadStatus::notLoaded;
    std::optional<ModelReadinessStageIdentity> transcription;
    std::optional<ModelReadinessStageIdentity> translation;

    friend bool operator==(const ModelReadinessSelectionState&, const ModelReadinessSelectionState&) = default;
};

using OptionalSelection = std::optional<ModelReadinessSelectionState>;

// The stage's name, "：" and why its selected profile cannot be used. `checkedElsewhere`: the
// directions the profile's stage passed its check in while the current one is all it lacks.
std::string stageBlockText(models::ModelStage stage, const models::ModelProfile* profile, bool hasValidCloudConsent,
                           const std::vector<core::LanguageDirection>& checkedElsewhere = {});

// Why the selection blocks a start, or nothing.
std::optional<std::string> selectionBlockReason(const OptionalSelection& selection);

// The stages that run on this computer. A missing profile document (the first launch) counts as
// the built-in profiles, which run here.
std::vector<models::ModelStage> onDeviceStages(const OptionalSelection& selection);

ModelReadinessState readinessState(const OptionalSelection& selection, const AppleAssetStates& stageStates);

// A failed on-device asset that a new preparation round may mend.
bool hasRetryableAssetFailure(const OptionalSelection& selection, const AppleAssetStates& stageStates);
// An on-device translation pair that must be downloaded from the language settings first.
bool needsTranslationPairDownload(const OptionalSelection& selection, const AppleAssetStates& stageStates);
// An on-device stage whose speech language the device cannot recognise: another language
// direction mends it, preparing again does not.
bool speechLanguageUnsupported(const OptionalSelection& selection, const AppleAssetStates& stageStates);

}  // namespace velmora::engines::apple
