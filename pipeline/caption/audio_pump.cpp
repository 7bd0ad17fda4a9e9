#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"

#include <algorithm>

namespace velmora::pipeline {

runtime::Awaitable<void> CaptionPipeline::runAudioPump(runtime::AsyncStream<core::AudioChunk> audio,
                                                       runtime::AsyncStream<core::AudioChunk>::Continuation asr,
                                                       std::shared_ptr<core::TranscriptionRun> run, std::int64_t epoch,
                                                       Uuid sessionID)
{
    // However the pump ends, the run sees the end of its audio.
    struct FinishOnExit {
        runtime::AsyncStream<core::AudioChunk>::Continuation& asr;
        ~FinishOnExit() { asr.finish(); }
    } finishOnExit{asr};

    auto& s = state_;
    for (;;) {
        std::optional<core::AudioChunk> chunk;
        try {
            chunk = co_await audio.next();
        } catch (const runtime::CancellationError&) {
            co_return;
        }
        if (!chunk || epoch != s.sessionEpoch)
            co_return;
        s.lastPumpChunkAt = now();
        ++s.pumpObservedChunkCount;

        if (chunk->isDrainBoundaryMarker()) {
            s.lastSeenBoundaryID = std::max(s.lastSeenBoundaryID, *chunk->drainBoundaryID);
            // The old source's last chunk: what follows comes from the next one.
            s.sourceObservedChunkCount = 0;
            s.sourceStartedAt = s.lastPumpChunkAt;
            releaseForwardingHoldIfSatisfied();
            continue;
        }
        ++s.sourceObservedChunkCount;
        if (s.forwardingHold)
            continue;

        const double seconds = chunk->durationSeconds();
        auto decision = s.vad.process(std::move(*chunk));
        if (decision.isSpeech)
            s.speechSecondsSinceEvent += seconds;
        for (auto& forwarded : decision.forwardedChunks) {
            // Pre-roll is stamped with the epoch current when it is released.
            forwarded.sourceEpoch = std::max<std::int64_t>(0, s.sourceEpoch);
            if (asr.yield(std::move(forwarded)) == runtime::YieldResult::enqueued)
                ++s.pumpedChunkCount;
        }
        if (decision.finalizeTrigger) {
            const auto pending = finalizeNow(run);
            const double sinceStart = s.sessionStartedAt ? runtime::secondsBetween(*s.sessionStartedAt, now()) : 0;
            log::info(core::PipelineLog::pump, "finalizeNow begin epoch={} op={} trigger={} sinceStart={} finals={}",
                      epoch, pending.operationID, toString(*decision.finalizeTrigger), core::logSeconds(sinceStart),
                      s.finalEventCount);
        }
        // The speaker has been silent for the gate time: a held short final is committed now.
        if (decision.gateClosed)
            co_await flushPendingFragment(sessionID, epoch);
    }
}

}  // namespace velmora::pipeline
