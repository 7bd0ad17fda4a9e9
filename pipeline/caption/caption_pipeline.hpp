// The caption pipeline: one serial actor that runs a caption session. Its loops (audio pump,
// event loop, translation loop) run as tasks on the actor; every caption store call is an awaited
// hop to `main`. Work of an earlier session is recognised by its epoch and dropped.
#pragma once

#include "pipeline/caption/pipeline_state.hpp"
#include "pipeline/store/caption_store.hpp"
#include "runtime/executors.hpp"

#include <memory>

namespace velmora::pipeline {

class CaptionPipeline : public runtime::Actor {
public:
    CaptionPipeline(runtime::Executor actorExecutor, runtime::Executor main, CaptionStore& store,
                    std::shared_ptr<const runtime::SuspendingTime> suspendingClock =
                        std::make_shared<runtime::SystemSuspendingTime>(),
                    CaptionPipelineConfiguration configuration = {});
    CaptionPipeline(const CaptionPipeline&) = delete;
    CaptionPipeline& operator=(const CaptionPipeline&) = delete;

    // The application state's stream of runtime events; it is its only reader.
    runtime::AsyncStream<PipelineRuntimeEvent>& runtimeEvents() { return runtimeEvents_; }
    const CaptionPipelineConfiguration& configuration() const { return configuration_; }

    // Everything below runs on the actor only (a task spawned on strand(), or onStrand()).
    using runtime::Actor::onStrand;
    using runtime::Actor::strand;
    PipelineState& state() { return state_; }

    // Running, and the token and session are those of the running session.
    bool isCurrentRun(std::int64_t token, const Uuid& sessionID) const;

    // Reads the active source, consumes drain-boundary markers, drops audio under a forwarding
    // hold, gates the rest by voice activity, forwards what the gate releases (stamped with the
    // source epoch) and starts finalizes. Finishes `asr` when it ends.
    runtime::Awaitable<void> runAudioPump(runtime::AsyncStream<core::AudioChunk> audio,
                                          runtime::AsyncStream<core::AudioChunk>::Continuation asr,
                                          std::shared_ptr<core::TranscriptionRun> run, std::int64_t epoch,
                                          Uuid sessionID);

    // Admits the run's events by sequence, revision and epoch, and turns volatile results into
    // volatile updates and finals into final handling. Always finishes `volatileUpdates`.
    runtime::Awaitable<void> runEventLoop(runtime::AsyncThrowingStream<core::TranscriptionEvent> events,
                                          runtime::AsyncStream<VolatileUpdate>::Continuation volatileUpdates,
                                          std::int64_t epoch, Uuid sessionID);
    // Newer than every event offered before and, per utterance, not older in revision and not
    // after the utterance's final. A refused event still uses up its sequence.
    bool admitTranscriptionEvent(const core::TranscriptionEventIdentity& identity, bool isFinal);
    bool admitVolatileEvent(const core::TranscriptionEventIdentity& identity) { return admitTranscriptionEvent(identity, false); }
    bool admitFinalEvent(const core::TranscriptionEventIdentity& identity) { return admitTranscriptionEvent(identity, true); }
    // Finals of an earlier source or fragment pass only within a drain's window.
    bool passesEpochFence(const core::TranscriptionEventIdentity& identity, bool unstamped) const;

    // Trims a final, joins it to a held short final or holds it, and commits and queues the result.
    runtime::Awaitable<void> handleFinalEvent(std::string text, Date spokenAt, Date speechEndedAt, Date finalizedAt,
                                              core::TranscriptionEventIdentity identity, std::int64_t epoch,
                                              Uuid sessionID);
    // Commits the held fragment of `sessionID`, if any, while `epoch` is current.
    runtime::Awaitable<void> flushPendingFragment(Uuid sessionID, std::int64_t epoch);

    // Numbers the final and writes it to the store; nothing when the epoch is stale or the store
    // refused it (the number then stays used).
    runtime::Awaitable<std::optional<WrittenFinal>> writeFinalSegment(std::string text, Date spokenAt,
                                                                      Date speechEndedAt, Date finalizedAt,
                                                                      core::TranscriptionEventIdentity identity,
                                                                      Uuid sessionID, std::int64_t epoch);
    // A translation-stage failure naming the session's translation profile and provider.
    providers::ModelProviderFailure makeTranslationFailure(
        providers::ModelProviderFailureCategory category,
        std::optional<providers::ProviderContentRejectionProvenance> provenance = std::nullopt) const;

    // Everything queued, or nothing once the epoch is stale or the finals are drained; waits
    // for a final otherwise. One caller at a time.
    runtime::Awaitable<std::optional<std::vector<PendingFinal>>> nextFinalBatch(std::int64_t epoch);
    void markFinalsDrained();
    // Fails a final that did not fit into the translation queue, and reports the first overflow.
    runtime::Awaitable<void> handleTranslationBacklog(WrittenFinal final, Uuid sessionID, std::int64_t epoch);
    runtime::Awaitable<void> runTranslationLoop(std::shared_ptr<core::TranslationEngine> engine, std::int64_t epoch,
                                                core::LanguageTag sourceLanguage, core::LanguageTag targetLanguage);
    // The failure to report for a batch, if any.
    static std::optional<providers::ModelProviderFailure> reportableTranslationFailure(
        const providers::ModelProviderFailure& failure, bool newlyTripped);

    PipelineStallReport makeStallReport(PipelineStallReason reason, std::optional<std::int64_t> consumedChunkCount) const;

    // Drain and finalize controls that the pump and the event loop call.
    PendingVADFinalize finalizeNow(const std::shared_ptr<core::TranscriptionRun>& run);
    void finalizeNowDidComplete(std::int64_t operationID);
    void releaseForwardingHoldIfSatisfied();
    bool isProducerDrainCompleted(std::int64_t operationID) const;
    void reconcileProducerDrain(const core::TranscriptionRun& run, std::int64_t operationID);

private:
    // The pipeline's events arrive in the order it yields them.
    void report(PipelineRuntimeEvent event);
    runtime::SuspendingClock::time_point now() const { return suspendingClock_->now(); }
    void resumeFinalsWaiter();
    runtime::Awaitable<void> commitAndQueue(std::string text, Date spokenAt, Date speechEndedAt, Date finalizedAt,
                                            core::TranscriptionEventIdentity identity, Uuid sessionID,
                                            std::int64_t epoch);
    runtime::Awaitable<void> processEvent(core::TranscriptionEvent event,
                                          runtime::AsyncStream<VolatileUpdate>::Continuation& volatileUpdates,
                                          std::int64_t epoch, const Uuid& sessionID);
    runtime::Awaitable<void> endEventStream(std::exception_ptr failure, std::int64_t epoch);
    runtime::Awaitable<void> failTranslationBatch(const core::TranslationBatch& batch, providers::ModelProviderFailure failure,
                                                  bool trippedAtStart, std::int64_t epoch);

    const runtime::Executor main_;
    CaptionStore* const store_;
    const std::shared_ptr<const runtime::SuspendingTime> suspendingClock_;
    const CaptionPipelineConfiguration configuration_;
    runtime::AsyncStream<PipelineRuntimeEvent> runtimeEvents_;
    runtime::AsyncStream<PipelineRuntimeEvent>::Continuation runtimeEventsContinuation_;
    PipelineState state_;
};

} // namespace velmora::pipeline
