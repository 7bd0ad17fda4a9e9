#pragma once
// Values of source control that the capture service receives: the lease of one source operation,
// the token of a prepared producer and the power lease of a catalog refresh. The capture plan they
// carry is the selection model's CaptureRecipe.

#include "capture/selection/audio_source_selection.hpp"
#include "platform/hash/member_hash.hpp"
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

namespace velmora::capture {

using platform::Uuid;

enum class SourceControlOperationKind { initialStart, explicitSwitch, defaultRebind };

enum class PowerObservation { sleeping, awake };

// Names the gate that issued a power lease and the power-event generation it was issued for.
struct PowerGateCapability {
    Uuid gateIdentity{};
    std::int64_t issuedGeneration = 0;

    auto tie() const { return std::tie(gateIdentity, issuedGeneration); }
    friend bool operator==(const PowerGateCapability& a, const PowerGateCapability& b) { return a.tie() == b.tie(); }
};

// Permission to publish a catalog refresh only while no sleep intervenes; the catalog passes it
// back to the gate unread.
struct CatalogPowerObservationLease {
    std::int64_t powerEventGeneration = 0;
    PowerObservation expectedState = PowerObservation::awake;
    PowerGateCapability capability;

    auto tie() const { return std::tie(powerEventGeneration, expectedState, capability); }
    friend bool operator==(const CatalogPowerObservationLease& a, const CatalogPowerObservationLease& b)
    {
        return a.tie() == b.tie();
    }
};

// The lease of one accepted source operation; the activation guard compares it with the gate's
// current one (the snapshots against the gate's live generations). As a value it compares and
// hashes all seven fields.
struct SourceControlCommitLease {
    SourceControlOperationKind kind = SourceControlOperationKind::initialStart;
    Uuid operationID{};
    std::int64_t operationGeneration = 0;
    std::int64_t sleepGenerationSnapshot = 0;
    std::int64_t captureInterruptionGenerationSnapshot = 0;
    std::optional<Uuid> fromAssignmentID;  // absent for an initial start
    Uuid targetAssignmentID{};

    auto tie() const
    {
        return std::tie(kind, operationID, operationGeneration, sleepGenerationSnapshot,
                        captureInterruptionGenerationSnapshot, fromAssignmentID, targetAssignmentID);
    }
    friend bool operator==(const SourceControlCommitLease& a, const SourceControlCommitLease& b)
    {
        return a.tie() == b.tie();
    }
};

// Identifies one prepared producer; tokens match when all four fields are equal.
struct PreparedProducerToken {
    SourceControlOperationKind operationKind = SourceControlOperationKind::initialStart;
    Uuid preparationID{};
    std::optional<Uuid> fromAssignmentID;
    std::optional<Uuid> targetAssignmentID;

    auto tie() const { return std::tie(operationKind, preparationID, fromAssignmentID, targetAssignmentID); }
    friend bool operator==(const PreparedProducerToken& a, const PreparedProducerToken& b)
    {
        return a.tie() == b.tie();
    }
};

}  // namespace velmora::capture

template <>
struct velmora::json::EnumStrings<velmora::capture::SourceControlOperationKind> {
    using K = velmora::capture::SourceControlOperationKind;
    static constexpr std::array values{
        std::pair{K::initialStart, std::string_view{"initialStart"}},
        std::pair{K::explicitSwitch, std::string_view{"explicitSwitch"}},
        std::pair{K::defaultRebind, std::string_view{"defaultRebind"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::capture::PowerObservation> {
    using P = velmora::capture::PowerObservation;
    static constexpr std::array values{
        std::pair{P::sleeping, std::string_view{"sleeping"}},
        std::pair{P::awake, std::string_view{"awake"}},
    };
};

VELMORA_HASH_BY_TIE(velmora::capture::PowerGateCapability)
VELMORA_HASH_BY_TIE(velmora::capture::CatalogPowerObservationLease)
VELMORA_HASH_BY_TIE(velmora::capture::SourceControlCommitLease)
VELMORA_HASH_BY_TIE(velmora::capture::PreparedProducerToken)
