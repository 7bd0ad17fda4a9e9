// Moving a running session to another source without mixing the two sources' audio in one
// utterance: the simple switch, the switch under source control, and the drain barrier between the
// old producer's last chunk and the new one's first.
#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"
#include "pipeline/caption/main_hop.hpp"
#include "pipeline/caption/source_checks.hpp"
#include "runtime/race.hpp"

namespace velmora::pipeline {

namespace {

constexpr std::string_view notCapturing = "尚未開始擷取";
constexpr std::string_view noRun = "辨識引擎尚未建立";
constexpr std::string_view switchInterrupted = "來源切換已被系統事件中斷";

// The barrier's poll, its bounds and its fallback waits.
constexpr auto pollInterval = std::chrono::milliseconds(20);
constexpr auto arrivalBound = std::chrono::seconds(2);
constexpr auto drainBound = std::chrono::seconds(2);
constexpr auto catchUpBound = std::chrono::seconds(1);
constexpr auto uncountedRunWait = std::chrono::milliseconds(250);
constexpr auto noWatermarkWait = std::chrono::milliseconds(100);
// Silence given to a run that drains only while audio keeps coming: one poll interval's worth at a time.
constexpr std::size_t drainSilenceSamples =
    static_cast<std::size_t>(core::AudioChunk::sampleRate * std::chrono::duration<double>(pollInterval).count());

PipelineError switchCancelled() { return PipelineError(PipelineError::Case::sourceSwitchCancelled); }

}  // namespace

bool CaptionPipeline::isSwitchCurrent(std::int64_t token, const Uuid& sessionID) const
{
    return isCurrentRun(token, sessionID) && !state_.stallReportEmitted;
}

runtime::Awaitable<void> CaptionPipeline::sleepIgnoringCancellation(runtime::BootClock::duration duration)
{
    try {
        auto sleeping = services_.clock->sleepFor(duration);
        co_await std::move(sleeping);
    } catch (...) {
    }
}

runtime::Awaitable<void> CaptionPipeline::switchAudioSource(core::AudioSource to)
{
    std::function<runtime::Awaitable<void>()> body = [this, to] { return switchAudioSourceOnActor(to); };
    auto switching = runDetached<void>(std::move(body));
    co_await std::move(switching);
}

runtime::Awaitable<void> CaptionPipeline::switchSource(SourceActivation activation)
{
    std::function<runtime::Awaitable<void>()> body = [this, activation] { return switchSourceOnActor(activation); };
    auto switching = runDetached<void>(std::move(body));
    co_await std::move(switching);
}

runtime::Awaitable<void> CaptionPipeline::deactivateDefaultInputListener()
{
    if (!services_.capture)
        co_return;
    auto deactivating = services_.capture->deactivateDefaultInputListener();
    co_await std::move(deactivating);
}

runtime::Awaitable<void> CaptionPipeline::switchAudioSourceOnActor(core::AudioSource to)
{
    auto& s = state_;
    if (!s.running || !s.activeRunToken || !s.activeEnginePair)
        throw capture::CaptureError::captureSetupFailed(std::string(notCapturing));
    const std::int64_t token = *s.activeRunToken;
    const Uuid sessionID = s.activeEnginePair->snapshot.sessionID();
    if (s.stallReportEmitted)
        throw switchCancelled();
    if (s.currentSource == to)
        co_return;
    std::optional<std::string> denial;
    if (to == core::AudioSource::microphone) {
        auto asking = services_.permissions->requestMicrophonePermission();
        denial = co_await std::move(asking);
    }
    if (!isSwitchCurrent(token, sessionID))
        throw switchCancelled();
    if (denial)
        throw capture::CaptureError::permissionDenied(std::move(*denial));
    if (!s.transcriptionRun)
        throw capture::CaptureError::captureSetupFailed(std::string(noRun));

    const std::int64_t boundaryID = ++s.boundarySequence;
    const std::int64_t epochBefore = s.sourceEpoch;
    auto run = s.transcriptionRun;
    std::function<runtime::Awaitable<void>()> barrier = [self = shared_from_this(), boundaryID, run, token, sessionID] {
        return self->runDrainBarrier(boundaryID, run, token, sessionID);
    };
    std::exception_ptr failure;
    try {
        auto switching = services_.capture->switchSource(to, boundaryID, barrier);
        co_await std::move(switching);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // The barrier ran to its end: capture fell back to the source it had, which gets its interval.
        if (s.sourceEpoch > epochBefore && isSwitchCurrent(token, sessionID) && s.currentSource) {
            const auto fallback = *s.currentSource;
            const std::int64_t sourceEpoch = s.sourceEpoch;
            const Date at = Date::now();
            auto recording =
                detail::onStore(main_, store_, [sessionID, fallback, sourceEpoch, at](CaptionStore& store) {
                    store.openSourceInterval(sessionID, fallback, sourceEpoch, at);
                });
            co_await std::move(recording);
        }
        std::rethrow_exception(failure);
    }
    if (!isSwitchCurrent(token, sessionID))
        throw switchCancelled();
    const std::int64_t sourceEpoch = s.sourceEpoch;
    const Date at = Date::now();
    auto recording = detail::onStore(main_, store_, [sessionID, to, sourceEpoch, at](CaptionStore& store) {
        store.openSourceInterval(sessionID, to, sourceEpoch, at);
    });
    co_await std::move(recording);
    if (!isSwitchCurrent(token, sessionID))
        throw switchCancelled();
    s.currentSource = to;
}

runtime::Awaitable<void> CaptionPipeline::switchSourceOnActor(SourceActivation activation)
{
    auto& s = state_;
    if (!s.running || !s.activeRunToken || !s.activeEnginePair)
        throw capture::CaptureError::captureSetupFailed(std::string(notCapturing));
    const std::int64_t token = *s.activeRunToken;
    const Uuid sessionID = s.activeEnginePair->snapshot.sessionID();
    if (s.stallReportEmitted)
        throw switchCancelled();
    if (!s.transcriptionRun)
        throw capture::CaptureError::captureSetupFailed(std::string(noRun));

    const std::int64_t boundaryID = ++s.boundarySequence;
    auto run = s.transcriptionRun;
    auto& capture = *services_.capture;
    auto closing = capture.closeActiveProducerForSwitch(boundaryID);
    co_await std::move(closing);
    auto draining = runDrainBarrier(boundaryID, run, token, sessionID);
    co_await std::move(draining);
    if (!isSwitchCurrent(token, sessionID))
        throw switchCancelled();

    auto preparing = capture.prepareSwitchProducer(activation.recipe, activation.lease);
    const capture::PreparedProducerToken prepared = co_await std::move(preparing);

    std::optional<capture::ActiveSourceAssignment> assignment;
    std::exception_ptr failure;
    try {
        auto committing = activation.commitLogicalAssignment();
        assignment = co_await std::move(committing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !assignmentMatches(assignment, activation.lease, activation.recipe, s.sourceEpoch)) {
        auto abandoning = capture.abandonPreparedProducer(prepared);
        co_await std::move(abandoning);
        if (failure)
            std::rethrow_exception(failure);
        throw capture::CaptureError::captureSetupFailed(std::string(switchInterrupted));
    }

    try {
        auto activating = capture.activateSwitchedProducer(prepared, activation.lease);
        co_await std::move(activating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto abandoning = capture.abandonPreparedProducer(prepared);
        co_await std::move(abandoning);
        std::rethrow_exception(failure);
    }
    if (!isSwitchCurrent(token, sessionID))
        throw switchCancelled();
    s.currentSource = audioSourceOf(activation.recipe);
}

runtime::Awaitable<void> CaptionPipeline::runDrainBarrier(std::int64_t boundaryID,
                                                          std::shared_ptr<core::TranscriptionRun> run,
                                                          std::int64_t token, Uuid sessionID)
{
    // A task of its own: the caller's cancellation never reaches the barrier, whose waits stay real
    // timer waits and end by their bounds or when the session stops being current.
    std::function<runtime::Awaitable<void>()> body = [this, boundaryID, run, token,
                                                      sessionID]() -> runtime::Awaitable<void> {
        auto& s = state_;
        auto clock = services_.clock;
        auto current = [&] { return isSwitchCurrent(token, sessionID); };
        if (!current())
            co_return;
        s.lastSwitchAt = Date::now();

        // The old audio reaches the run: the marker has been seen and the run took every chunk.
        const auto arrivalDeadline = clock->now() + arrivalBound;
        while (clock->now() < arrivalDeadline) {
            if (s.lastSeenBoundaryID >= boundaryID) {
                std::optional<std::int64_t> consumed;
                if (run->consumedAction) {
                    auto counting = run->consumedAction();
                    consumed = co_await std::move(counting);
                    if (!current())
                        co_return;
                }
                if (!consumed) {
                    if (s.lastSeenBoundaryID >= boundaryID) {
                        co_await sleepIgnoringCancellation(uncountedRunWait);
                        if (!current())
                            co_return;
                    }
                    break;
                }
                if (*consumed >= s.pumpedChunkCount)
                    break;
            }
            co_await sleepIgnoringCancellation(pollInterval);
            if (!current())
                co_return;
        }

        // However the rest ends, the hold may go once this barrier no longer keeps it.
        ++s.barriersBeforeEpochChange;
        std::exception_ptr failure;
        try {
            auto draining = drainBehindHold(boundaryID, run, token, sessionID);
            co_await std::move(draining);
        } catch (...) {
            failure = std::current_exception();
        }
        --s.barriersBeforeEpochChange;
        releaseForwardingHoldIfSatisfied();
        if (failure)
            std::rethrow_exception(failure);
    };
    auto barrier = runDetached<void>(std::move(body));
    co_await std::move(barrier);
}

runtime::Awaitable<void> CaptionPipeline::drainBehindHold(std::int64_t boundaryID,
                                                          std::shared_ptr<core::TranscriptionRun> run,
                                                          std::int64_t token, Uuid sessionID)
{
    auto& s = state_;
    auto clock = services_.clock;
    auto current = [&] { return isSwitchCurrent(token, sessionID); };

    // Drain, and hold new audio back until the drain is done and the epochs have changed.
    const PendingDrain drain = beginProducerDrain(run, s.sourceEpoch, s.fragmentEpoch);
    if (!s.forwardingHold)
        s.forwardingHoldSince = now();
    const std::int64_t requiredBoundary =
        std::max(boundaryID, s.forwardingHold ? s.forwardingHold->requiredBoundaryID : 0);
    s.forwardingHold = ForwardingHold{requiredBoundary, drain.operationID, run->drainRequiresContinuedAudio};
    log::info(core::PipelineLog::pump, "forwarding hold set boundary={} drainOp={}", requiredBoundary,
              drain.operationID);
    releaseForwardingHoldIfSatisfied();

    const auto drainDeadline = clock->now() + drainBound;
    while (clock->now() < drainDeadline) {
        reconcileProducerDrain(*run, drain.operationID);
        if (isProducerDrainCompleted(drain.operationID))
            break;
        // Nothing else reaches the run until the barrier ends: the old source is closed and the new
        // one starts after it. A run that needs audio to drain gets silence, which belongs to no
        // source and so may carry the epochs being drained.
        if (run->drainRequiresContinuedAudio && s.asrContinuation) {
            core::AudioChunk silence{std::vector<float>(drainSilenceSamples, 0.0f), Date::now(), std::nullopt,
                                     std::max<std::int64_t>(0, s.sourceEpoch)};
            if (s.asrContinuation->yield(std::move(silence)) == runtime::YieldResult::enqueued)
                ++s.pumpedChunkCount;
        }
        co_await sleepIgnoringCancellation(pollInterval);
        if (!current())
            co_return;
    }
    reconcileProducerDrain(*run, drain.operationID);
    if (!isProducerDrainCompleted(drain.operationID)) {
        log::info(core::PipelineLog::pump,
                  "producer drain exceeded barrier deadline drainOp={}; forwarding hold retained", drain.operationID);
    } else if (s.pendingDrain->producedEventWatermark) {
        // The event loop catches up with the drained events: each event it processes wakes the wait.
        const std::int64_t watermark = *s.pendingDrain->producedEventWatermark;
        const auto catchUpDeadline = clock->now() + catchUpBound;
        while (s.processedTranscriptionEventSequence < watermark && clock->now() < catchUpDeadline) {
            if (!s.eventProgress)
                s.eventProgress.emplace();
            auto progress = s.eventProgress->wait();
            auto waiting = runtime::withDeadline(strand(), *clock, catchUpDeadline, std::move(progress),
                                                 runtime::LoserPolicy::cancel);
            try {
                co_await std::move(waiting);
            } catch (...) {
                // A cancelled wait counts as finished, as a cancelled sleep does.
            }
            if (!current())
                co_return;
        }
    } else {
        co_await sleepIgnoringCancellation(noWatermarkWait);
        if (!current())
            co_return;
    }

    // A held short final is committed under the old epochs before they change.
    if (isCurrentRun(token, sessionID)) {
        auto flushing = flushPendingFragment(sessionID, s.sessionEpoch);
        co_await std::move(flushing);
    }
    if (!current())
        co_return;
    s.fragmentEpoch += 1;
    s.sourceEpoch += 1;
    if (run->sourceEpochAction) {
        auto telling = run->sourceEpochAction(s.sourceEpoch, s.fragmentEpoch);
        co_await std::move(telling);
    }
    if (s.pendingDrain && !s.pendingDrain->completed)
        reconcileProducerDrain(*run, s.pendingDrain->operationID);
    if (current()) {
        s.vad = VadWatchdog();
        s.speechSecondsSinceEvent = 0;
    }
}

void CaptionPipeline::wakeEventProgressWaiters()
{
    if (auto progress = std::exchange(state_.eventProgress, std::nullopt))
        progress->set();
}

}  // namespace velmora::pipeline
