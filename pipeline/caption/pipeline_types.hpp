// The caption pipeline's vocabulary: its errors, its stall reports and runtime events, and the
// records it keeps about utterances, drains, finalizes, holds, queued finals and held fragments.
#pragma once

#include "capture/source_control/source_control_types.hpp"
#include "core/language/language_direction.hpp"
#include "core/session/audio.hpp"
#include "core/session/transcription_event.hpp"
#include "core/transcription/transcription_engine.hpp"
#include "core/translation/translation_engine.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "providers/registry/resolved_provider_context.hpp"
#include "runtime/async_stream.hpp"
#include "runtime/task.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::pipeline {

using Uuid = boost::uuids::uuid;

// The start's and the switch's own errors, each with its fixed message.
class PipelineError : public std::exception {
public:
    enum class Case { assetsNotReady, alreadyRunning, startCancelled, sourceSwitchCancelled };

    explicit PipelineError(Case kind) : case_(kind) { }
    Case kind() const { return case_; }
    const std::string& message() const;
    const char* what() const noexcept override { return message().c_str(); }

    friend bool operator==(const PipelineError& a, const PipelineError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

enum class PipelineStallReason {
    noEventsDuringSpeech,
    vadFinalizeTimedOut,
    audioPumpFrozen,
    forwardingHoldWedged,
    eventStreamEndedUnexpectedly,
};

std::string_view toString(PipelineStallReason reason);
// The reason whose raw value is `raw` exactly.
std::optional<PipelineStallReason> stallReasonFromString(std::string_view raw);

// What a stalled session looked like when the stall was noticed.
struct PipelineStallReport {
    PipelineStallReason reason = PipelineStallReason::audioPumpFrozen;
    Uuid sessionID{};
    double speechSecondsSinceEvent = 0;
    std::optional<double> secondsSincePumpChunk;
    std::int64_t pumpedChunkCount = 0;
    std::optional<std::int64_t> consumedChunkCount;
    std::optional<double> finalizeInFlightSeconds;
    models::ModelProfileID transcriptionProfileID;
    providers::ProviderID transcriptionProviderID;

    friend bool operator==(const PipelineStallReport&, const PipelineStallReport&) = default;
};

// Seconds; the pipeline is always built with these values.
struct PipelineStallConfig {
    double speechSecondsWithoutEvents = 12;
    double pumpIdleSeconds = 10;
    double noAudioSinceStartSeconds = 6;
    double holdStalledSeconds = 10;
    double checkIntervalSeconds = 2;
    // How long a finalize may go on, and the engine deliver no result, before it is overdue. The
    // on-device engine finalizes two overlapping voices of 16 s in up to 4.3 s at -O2 on a loaded
    // machine (bench/speech/speech_finalize_bench): the bound leaves room for an unoptimised build
    // on a machine loaded past its cores.
    double vadFinalizeDeadlineSeconds = 30;
    // A source that played and then stopped (a paused player, a gap between tracks) is named only
    // once it has stayed silent this long.
    double silentSourceHintSeconds = 30;
};

// The only message the pipeline sends the application state.
struct PipelineRuntimeEvent {
    struct ProviderFailed {
        providers::ModelProviderFailure failure;
    };
    struct CaptureInterrupted {
        std::string reason;  // a user message
    };
    struct TranscriptionStalled {
        PipelineStallReport report;
    };
    struct SourceAudioAvailability {
        bool hasAudio = false;
        Uuid sessionID{};
        // With hasAudio false: the source had delivered audio and then stopped (as a paused
        // player), rather than never delivering any.
        bool fellSilent = false;
        // With hasAudio false and nothing delivered: the sound server shows the application's own
        // stream (paused, or delivering nothing), so the application has not played yet.
        bool streamShown = false;
        // With hasAudio false: the sound server routes the source to nothing (PipeWire without its
        // session manager); neither a pause nor a silent device.
        bool unrouted = false;
    };

    std::variant<ProviderFailed, CaptureInterrupted, TranscriptionStalled, SourceAudioAvailability> value;
};

// A start in progress; a stop that arrives meanwhile invalidates it.
struct StartingAttempt {
    std::int64_t token = 0;
    bool invalidated = false;
};

// One utterance of one run: a transcription identity without revision and event sequence.
struct TranscriptionUtteranceKey {
    core::TranscriptionRunID runID;
    Uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    std::int64_t connectionEpoch = 0;
    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;
    std::string utteranceID;

    static TranscriptionUtteranceKey of(const core::TranscriptionEventIdentity& identity);

    friend bool operator==(const TranscriptionUtteranceKey&, const TranscriptionUtteranceKey&) = default;
};

struct TranscriptionUtteranceKeyHash {
    size_t operator()(const TranscriptionUtteranceKey& key) const noexcept;
};

struct TranscriptionAdmissionState {
    std::int64_t highestRevision = -1;
    std::int64_t highestEventSequence = 0;
    bool isFinal = false;
};

// The newest text of the volatile line, for the store on `main`.
struct VolatileUpdate {
    std::string text;
    Date spokenAt;
    // The pipeline's final epoch when the update was made; the store refuses an older one.
    std::int64_t epoch = 0;
    Uuid sessionID{};
};

// What a start or switch under source control hands the pipeline.
struct SourceActivation {
    capture::CaptureRecipe recipe;
    capture::SourceControlCommitLease lease;
    // The chain's commit of the new assignment; nothing when the chain refused it.
    std::function<runtime::Awaitable<std::optional<capture::ActiveSourceAssignment>>()> commitLogicalAssignment;
};

struct ActivatedSourceStream {
    runtime::AsyncStream<core::AudioChunk> audio;
    capture::ActiveSourceAssignment assignment;
};

// The producer drain of a source switch, in flight or last finished.
struct PendingDrain {
    core::TranscriptionRunID runID;
    std::int64_t operationID = 0;
    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;
    std::optional<runtime::Task<void>> task;
    bool producerFenceSupported = false;
    bool controlCompleted = false;
    bool completed = false;
    std::optional<std::int64_t> fallbackEventWatermark;
    std::optional<std::int64_t> producedEventWatermark;
};

// The finalize the voice-activity gate asked for.
struct PendingVADFinalize {
    core::TranscriptionRunID runID;
    std::int64_t operationID = 0;
    std::optional<runtime::Task<void>> task;
    bool completed = false;
    bool timedOut = false;
};

// While present the audio pump drops audio: until the pump has seen the boundary marker and,
// unless waived, the drain has completed.
struct ForwardingHold {
    std::int64_t requiredBoundaryID = 0;
    std::int64_t drainOperationID = 0;
    bool waivesDrainCompletion = false;
};

// A written final waiting for translation.
struct PendingFinal {
    Uuid id{};  // the caption segment
    std::string text;
    Uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    Uuid assignmentID{};  // the session's translation stage assignment
    std::int64_t sourceEpoch = 0;
    std::int64_t finalSequence = 0;

    friend bool operator==(const PendingFinal&, const PendingFinal&) = default;
};

// A short final held back to be joined with the next one.
struct PendingFragment {
    std::string text;
    Date spokenAt;
    Date speechEndedAt;
    Date finalizedAt;
    std::int64_t epoch = 0;  // the fragment epoch it was held in
    Uuid sessionID{};
    core::TranscriptionEventIdentity identity;
};

// A final the store committed: its segment and its number in the session.
struct WrittenFinal {
    Uuid id{};
    std::int64_t finalSequence = 0;

    friend bool operator==(const WrittenFinal&, const WrittenFinal&) = default;
};

}  // namespace velmora::pipeline
