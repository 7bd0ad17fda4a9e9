// The bookkeeping of a source switch's producer drain and forwarding hold, and the voice-activity
// finalize: the synchronous controls that the barrier, the audio pump, the event loop and the stall
// monitor call on the actor, and the background tasks that call into the run.
#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"

#include <algorithm>

namespace velmora::pipeline {

bool CaptionPipeline::isProducerDrainCompleted(std::int64_t operationID) const
{
    return state_.pendingDrain && state_.pendingDrain->operationID == operationID && state_.pendingDrain->completed;
}

void CaptionPipeline::releaseForwardingHoldIfSatisfied()
{
    auto& s = state_;
    if (!s.forwardingHold || s.forwardingHold->requiredBoundaryID > s.lastSeenBoundaryID)
        return;
    // Released before the epochs change, the hold would let the new source's audio through
    // stamped with the old source's epoch.
    if (s.barriersBeforeEpochChange > 0)
        return;
    if (!s.forwardingHold->waivesDrainCompletion && !isProducerDrainCompleted(s.forwardingHold->drainOperationID))
        return;
    const std::int64_t boundary = s.forwardingHold->requiredBoundaryID;
    s.forwardingHold.reset();
    s.forwardingHoldSince.reset();
    log::info(core::PipelineLog::pump, "forwarding hold released boundary={}", boundary);
}

PendingDrain CaptionPipeline::beginProducerDrain(const std::shared_ptr<core::TranscriptionRun>& run,
                                                 std::int64_t sourceEpoch, std::int64_t fragmentEpoch)
{
    auto& s = state_;
    // A drain of this run still in flight is joined.
    if (s.pendingDrain && s.pendingDrain->runID == run->id && !s.pendingDrain->completed)
        return *s.pendingDrain;
    const std::int64_t operationID = ++s.nextDrainOperationID;
    const bool fenceSupported = run->producerFence &&
        run->producerFence->beginDrain(
            {operationID, std::max<std::int64_t>(0, sourceEpoch), std::max<std::int64_t>(0, fragmentEpoch)});

    // Recorded before the task starts, so that a drain that returns at once finds its record.
    s.pendingDrain.emplace();
    s.pendingDrain->runID = run->id;
    s.pendingDrain->operationID = operationID;
    s.pendingDrain->sourceEpoch = sourceEpoch;
    s.pendingDrain->fragmentEpoch = fragmentEpoch;
    s.pendingDrain->producerFenceSupported = fenceSupported;

    auto drainOperation = run->drainOperationAction;
    auto drain = run->drainAction;
    auto watermark = run->producedEventWatermarkAction;
    auto task = runtime::Task<void>::spawn(strand(),
                                           [self = shared_from_this(), run, drainOperation, drain, watermark,
                                            operationID, fenceSupported]() -> runtime::Awaitable<void> {
                                               if (drainOperation) {
                                                   auto draining = drainOperation(operationID);
                                                   co_await std::move(draining);
                                               } else if (drain) {
                                                   auto draining = drain();
                                                   co_await std::move(draining);
                                               }
                                               std::optional<std::int64_t> fallback;
                                               if (!fenceSupported && watermark) {
                                                   auto reading = watermark();
                                                   fallback = co_await std::move(reading);
                                               }
                                               self->drainControlDidComplete(*run, operationID, fallback);
                                           });
    s.pendingDrain->task = task;
    return *s.pendingDrain;
}

void CaptionPipeline::drainControlDidComplete(const core::TranscriptionRun& run, std::int64_t operationID,
                                              std::optional<std::int64_t> fallbackEventWatermark)
{
    auto& drain = state_.pendingDrain;
    if (!drain || drain->operationID != operationID || drain->completed)
        return;
    drain->controlCompleted = true;
    drain->fallbackEventWatermark = fallbackEventWatermark;
    reconcileProducerDrain(run, operationID);
}

void CaptionPipeline::reconcileProducerDrain(const core::TranscriptionRun& run, std::int64_t operationID)
{
    const auto& drain = state_.pendingDrain;
    if (!drain || drain->operationID != operationID || !drain->controlCompleted || drain->completed)
        return;
    if (!drain->producerFenceSupported) {
        completeProducerDrain(operationID, drain->fallbackEventWatermark);
        return;
    }
    if (!run.producerFence)
        return;
    const auto snapshot = run.producerFence->snapshot(operationID);
    if (!snapshot || snapshot->operationID != operationID || snapshot->runID != drain->runID)
        return;
    using State = core::TranscriptionProducerFenceSnapshot::State;
    switch (snapshot->state) {
    case State::open: return;
    case State::closed:
        if (snapshot->proof && snapshot->proof->sourceEpoch == drain->sourceEpoch &&
            snapshot->proof->fragmentEpoch == drain->fragmentEpoch) {
            completeProducerDrain(operationID, snapshot->proof->producedEventWatermark);
            return;
        }
        // A proof for other epochs proves nothing about these: none of their finals pass any more.
        run.producerFence->retireDrain(operationID);
        completeProducerDrain(operationID, std::nullopt);
        return;
    case State::retired: completeProducerDrain(operationID, snapshot->producedEventWatermark); return;
    }
}

void CaptionPipeline::completeProducerDrain(std::int64_t operationID,
                                            std::optional<std::int64_t> producedEventWatermark)
{
    auto& s = state_;
    if (!s.pendingDrain || s.pendingDrain->operationID != operationID || s.pendingDrain->completed)
        return;
    s.pendingDrain->completed = true;
    s.pendingDrain->producedEventWatermark = producedEventWatermark;
    if (producedEventWatermark && s.processedTranscriptionEventSequence < *producedEventWatermark)
        s.drainedEventAdmissionWatermark =
            std::max(s.drainedEventAdmissionWatermark.value_or(0), *producedEventWatermark);
    releaseForwardingHoldIfSatisfied();
}

PendingVADFinalize CaptionPipeline::finalizeNow(const std::shared_ptr<core::TranscriptionRun>& run)
{
    auto& s = state_;
    // One finalize per run at a time: later triggers join it.
    if (s.pendingVADFinalize && s.pendingVADFinalize->runID == run->id && !s.pendingVADFinalize->completed)
        return *s.pendingVADFinalize;
    const std::int64_t operationID = ++s.nextVADFinalizeOperationID;
    s.finalizeInFlightSince = now();
    // Recorded before the task starts: a finalize that completes at once must find its record.
    s.pendingVADFinalize.emplace();
    s.pendingVADFinalize->runID = run->id;
    s.pendingVADFinalize->operationID = operationID;
    // The engine finalizes off the actor's current work, so that the pump goes on with the next
    // chunk at once.
    auto finalize = run->finalizeAction;
    auto task = runtime::Task<void>::spawn(
        strand(), [self = shared_from_this(), finalize, operationID]() -> runtime::Awaitable<void> {
            if (finalize) {
                auto finalizing = finalize();
                co_await std::move(finalizing);
            }
            self->finalizeNowDidComplete(operationID);
        });
    s.pendingVADFinalize->task = task;
    return *s.pendingVADFinalize;
}

void CaptionPipeline::finalizeNowDidComplete(std::int64_t operationID)
{
    auto& s = state_;
    if (!s.pendingVADFinalize || s.pendingVADFinalize->operationID != operationID) {
        log::info(core::PipelineLog::pump, "finalizeNow late completion ignored op={}", operationID);
        return;
    }
    std::optional<double> elapsed;
    if (s.finalizeInFlightSince)
        elapsed = runtime::secondsBetween(*s.finalizeInFlightSince, now());
    const bool timedOut = s.pendingVADFinalize->timedOut;
    s.pendingVADFinalize.reset();
    s.finalizeInFlightSince.reset();
    const std::string elapsedText = elapsed ? fmt::format("{:.2f}", *elapsed) : std::string("nil");
    if (timedOut)
        log::info(core::PipelineLog::pump, "finalizeNow completed after timeout op={} elapsed={}s", operationID,
                  elapsedText);
    else if (elapsed && *elapsed > 1.0)
        log::info(core::PipelineLog::pump, "finalizeNow slow op={} elapsed={:.2f}s", operationID, *elapsed);
    else
        log::info(core::PipelineLog::pump, "finalizeNow end op={} elapsed={}s", operationID, elapsedText);
}

void CaptionPipeline::markFinalizeNowTimedOut()
{
    if (state_.pendingVADFinalize)
        state_.pendingVADFinalize->timedOut = true;
}

}  // namespace velmora::pipeline
