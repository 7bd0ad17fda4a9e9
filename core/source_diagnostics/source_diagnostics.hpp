// The privacy-safe vocabulary of audio-source activity and the optional seam through which the
// source catalog and the source-control chain could hand records of it to a sink. Records hold
// fixed codes only: never an application's or a microphone's name or identifier.
#pragma once

#include "capture/selection/audio_source_selection.hpp"
#include "core/session/audio.hpp"
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace velmora::core {

using platform::Uuid;

enum class CatalogKindGroup { applications, microphones };

enum class SourceDiagnosticFamily {
    catalogStarted,
    catalogTerminal,
    sourceStart,
    sourceSwitch,
    barrier,
    interruption,
    fallback
};

enum class SafeSourceFailureCategory {
    permissionRequired,
    sourceUnavailable,
    sourceIdentityChanged,
    catalogRefreshFailed,
    captureStartFailed,
    captureInterrupted,
    switchTimedOut,
    switchFailed,
    unsupportedSource,
    unknownSafeFailure,
    audioServerUnavailable,  // the sound server cannot be reached (stopped, restarting); not a refusal
};

enum class SafeSourceDiagnosticState {
    available,
    permissionRequired,
    unavailable,
    refreshing,
    switching,
    completed,
    failed,
    interrupted
};

enum class SafeDiagnosticOutcome { success, failed, preflightRejected, failedStopped, interruptedStopped, timedOut };

SafeSourceKind safeSourceKind(const capture::AudioSourceSelection& selection);

// 0 below 0.1 s, then 0.5, 1, 2, 3, 5 and 10 s; 7 beyond, and for not-a-number.
int safeDurationBucket(double seconds);

struct SerializedSourceDiagnostic {
    std::string event;
    std::optional<SafeDiagnosticOutcome> outcome;
    std::optional<SafeSourceDiagnosticState> state;
    std::optional<bool> activeContinues;
    std::optional<bool> fallbackAttempted;
    std::optional<SafeSourceFailureCategory> safeFailure;
    std::optional<std::string> operationKindDescription;  // never set by this system

    auto tie() const
    {
        return std::tie(event, outcome, state, activeContinues, fallbackAttempted, safeFailure,
                        operationKindDescription);
    }
    friend bool operator==(const SerializedSourceDiagnostic& a, const SerializedSourceDiagnostic& b)
    {
        return a.tie() == b.tie();
    }
};

// One source event with its small codes; only some of them reach a record.
struct SourceDiagnosticEvent {
    struct CatalogRefreshStarted {
        CatalogKindGroup kind;
    };
    struct CatalogRefreshFinished {
        CatalogKindGroup kind;
        SafeDiagnosticOutcome outcome;
        std::optional<SafeSourceFailureCategory> failure;
        int durationBucket = 0;
        std::uint16_t itemCount = 0;  // capped at 65535
    };
    struct SourceStartStarted {
        SafeSourceKind kind;
    };
    struct SourceStartFinished {
        SafeSourceKind kind;
        SafeDiagnosticOutcome outcome;
        std::optional<SafeSourceFailureCategory> failure;
        int durationBucket = 0;
    };
    struct SourceSwitchStarted {
        SafeSourceKind from;
        SafeSourceKind to;
    };
    struct SourceSwitchBarrier {
        SafeDiagnosticOutcome outcome;
        std::optional<SafeSourceFailureCategory> failure;
    };
    struct SourceSwitchFinished {
        SafeSourceKind kind;
        SafeDiagnosticOutcome outcome;
        std::optional<SafeSourceFailureCategory> failure;
        int durationBucket = 0;
    };
    struct SourceInterrupted {
        SafeSourceKind kind;
        SafeDiagnosticOutcome outcome;
        std::optional<SafeSourceFailureCategory> failure;
        int durationBucket = 0;
    };
    struct SourceFallbackAttempted { };

    std::variant<CatalogRefreshStarted, CatalogRefreshFinished, SourceStartStarted, SourceStartFinished,
                 SourceSwitchStarted, SourceSwitchBarrier, SourceSwitchFinished, SourceInterrupted,
                 SourceFallbackAttempted>
        value;

    static std::uint16_t cappedItemCount(std::size_t count)
    {
        return count > 65535 ? 65535 : static_cast<std::uint16_t>(count);
    }

    SourceDiagnosticFamily family() const;
    // The case name ("catalogRefreshFinished").
    std::string_view name() const;
    // The record of the event, or nothing for a combination of outcome and failure that the event
    // does not have (a success with a failure class, a failure without one, an unlisted outcome).
    std::optional<SerializedSourceDiagnostic> serialized() const;
};

class SourceDiagnosticSink {
public:
    virtual ~SourceDiagnosticSink() = default;
    // Called from the catalog's strand or the main thread.
    virtual void recordSourceDiagnostic(const SerializedSourceDiagnostic& diagnostic) = 0;
};

// Where a source diagnostic came from. Declared for a recorder the system does not provide.
class SourceDiagnosticProvenanceRecording {
public:
    virtual ~SourceDiagnosticProvenanceRecording() = default;
    virtual void recordProvenance(SourceDiagnosticFamily family, std::optional<Uuid> assignmentID) = 0;
};

// Callable from any thread.
using SourceDiagnosticProvenance = std::function<void(SourceDiagnosticFamily, std::optional<Uuid>)>;

// The source catalog's seam: accepts the catalog families only.
struct AudioSourceCatalogPort {
    std::shared_ptr<SourceDiagnosticSink> sink;
    SourceDiagnosticProvenance provenance;

    // True when a record reached the sink.
    bool record(const SourceDiagnosticEvent& event, std::optional<Uuid> assignmentID) const;
};

// The source-control chain's seam: accepts start, switch, interruption and fallback.
struct AppStateSourceControlPort {
    std::shared_ptr<SourceDiagnosticSink> sink;
    SourceDiagnosticProvenance provenance;

    bool record(const SourceDiagnosticEvent& event) const;
};

}  // namespace velmora::core

