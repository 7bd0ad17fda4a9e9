// Everything the caption pipeline keeps, in one record that only the pipeline's actor touches.
// "Start" and "stop" below are the session start's commit and the session stop.
#pragma once

#include "models/session/session_engine_pair.hpp"
#include "pipeline/caption/pipeline_types.hpp"
#include "usage/session/session_usage_summary.hpp"
#include "pipeline/vad/vad_watchdog.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/one_shot.hpp"

#include <unordered_map>
#include <vector>

namespace velmora::pipeline {

struct CaptionPipelineConfiguration {
    // Grace after which a stop cancels the session's tasks.
    double stopGraceSeconds = 5.0;
    // Newest chunks kept by the audio stream to the transcription run.
    std::int64_t asrStreamBufferCapacity = 600;
    PipelineStallConfig stallConfig;
};

// The newest admitted volatile result of an utterance that has no final yet: what the engine has
// recognised of it so far.
struct RecognisedUtterance {
    std::string text;
    Date spokenAt;
    core::TranscriptionEventIdentity identity;
};

struct PipelineState {
    using TimePoint = runtime::SuspendingClock::time_point;

    bool running = false;
    // A start is refused while a stop runs.
    bool stopping = false;
    // A start takes the incremented value as its token; a stop increments it.
    std::int64_t nextControlToken = 0;
    std::optional<StartingAttempt> startingAttempt;
    std::optional<std::int64_t> activeRunToken;
    VadWatchdog vad;
    // Every task remembers the epoch it was started with and drops its work when this differs.
    std::int64_t sessionEpoch = 0;
    std::optional<runtime::AsyncStream<VolatileUpdate>::Continuation> volatileContinuation;
    std::optional<runtime::AsyncStream<core::AudioChunk>::Continuation> asrContinuation;
    std::optional<runtime::Task<void>> audioPumpTask;
    std::optional<runtime::Task<void>> eventsTask;
    std::optional<runtime::Task<void>> volatileConsumerTask;
    std::optional<runtime::Task<void>> translationTask;
    // The run's controls; its event stream belongs to the event loop.
    std::shared_ptr<core::TranscriptionRun> transcriptionRun;
    std::optional<models::SessionEnginePair> activeEnginePair;
    // The frozen usage of the last stopped session.
    std::vector<usage::SessionUsageSummary> lastProviderUsageSummaries;
    std::unordered_map<TranscriptionUtteranceKey, TranscriptionAdmissionState, TranscriptionUtteranceKeyHash>
        transcriptionAdmissions;
    // Highest event sequence offered to admission.
    std::int64_t lastTranscriptionEventSequence = 0;
    // Highest event sequence the event loop has finished with.
    std::int64_t processedTranscriptionEventSequence = 0;
    // Finals of a finished drain are admitted up to this sequence.
    std::optional<std::int64_t> drainedEventAdmissionWatermark;
    std::optional<PendingDrain> pendingDrain;
    std::optional<PendingVADFinalize> pendingVADFinalize;
    std::optional<ForwardingHold> forwardingHold;
    // Drain barriers between setting the hold and changing the epochs; the hold stays meanwhile.
    // Never reset: each barrier counts itself out however it ends.
    std::int64_t barriersBeforeEpochChange = 0;
    // Set, and dropped, whenever the event loop has processed an event (and at a stop): what the
    // drain barrier's catch-up waits for.
    std::optional<runtime::Event<void>> eventProgress;
    // Never reset: operation numbers grow across sessions.
    std::int64_t nextDrainOperationID = 0;
    std::int64_t nextVADFinalizeOperationID = 0;
    // Finals waiting for translation, oldest first, and their UTF-8 bytes.
    std::vector<PendingFinal> pendingFinals;
    std::int64_t pendingFinalsByteCount = 0;
    // The translation loop waiting for finals; whoever resumes it clears it.
    std::optional<runtime::OneShot<void>> finalsWaiter;
    // No more finals will come for this session.
    bool finalsDrained = false;
    bool translationBacklogExceeded = false;
    bool translationRuntimeFailureEmitted = false;
    bool translationFatalTripped = false;
    std::optional<providers::ModelProviderFailure> translationFatalFailure;
    std::int64_t consecutiveContentRejections = 0;
    std::optional<PendingFragment> pendingFragment;
    // Committed as its utterance's final when a wedged finalize ends the session.
    std::optional<RecognisedUtterance> openUtterance;
    std::int64_t fragmentEpoch = 0;
    std::int64_t sourceEpoch = 0;
    // Finals written in the session; reserved before the store write.
    std::int64_t finalSequence = 0;
    // Finals written since launch; volatile updates carry it. Never reset.
    std::int64_t finalEpoch = 0;
    std::optional<core::AudioSource> currentSource;
    // Chunks handed to the transcription stream and chunks read from the source.
    std::int64_t pumpedChunkCount = 0;
    std::int64_t pumpObservedChunkCount = 0;
    // Audio chunks read from the current source, and since when it is current (the session's start,
    // else the last switch's boundary): silence is judged per source, never on an earlier one's audio.
    std::int64_t sourceObservedChunkCount = 0;
    std::optional<TimePoint> sourceStartedAt;
    bool noAudioAdvisoryEmitted = false;
    // pumpObservedChunkCount when the advisory was yielded: any chunk since withdraws it.
    std::int64_t noAudioAdvisoryChunkCount = 0;
    // Events the run delivered in the session: an engine that delivers none makes no progress.
    std::int64_t receivedTranscriptionEventCount = 0;
    std::int64_t lastSeenBoundaryID = 0;
    std::int64_t boundarySequence = 0;
    std::optional<Date> lastSwitchAt;
    std::optional<TimePoint> lastPumpChunkAt;
    // Seconds of speech since the last admitted event.
    double speechSecondsSinceEvent = 0;
    bool sessionHasReceivedASREvent = false;
    // At most one stall report per session.
    bool stallReportEmitted = false;
    std::optional<TimePoint> finalizeInFlightSince;
    std::optional<TimePoint> sessionStartedAt;
    std::int64_t finalEventCount = 0;
    // Recognised text is converted from Simplified to Traditional Chinese.
    bool sourceScriptHansToHant = false;
    std::optional<TimePoint> forwardingHoldSince;
    std::optional<runtime::Task<void>> stallMonitorTask;
};

}  // namespace velmora::pipeline
