#pragma once
// Values of source control that the capture service receives: the lease of one source operation,
// the token of a prepared producer and the resolved capture plan of a selection.

#include "capture/selection/audio_source_selection.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>


namespace velmora::capture {

using platform::Uuid;

enum class SourceControlOperationKind { initialStart, explicitSwitch, defaultRebind };

enum class PowerObservation { sleeping, awake };

// Names the gate that issued a power lease and the power-event generation it was issued for.
struct PowerGateCapability {
    Uuid gateIdentity{};
    std::int64_t issuedGeneration = 0;

    friend bool operator==(const PowerGateCapability&, const PowerGateCapability&) = default;
};

// Permission to publish a catalog refresh only while no sleep intervenes; the catalog passes it
// back to the gate unread.
struct CatalogPowerObservationLease {
    std::int64_t powerEventGeneration = 0;
    PowerObservation expectedState = PowerObservation::awake;
    PowerGateCapability capability;

    friend bool operator==(const CatalogPowerObservationLease&, const CatalogPowerObservationLease&) = default;
};

// The lease of one accepted source operation; the activation guard compares it with the gate's
// current one.
struct SourceControlCommitLease {
    SourceControlOperationKind kind = SourceControlOperationKind::initialStart;
    Uuid operationID{};
    std::int64_t operationGeneration = 0;
    std::int64_t sleepGenerationSnapshot = 0;
    std::int64_t captureInterruptionGenerationSnapshot = 0;
    std::optional<Uuid> fromAssignmentID;  // absent for an initial start
    Uuid targetAssignmentID{};

    friend bool operator==(const SourceControlCommitLease&, const SourceControlCommitLease&) = default;
};

// Identifies one prepared producer; tokens match when all four fields are equal.
struct PreparedProducerToken {
    SourceControlOperationKind operationKind = SourceControlOperationKind::initialStart;
    Uuid preparationID{};
    std::optional<Uuid> fromAssignmentID;
    std::optional<Uuid> targetAssignmentID;

    friend bool operator==(const PreparedProducerToken&, const PreparedProducerToken&) = default;
};

// The resolved capture plan of a selection; the capture service hands it to its recipe factory.
struct CaptureRecipe {
    struct AllSystemAudio {
        std::int64_t catalogGeneration = 0;
        friend bool operator==(const AllSystemAudio&, const AllSystemAudio&) = default;
    };
    struct Application {
        std::string mainBundleIdentifier;
        std::set<std::string> captureBundleIdentifiers;
        std::vector<std::uint32_t> captureProcessObjectIDs;
        std::int64_t catalogGeneration = 0;
        friend bool operator==(const Application&, const Application&) = default;
    };
    struct Microphone {
        MicrophoneSourceReference selection;
        std::optional<std::string> resolvedDeviceUID;
        std::int64_t catalogGeneration = 0;
        friend bool operator==(const Microphone&, const Microphone&) = default;
    };

    std::variant<AllSystemAudio, Application, Microphone> value;

    friend bool operator==(const CaptureRecipe&, const CaptureRecipe&) = default;
};

// The source capture is bound to after a committed source operation. `assignmentID` is the commit
// lease's target assignment; `sourceEpoch` grows by one with every committed assignment.
struct ActiveSourceAssignment {
    Uuid assignmentID{};
    AudioSourceSelection selection;
    CaptureRecipe captureRecipe;
    std::int64_t sourceEpoch = 0;

    // Selections compare by identity, so a renamed device or application is still the same binding.
    friend bool operator==(const ActiveSourceAssignment& a, const ActiveSourceAssignment& b)
    {
        return a.assignmentID == b.assignmentID && isSameSource(a.selection, b.selection)
            && a.captureRecipe == b.captureRecipe && a.sourceEpoch == b.sourceEpoch;
    }
};

}  // namespace velmora::capture
