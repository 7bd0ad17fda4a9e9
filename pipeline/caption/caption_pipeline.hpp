// The caption pipeline: one serial actor that runs a caption session. Its loops (audio pump,
// event loop, translation loop) run as tasks on the actor; every caption store call is an awaited
// hop to `main`. Work of an earlier session is recognised by its epoch and dropped.
//
// Every task the pipeline starts holds the pipeline, so it is never freed under one of them (a stop
// gives up waiting for a task that does not end, and an engine may ignore cancellation). Its owner
// holds it through the handle `make` returns: when the last handle goes, on `main`, the pipeline
// lets go of the store at once, cancels the session's tasks and is freed once the last has ended.
#pragma once

#include "capture/service/audio_capture_service.hpp"
#include "core/permissions/permissions.hpp"
#include "models/session/session_engine_resolver.hpp"
#include "pipeline/caption/caption_pipeline_control.hpp"
#include "pipeline/caption/main_hop.hpp"
#include "pipeline/caption/pipeline_state.hpp"
#include "pipeline/store/caption_store.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <memory>
#include <set>

namespace velmora::pipeline {

// What the pipeline reaches beyond the store, bound once by the composition root.
struct CaptionPipelineServices {
    std::shared_ptr<capture::AudioCaptureService> capture;
    std::shared_ptr<models::SessionEngineResolving> engineResolver;
    std::shared_ptr<core::PermissionsCoordinating> permissions;
    // Called on `main`: whether the on-device assets of every given stage are ready.
    std::function<bool(const std::set<models::ModelStage>&)> isAssetsReady;
    // The clock of the stop's grace and wait, the switch barrier's deadlines and the stall tick.
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
};

class CaptionPipeline : public runtime::Actor,
                        public CaptionPipelineControl,
                        public std::enable_shared_from_this<CaptionPipeline> {
public:
    // The owner's handle; `store` must outlive it.
    static std::shared_ptr<CaptionPipeline> make(runtime::Executor actorExecutor, runtime::Executor main,
                                                 CaptionStore& store, CaptionPipelineServices services,
                                                 std::shared_ptr<const runtime::SuspendingTime> suspendingClock =
                                                     std::make_shared<runtime::SystemSuspendingTime>(),
                                                 CaptionPipelineConfiguration configuration = {});
    // Without capture or engines: only the session's loops can run, driven by hand.
    static std::shared_ptr<CaptionPipeline> make(runtime::Executor actorExecutor, runtime::Executor main,
                                                 CaptionStore& store,
                                                 std::shared_ptr<const runtime::SuspendingTime> suspendingClock =
                                                     std::make_shared<runtime::SystemSuspendingTime>(),
                                                 CaptionPipelineConfiguration configuration = {});
    CaptionPipeline(const CaptionPipeline&) = delete;
    CaptionPipeline& operator=(const CaptionPipeline&) = delete;

    // The application state's stream of runtime events; it is its only reader.
    runtime::AsyncStream<PipelineRuntimeEvent>& runtimeEvents() { return runtimeEvents_; }
    const CaptionPipelineConfiguration& configuration() const { return configuration_; }

    // Control operations; each runs on the actor as a task of its own, so that a caller that gives
    // up waiting never cuts a start's unwinding, a stop or a barrier short.
    runtime::Awaitable<void> startSession(core::AudioSource source,
                                          std::optional<SourceActivation> activation) override;
    runtime::Awaitable<void> stopSession() override;
    runtime::Awaitable<std::vector<usage::SessionUsageSummary>> usageSummaries() override;
    runtime::Awaitable<std::optional<models::SessionModelSnapshot>> activeModelSnapshot() override;
    runtime::Awaitable<void> switchAudioSource(core::AudioSource to) override;
    runtime::Awaitable<void> switchSource(SourceActivation activation) override;
    runtime::Awaitable<void> deactivateDefaultInputListener() override;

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
    bool admitVolatileEvent(const core::TranscriptionEventIdentity& identity)
    {
        return admitTranscriptionEvent(identity, false);
    }
    bool admitFinalEvent(const core::TranscriptionEventIdentity& identity)
    {
        return admitTranscriptionEvent(identity, true);
    }
    // Finals of an earlier source or fragment pass only within a drain's window.
    bool passesEpochFence(const core::TranscriptionEventIdentity& identity, bool unstamped) const;

    // Trims a final, joins it to a held short final or holds it, and commits and queues the result.
    runtime::Awaitable<void> handleFinalEvent(std::string text, Date spokenAt, Date speechEndedAt, Date finalizedAt,
                                              core::TranscriptionEventIdentity identity, std::int64_t epoch,
                                              Uuid sessionID);
    // Commits the held fragment of `sessionID`, if any, while `epoch` is current.
    runtime::Awaitable<void> flushPendingFragment(Uuid sessionID, std::int64_t epoch);
    // For a finalize given up on: what the engine has recognised of the open utterance becomes its
    // final (a final the engine still sends for it is refused), and a held fragment is committed,
    // while `epoch` is current.
    runtime::Awaitable<void> commitRecognisedUtterance(std::int64_t epoch);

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
    static std::optional<providers::ModelProviderFailure>
    reportableTranslationFailure(const providers::ModelProviderFailure& failure, bool newlyTripped);

    // Prepares the activation's producer, has the chain commit the assignment, checks it against
    // the lease and recipe, then activates the producer.
    runtime::Awaitable<ActivatedSourceStream> activateSource(SourceActivation activation);

    // Every check interval until the session ends: reports one stall per session, and a source
    // without audio (and its return).
    runtime::Awaitable<void> runStallMonitor(std::shared_ptr<core::TranscriptionRun> run, std::int64_t epoch);
    PipelineStallReport makeStallReport(PipelineStallReason reason,
                                        std::optional<std::int64_t> consumedChunkCount) const;

    // Between the old source's last chunk and the new one's first: waits for the old audio to
    // reach the run, drains the run behind a forwarding hold, lets the event loop catch up, flushes
    // a held fragment and moves to new source and fragment epochs. Bounded; never throws.
    runtime::Awaitable<void> runDrainBarrier(std::int64_t boundaryID, std::shared_ptr<core::TranscriptionRun> run,
                                             std::int64_t token, Uuid sessionID);
    PendingDrain beginProducerDrain(const std::shared_ptr<core::TranscriptionRun>& run, std::int64_t sourceEpoch,
                                    std::int64_t fragmentEpoch);
    void drainControlDidComplete(const core::TranscriptionRun& run, std::int64_t operationID,
                                 std::optional<std::int64_t> fallbackEventWatermark);
    void reconcileProducerDrain(const core::TranscriptionRun& run, std::int64_t operationID);
    void completeProducerDrain(std::int64_t operationID, std::optional<std::int64_t> producedEventWatermark);
    bool isProducerDrainCompleted(std::int64_t operationID) const;
    void releaseForwardingHoldIfSatisfied();

    // The voice-activity finalize: one per run at a time, joined by later triggers.
    PendingVADFinalize finalizeNow(const std::shared_ptr<core::TranscriptionRun>& run);
    void finalizeNowDidComplete(std::int64_t operationID);
    void markFinalizeNowTimedOut();

private:
    CaptionPipeline(runtime::Executor actorExecutor, runtime::Executor main, CaptionStore& store,
                    CaptionPipelineServices services, std::shared_ptr<const runtime::SuspendingTime> suspendingClock,
                    CaptionPipelineConfiguration configuration);
    // The handle over a pipeline its tasks can hold as well.
    static std::shared_ptr<CaptionPipeline> own(CaptionPipeline* made);
    // The last handle went: lets go of the store, and on the actor cancels the session's tasks and
    // ends the runtime events.
    void release();

    runtime::Awaitable<void> startOnActor(core::AudioSource source, std::optional<SourceActivation> activation);
    runtime::Awaitable<void> stopOnActor();
    runtime::Awaitable<void> switchAudioSourceOnActor(core::AudioSource to);
    runtime::Awaitable<void> switchSourceOnActor(SourceActivation activation);
    // The start's two repeated checks.
    bool isStartCurrent(std::int64_t token) const;
    static bool startAuthorityHolds(const models::SessionEnginePair& pair);
    // For a start that fails after the resolver: freezes the pair's usage, tears down its unstarted
    // engines and retires its leases in the background.
    runtime::Awaitable<void> abandonEnginePair(models::SessionEnginePair pair);
    // Retires the pair's credential leases in a task of its own once every task in `after` ended.
    void retireCredentialLeases(models::SessionEnginePair pair, std::vector<runtime::Task<void>> after);
    // The switch's repeated check.
    bool isSwitchCurrent(std::int64_t token, const Uuid& sessionID) const;
    // The barrier's steps from the hold on; the new source's audio stays held until they end.
    runtime::Awaitable<void> drainBehindHold(std::int64_t boundaryID, std::shared_ptr<core::TranscriptionRun> run,
                                             std::int64_t token, Uuid sessionID);
    // Resumes whoever waits for the event loop to process more events.
    void wakeEventProgressWaiters();
    // Sleeps on the boot clock; a cancelled sleep counts as finished.
    runtime::Awaitable<void> sleepIgnoringCancellation(runtime::BootClock::duration duration);
    // Runs `body` on the actor in a task of its own and waits for it.
    template <class T>
    runtime::Awaitable<T> runDetached(std::function<runtime::Awaitable<T>()> body);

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
    runtime::Awaitable<void> failTranslationBatch(const core::TranslationBatch& batch,
                                                  providers::ModelProviderFailure failure, bool trippedAtStart,
                                                  std::int64_t epoch);

    const runtime::Executor main_;
    const std::shared_ptr<detail::StoreLink> store_;
    const CaptionPipelineServices services_;
    const std::shared_ptr<const runtime::SuspendingTime> suspendingClock_;
    const CaptionPipelineConfiguration configuration_;
    runtime::AsyncStream<PipelineRuntimeEvent> runtimeEvents_;
    runtime::AsyncStream<PipelineRuntimeEvent>::Continuation runtimeEventsContinuation_;
    PipelineState state_;
};

template <class T>
runtime::Awaitable<T> CaptionPipeline::runDetached(std::function<runtime::Awaitable<T>()> body)
{
    // The task holds the pipeline for the caller that stops waiting.
    auto task =
        runtime::Task<T>::spawn(strand(), [self = shared_from_this(), body = std::move(body)] { return body(); });
    auto waiting = task.value();
    if constexpr (std::is_void_v<T>)
        co_await std::move(waiting);
    else
        co_return co_await std::move(waiting);
}

}  // namespace velmora::pipeline
