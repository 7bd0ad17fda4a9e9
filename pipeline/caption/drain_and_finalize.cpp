// The drain, forwarding-hold and voice-activity finalize controls that the audio pump and the event
// loop call. The producer drain itself is driven by the source switch, which is not built yet: until
// then reconciliation has nothing to settle and a hold is released by its boundary alone when waived.
#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"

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
    if (!s.forwardingHold->waivesDrainCompletion && !isProducerDrainCompleted(s.forwardingHold->drainOperationID))
        return;
    const std::int64_t boundary = s.forwardingHold->requiredBoundaryID;
    s.forwardingHold.reset();
    s.forwardingHoldSince.reset();
    log::debug(core::PipelineLog::pump, "forwarding hold released boundary={}", boundary);
}

void CaptionPipeline::reconcileProducerDrain(const core::TranscriptionRun&, std::int64_t)
{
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
    // The engine finalizes off the actor, so that the pump goes on with the next chunk at once.
    auto finalize = run->finalizeAction;
    auto task = runtime::Task<void>::spawn(strand(), [this, finalize, operationID]() -> runtime::Awaitable<void> {
        if (finalize) {
            auto finalizing = finalize();
            co_await std::move(finalizing);
        }
        finalizeNowDidComplete(operationID);
    });
    if (s.pendingVADFinalize && s.pendingVADFinalize->operationID == operationID)
        s.pendingVADFinalize->task = task;
    PendingVADFinalize made;
    made.runID = run->id;
    made.operationID = operationID;
    made.task = std::move(task);
    return made;
}

void CaptionPipeline::finalizeNowDidComplete(std::int64_t operationID)
{
    auto& s = state_;
    if (!s.pendingVADFinalize || s.pendingVADFinalize->operationID != operationID)
        return;
    s.pendingVADFinalize.reset();
    s.finalizeInFlightSince.reset();
}

} // namespace velmora::pipeline
