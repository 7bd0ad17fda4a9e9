// The stored outcome of one availability check of one profile stage, and the rule that matches a
// record to a profile, a stage and a language direction.
#pragma once

#include "core/language/language_direction.hpp"
#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/json/json.hpp"
#include "providers/endpoint/validated_provider_route.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::models {

enum class AvailabilityStatus { unchecked, checking, available, unavailable, timedOut, stale };

struct AvailabilityRecord {
    ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ModelStage stage = ModelStage::transcription;
    std::int64_t generation = 0;
    AvailabilityStatus status = AvailabilityStatus::unchecked;
    std::optional<std::string> capabilityFingerprint;
    std::optional<providers::ValidatedProviderRoute> validatedRoute;
    std::optional<std::string> safeDiagnosticCode;
    std::optional<std::string> userMessage;
    std::optional<Date> checkedAt;
    // A record without one counts as made for en to zh-Hant.
    std::optional<core::LanguageDirection> validatedDirection;

    // checkedAt present and the status one of available, unavailable, timedOut, stale.
    bool isCompleted() const;
    // The validated direction, or en to zh-Hant.
    core::LanguageDirection recordDirection() const;
    // Completed, of the profile's identifier and revision, of the stage, and made for a direction
    // whose languages have the same identity keys as the given one.
    bool matches(const ModelProfile& profile, ModelStage stage, const core::LanguageDirection& direction) const;

    friend bool operator==(const AvailabilityRecord&, const AvailabilityRecord&) = default;
};

// Names one and the same check: identifier, revision, stage and the identity keys of the record's
// direction.
struct AvailabilityRecordIdentity {
    ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ModelStage stage = ModelStage::transcription;
    std::string sourceKey;
    std::string targetKey;

    static AvailabilityRecordIdentity of(const AvailabilityRecord& record);

    friend auto operator<=>(const AvailabilityRecordIdentity& a, const AvailabilityRecordIdentity& b)
    {
        if (auto c = a.profileID.rawValue <=> b.profileID.rawValue; c != 0)
            return c;
        if (auto c = a.profileRevision <=> b.profileRevision; c != 0)
            return c;
        if (auto c = a.stage <=> b.stage; c != 0)
            return c;
        if (auto c = a.sourceKey <=> b.sourceKey; c != 0)
            return c;
        return a.targetKey <=> b.targetKey;
    }
    friend bool operator==(const AvailabilityRecordIdentity&, const AvailabilityRecordIdentity&) = default;
};

// Whether two directions name the same languages (identity keys of sources and of targets).
bool directionsMatch(const core::LanguageDirection& a, const core::LanguageDirection& b);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, AvailabilityStatus status);
AvailabilityStatus tag_invoke(const boost::json::value_to_tag<AvailabilityStatus>&, const boost::json::value& jv);
// JSON: the five non-optional members always, the optional ones only when present.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const AvailabilityRecord& record);
AvailabilityRecord tag_invoke(const boost::json::value_to_tag<AvailabilityRecord>&, const boost::json::value& jv);

}  // namespace velmora::models

template <>
struct velmora::json::EnumStrings<velmora::models::AvailabilityStatus> {
    using S = velmora::models::AvailabilityStatus;
    static constexpr std::array values{
        std::pair{S::unchecked, std::string_view{"unchecked"}},
        std::pair{S::checking, std::string_view{"checking"}},
        std::pair{S::available, std::string_view{"available"}},
        std::pair{S::unavailable, std::string_view{"unavailable"}},
        std::pair{S::timedOut, std::string_view{"timedOut"}},
        std::pair{S::stale, std::string_view{"stale"}},
    };
};
