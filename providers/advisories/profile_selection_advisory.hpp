// Why a listed profile cannot yet be chosen for a stage, told as a short title and a guidance text
// beside the profile's row in the model settings; computed afresh each time, never stored.
#pragma once

#include "models/document/availability_record.hpp"
#include "models/language/model_stage.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace velmora::providers {

enum class ProfileSelectionBlockReason {
    incompatibleProfile,
    stageUnsupported,
    credentialMissing,
    consentMissing,
    availabilityNotConfirmed,
};

struct ProfileSelectionAdvisory {
    models::ModelStage stage = models::ModelStage::transcription;
    ProfileSelectionBlockReason reason = ProfileSelectionBlockReason::incompatibleProfile;
    std::string title;
    std::string guidance;

    // The first block that applies to the profile's stage, or nothing when it may be chosen.
    // `isIncompatible`: the store reports that the stored profile needs re-entry;
    // `availabilityStatus`: the stage's status in the store; `hasValidCloudConsent`: the store holds
    // a valid cloud consent for the profile and stage now.
    static std::optional<ProfileSelectionAdvisory> evaluate(const models::ModelProfile& profile,
                                                            models::ModelStage stage, bool isIncompatible,
                                                            models::AvailabilityStatus availabilityStatus,
                                                            bool hasValidCloudConsent);

    auto tie() const { return std::tie(stage, reason, title, guidance); }
    friend bool operator==(const ProfileSelectionAdvisory& a, const ProfileSelectionAdvisory& b)
    {
        return a.tie() == b.tie();
    }
};

}  // namespace velmora::providers

template <>
struct velmora::json::EnumStrings<velmora::providers::ProfileSelectionBlockReason> {
    using E = velmora::providers::ProfileSelectionBlockReason;
    static constexpr std::array values{
        std::pair{E::incompatibleProfile, std::string_view{"incompatibleProfile"}},
        std::pair{E::stageUnsupported, std::string_view{"stageUnsupported"}},
        std::pair{E::credentialMissing, std::string_view{"credentialMissing"}},
        std::pair{E::consentMissing, std::string_view{"consentMissing"}},
        std::pair{E::availabilityNotConfirmed, std::string_view{"availabilityNotConfirmed"}},
    };
};

template <>
struct std::hash<velmora::providers::ProfileSelectionAdvisory> {
    size_t operator()(const velmora::providers::ProfileSelectionAdvisory& advisory) const noexcept;
};
