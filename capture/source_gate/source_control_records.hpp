#pragma once
// The small immutable records with which source control fences its steps across a sleep: the
// gate's power state, the accepted sleep interruption with the capture it affects, the claim on
// stopping an interrupted capture, and the one terminal receipt every operation ends with. Each
// compares and hashes every field in declaration order; cases with payloads by case, then payload.
// (Case payloads carry no member initialisers, so that their variants stay default-constructible;
// a value-initialised payload holds nil identifiers.)

#include "capture/source_control/source_control_types.hpp"
#include "core/session/audio.hpp"
#include "core/source_diagnostics/source_diagnostics.hpp"
#include "platform/hash/member_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <variant>

namespace velmora::capture {

using core::SafeDiagnosticOutcome;
using core::SafeSourceFailureCategory;
using core::SafeSourceKind;

// The gate's last known power state.
struct SleepPowerObservationState {
    std::int64_t latestPowerEventGeneration = 0;  // events not above it are stale
    PowerObservation observed = PowerObservation::sleeping;
    bool currentIntentCleanupTerminal = false;  // the wake finished the current intent's cleanup

    auto tie() const { return std::tie(latestPowerEventGeneration, observed, currentIntentCleanupTerminal); }
    friend bool operator==(const SleepPowerObservationState& a, const SleepPowerObservationState& b)
    {
        return a.tie() == b.tie();
    }
};

// Which capture an accepted sleep interrupts.
struct SleepCaptureScope {
    struct Idle {
        auto tie() const { return std::tie(); }
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // An initial start that has not committed yet.
    struct PendingInitialStart {
        Uuid operationID;
        Uuid targetAssignmentID;
        auto tie() const { return std::tie(operationID, targetAssignmentID); }
        friend bool operator==(const PendingInitialStart& a, const PendingInitialStart& b)
        {
            return a.tie() == b.tie();
        }
    };
    // The bound assignment, the operation in flight then with its target, and a fresh identifier
    // for the interruption.
    struct Active {
        Uuid assignmentID;
        std::optional<Uuid> supersededOperationID;
        std::optional<Uuid> preparedTargetAssignmentID;
        Uuid interruptionClaimID;
        auto tie() const
        {
            return std::tie(assignmentID, supersededOperationID, preparedTargetAssignmentID, interruptionClaimID);
        }
        friend bool operator==(const Active& a, const Active& b) { return a.tie() == b.tie(); }
    };

    std::variant<Idle, PendingInitialStart, Active> value;

    auto tie() const { return std::tie(value); }
    friend bool operator==(const SleepCaptureScope& a, const SleepCaptureScope& b) { return a.tie() == b.tie(); }
};

// An accepted sleep interruption.
struct SleepInterruptionIntent {
    Uuid intentID{};
    std::int64_t acceptedEventGeneration = 0;
    SleepCaptureScope scope;
    std::int64_t acceptedSleepGeneration = 0;  // the gate's sleep generation after this intent
    std::int64_t acceptedAutomaticWorkGeneration = 0;  // the same for automatic work

    auto tie() const
    {
        return std::tie(intentID, acceptedEventGeneration, scope, acceptedSleepGeneration,
                        acceptedAutomaticWorkGeneration);
    }
    friend bool operator==(const SleepInterruptionIntent& a, const SleepInterruptionIntent& b)
    {
        return a.tie() == b.tie();
    }
};

// Who claimed an interrupted capture: a source interruption event or a sleep intent, by identifier.
struct CaptureInterruptionOwner {
    struct SourceEvent {
        Uuid id;
        auto tie() const { return std::tie(id); }
        friend bool operator==(const SourceEvent& a, const SourceEvent& b) { return a.tie() == b.tie(); }
    };
    struct SleepIntent {
        Uuid id;
        auto tie() const { return std::tie(id); }
        friend bool operator==(const SleepIntent& a, const SleepIntent& b) { return a.tie() == b.tie(); }
    };

    std::variant<SourceEvent, SleepIntent> value;

    auto tie() const { return std::tie(value); }
    friend bool operator==(const CaptureInterruptionOwner& a, const CaptureInterruptionOwner& b)
    {
        return a.tie() == b.tie();
    }
};

enum class CaptureInterruptionClaimState { pending, terminalTombstone };

// A claim on stopping the capture of one assignment after an interruption. Nothing in this system
// makes one; the gate's rules consult the (empty) claim map as written.
struct CaptureInterruptionClaim {
    Uuid claimID{};
    Uuid assignmentID{};
    std::int64_t sourceSessionGeneration = 0;
    CaptureInterruptionOwner owner;
    std::optional<Uuid> supersededOperationID;
    std::optional<Uuid> preparedTargetAssignmentID;
    CaptureInterruptionClaimState state = CaptureInterruptionClaimState::pending;
    bool cleanupTerminal = false;
    bool terminalReserved = false;
    bool noFallbackReserved = false;