template <>
struct std::hash<velmora::core::SerializedSourceDiagnostic> {
    size_t operator()(const velmora::core::SerializedSourceDiagnostic& diagnostic) const noexcept;
};

template <>
struct velmora::json::EnumStrings<velmora::core::CatalogKindGroup> {
    using E = velmora::core::CatalogKindGroup;
    static constexpr std::array values{
        std::pair{E::applications, std::string_view{"applications"}},
        std::pair{E::microphones, std::string_view{"microphones"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::core::SourceDiagnosticFamily> {
    using E = velmora::core::SourceDiagnosticFamily;
    static constexpr std::array values{
        std::pair{E::catalogStarted, std::string_view{"catalogStarted"}},
        std::pair{E::catalogTerminal, std::string_view{"catalogTerminal"}},
        std::pair{E::sourceStart, std::string_view{"sourceStart"}},
        std::pair{E::sourceSwitch, std::string_view{"sourceSwitch"}},
        std::pair{E::barrier, std::string_view{"barrier"}},
        std::pair{E::interruption, std::string_view{"interruption"}},
        std::pair{E::fallback, std::string_view{"fallback"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::core::SafeSourceFailureCategory> {
    using E = velmora::core::SafeSourceFailureCategory;
    static constexpr std::array values{
        std::pair{E::permissionRequired, std::string_view{"permissionRequired"}},
        std::pair{E::sourceUnavailable, std::string_view{"sourceUnavailable"}},
        std::pair{E::sourceIdentityChanged, std::string_view{"sourceIdentityChanged"}},
        std::pair{E::catalogRefreshFailed, std::string_view{"catalogRefreshFailed"}},
        std::pair{E::captureStartFailed, std::string_view{"captureStartFailed"}},
        std::pair{E::captureInterrupted, std::string_view{"captureInterrupted"}},
        std::pair{E::switchTimedOut, std::string_view{"switchTimedOut"}},
        std::pair{E::switchFailed, std::string_view{"switchFailed"}},
        std::pair{E::unsupportedSource, std::string_view{"unsupportedSource"}},
        std::pair{E::unknownSafeFailure, std::string_view{"unknownSafeFailure"}},
        std::pair{E::audioServerUnavailable, std::string_view{"audioServerUnavailable"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::core::SafeSourceDiagnosticState> {
    using E = velmora::core::SafeSourceDiagnosticState;
    static constexpr std::array values{
        std::pair{E::available, std::string_view{"available"}},
        std::pair{E::permissionRequired, std::string_view{"permissionRequired"}},
        std::pair{E::unavailable, std::string_view{"unavailable"}},
        std::pair{E::refreshing, std::string_view{"refreshing"}},
        std::pair{E::switching, std::string_view{"switching"}},
        std::pair{E::completed, std::string_view{"completed"}},
        std::pair{E::failed, std::string_view{"failed"}},
        std::pair{E::interrupted, std::string_view{"interrupted"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::core::SafeDiagnosticOutcome> {
    using E = velmora::core::SafeDiagnosticOutcome;
    static constexpr std::array values{
        std::pair{E::success, std::string_view{"success"}},
        std::pair{E::failed, std::string_view{"failed"}},
        std::pair{E::preflightRejected, std::string_view{"preflightRejected"}},
        std::pair{E::failedStopped, std::string_view{"failedStopped"}},
        std::pair{E::interruptedStopped, std::string_view{"interruptedStopped"}},
        std::pair{E::timedOut, std::string_view{"timedOut"}},
    };
};