    auto tie() const
    {
        return std::tie(claimID, assignmentID, sourceSessionGeneration, owner, supersededOperationID,
                        preparedTargetAssignmentID, state, cleanupTerminal, terminalReserved, noFallbackReserved);
    }
    friend bool operator==(const CaptureInterruptionClaim& a, const CaptureInterruptionClaim& b)
    {
        return a.tie() == b.tie();
    }
};

// What ended: a source operation (its lease's operation), a sleep intent or an interruption claim.
struct TerminalReceiptOwner {
    struct SourceOperationLease {
        Uuid id;
        auto tie() const { return std::tie(id); }
        friend bool operator==(const SourceOperationLease& a, const SourceOperationLease& b)
        {
            return a.tie() == b.tie();
        }
    };
    struct SleepIntent {
        Uuid id;
        auto tie() const { return std::tie(id); }
        friend bool operator==(const SleepIntent& a, const SleepIntent& b) { return a.tie() == b.tie(); }
    };
    struct CaptureInterruptionClaim {
        Uuid id;
        auto tie() const { return std::tie(id); }
        friend bool operator==(const CaptureInterruptionClaim& a, const CaptureInterruptionClaim& b)
        {
            return a.tie() == b.tie();
        }
    };

    std::variant<SourceOperationLease, SleepIntent, CaptureInterruptionClaim> value;

    auto tie() const { return std::tie(value); }
    friend bool operator==(const TerminalReceiptOwner& a, const TerminalReceiptOwner& b) { return a.tie() == b.tie(); }
};

// start: an initial start; switch: an explicit switch or a default rebind; interruption.
enum class TerminalReceiptFamily { start, switchFamily, interruption };

// The one terminal record of an operation, sleep interruption or claim, turned into one
// privacy-safe source diagnostic.
struct OperationTerminalReceipt {
    TerminalReceiptOwner owner;
    TerminalReceiptFamily terminalFamily = TerminalReceiptFamily::start;
    SafeDiagnosticOutcome outcome = SafeDiagnosticOutcome::success;
    std::optional<SafeSourceFailureCategory> safeFailure;  // absent on success
    SafeSourceKind safeSourceKind = SafeSourceKind::systemAudio;
    bool emitNoFallbackInvariant = false;  // set on failed switch-family receipts; not read by the conversion

    auto tie() const
    {
        return std::tie(owner, terminalFamily, outcome, safeFailure, safeSourceKind, emitNoFallbackInvariant);
    }
    friend bool operator==(const OperationTerminalReceipt& a, const OperationTerminalReceipt& b)
    {
        return a.tie() == b.tie();
    }
};

}  // namespace velmora::capture

template <>
struct velmora::json::EnumStrings<velmora::capture::CaptureInterruptionClaimState> {
    using S = velmora::capture::CaptureInterruptionClaimState;
    static constexpr std::array values{
        std::pair{S::pending, std::string_view{"pending"}},
        std::pair{S::terminalTombstone, std::string_view{"terminalTombstone"}},
    };
};

// `switchFamily` is the raw string "switch".
template <>
struct velmora::json::EnumStrings<velmora::capture::TerminalReceiptFamily> {
    using F = velmora::capture::TerminalReceiptFamily;
    static constexpr std::array values{
        std::pair{F::start, std::string_view{"start"}},
        std::pair{F::switchFamily, std::string_view{"switch"}},
        std::pair{F::interruption, std::string_view{"interruption"}},
    };
};

VELMORA_HASH_BY_TIE(velmora::capture::SleepPowerObservationState)
VELMORA_HASH_BY_TIE(velmora::capture::SleepCaptureScope)
VELMORA_HASH_BY_TIE(velmora::capture::SleepInterruptionIntent)
VELMORA_HASH_BY_TIE(velmora::capture::CaptureInterruptionOwner)
VELMORA_HASH_BY_TIE(velmora::capture::CaptureInterruptionClaim)
VELMORA_HASH_BY_TIE(velmora::capture::TerminalReceiptOwner)
VELMORA_HASH_BY_TIE(velmora::capture::OperationTerminalReceipt)
