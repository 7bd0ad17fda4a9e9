// The stall monitor: a periodic check of the session's progress that reports at most one stall per
// session, and tells the application when the source has produced no audio (and when it does).
#include "pipeline/caption/caption_pipeline.hpp"

#include "core/health/pipeline_health.hpp"

namespace velmora::pipeline {

namespace {

std::string optionalCount(const std::optional<std::int64_t>& count)
{
    return count ? std::to_string(*count) : std::string("nil");
}

std::string optionalSeconds(const std::optional<double>& seconds)
{
    return seconds ? fmt::format("{:.1f}", *seconds) : std::string("nil");
}

}  // namespace

runtime::Awaitable<void> CaptionPipeline::runStallMonitor(std::shared_ptr<core::TranscriptionRun> run,
                                                          std::int64_t epoch)
{
    auto& s = state_;
    const auto& config = configuration_.stallConfig;
    auto clock = services_.clock;
    const auto interval = runtime::durationFromSeconds(config.checkIntervalSeconds);
    auto active = [&] { return epoch == s.sessionEpoch && s.running && !s.stallReportEmitted; };

    std::optional<std::int64_t> lastConsumed;
    auto lastConsumedIncreaseAt = now();
    // An engine at work delivers results as it decodes, or, behind the audio, works through the
    // audio it holds (silence yields no result); one that does neither makes no progress.
    std::int64_t lastEventCount = s.receivedTranscriptionEventCount;
    auto lastProgressAt = now();
    std::optional<std::int64_t> lastAnalyzed;
    // The finalize in flight, and how much audio the engine held when the monitor first saw it: the
    // place the engine has to reach before it can finish it.
    std::optional<std::int64_t> watchedFinalize;
    std::optional<std::int64_t> finalizePlace;
    // The source's chunk count when the utterance it left open was last ended for it.
    std::optional<std::int64_t> silenceEndedUtteranceAt;
    for (;;) {
        if (epoch != s.sessionEpoch)
            co_return;
        try {
            auto sleeping = clock->sleepFor(interval);
            co_await std::move(sleeping);
        } catch (...) {
            // Only a cancellation ends a sleep early, and a cancelled monitor ends.
            co_return;
        }
        if (!active())
            co_return;

        const auto at = now();
        std::optional<double> pumpIdle;
        if (s.lastPumpChunkAt)
            pumpIdle = runtime::secondsBetween(*s.lastPumpChunkAt, at);
        std::optional<std::int64_t> consumed;
        if (run && run->consumedAction) {
            auto consumedAction = run->consumedAction;
            try {
                auto counting = consumedAction();
                consumed = co_await std::move(counting);
            } catch (...) {
                co_return;
            }
        }
        std::optional<core::TranscriptionAnalysis> analysis;
        if (run && run->analysisAction) {
            auto analysisAction = run->analysisAction;
            try {
                auto reading = analysisAction();
                analysis = co_await std::move(reading);
            } catch (...) {
                co_return;
            }
        }
        if (!active())
            co_return;

        if (consumed && (!lastConsumed || *consumed > *lastConsumed))
            lastConsumedIncreaseAt = at;
        const double consumptionStalled = runtime::secondsBetween(lastConsumedIncreaseAt, at);
        if (s.receivedTranscriptionEventCount != lastEventCount) {
            lastEventCount = s.receivedTranscriptionEventCount;
            lastProgressAt = at;
        }
        const std::optional<std::int64_t> finalizeOperation = s.pendingVADFinalize && s.finalizeInFlightSince
            ? std::optional(s.pendingVADFinalize->operationID)
            : std::nullopt;
        if (finalizeOperation != watchedFinalize) {
            watchedFinalize = finalizeOperation;
            finalizePlace = finalizeOperation && analysis ? std::optional(analysis->receivedFrames) : std::nullopt;
        }
        if (analysis) {
            // A finalize waits behind audio queued before it on a slow computer: decoding toward
            // its place is progress. Decoding on past it without finishing the finalize is not.
            if (lastAnalyzed && analysis->analyzedFrames > *lastAnalyzed &&
                (!finalizePlace || *lastAnalyzed < *finalizePlace))
                lastProgressAt = at;
            lastAnalyzed = analysis->analyzedFrames;
        }
        // Audio the engine was given and has not taken in: only an engine can hold it up.
        const bool holdsUnconsumedAudio = consumed && *consumed < s.pumpedChunkCount;
        std::optional<double> holdStalled;
        if (s.forwardingHoldSince)
            holdStalled = runtime::secondsBetween(*s.forwardingHoldSince, at);

        if (core::pipelineHealthLogEnabled())
            log::info(core::PipelineLog::stall,
                      "heartbeat epoch={} pumped={} consumed={} consumedStalled={:.1f}s speechSinceEvent={:.1f}s "
                      "pumpIdle={}s holdStalled={}s finalizeInFlight={}",
                      epoch, s.pumpedChunkCount, optionalCount(consumed), consumptionStalled, s.speechSecondsSinceEvent,
                      optionalSeconds(pumpIdle), optionalSeconds(holdStalled), s.finalizeInFlightSince.has_value());

        // A finalize still producing results, or still waiting for the engine to work through the
        // audio before it, is work, not a stall, however long it takes.
        const bool finalizeTimedOut = s.finalizeInFlightSince &&
            runtime::secondsBetween(*s.finalizeInFlightSince, at) >= config.vadFinalizeDeadlineSeconds &&
            runtime::secondsBetween(lastProgressAt, at) >= config.vadFinalizeDeadlineSeconds;

        if (s.sessionStartedAt && s.activeEnginePair) {
            const Uuid sessionID = s.activeEnginePair->snapshot.sessionID();
            const auto sourceStartedAt = s.sourceStartedAt.value_or(*s.sessionStartedAt);
            const bool neverPlayed = s.sourceObservedChunkCount == 0 &&
                runtime::secondsBetween(sourceStartedAt, at) >= config.noAudioSinceStartSeconds;
            const bool fellSilent =
                s.sourceObservedChunkCount >= 1 && pumpIdle && *pumpIdle >= config.silentSourceHintSeconds;
            // A source the sound server routes nowhere is no pause to wait out: it is told as soon
            // as a source that never played would be.
            const bool idle =
                s.sourceObservedChunkCount >= 1 && pumpIdle && *pumpIdle >= config.noAudioSinceStartSeconds;
            if (!s.noAudioAdvisoryEmitted && (neverPlayed || fellSilent || idle)) {
                // An application that never delivered may simply be paused: the server then shows
                // its stream. Any source may be routed nowhere by the server.
                bool streamShown = false;
                bool unrouted = false;
                const auto observedBeforeAsking = s.pumpObservedChunkCount;
                if (services_.capture) {
                    if (neverPlayed) {
                        auto asking = services_.capture->activeSourceShowsApplicationStream();
                        streamShown = co_await std::move(asking);
                        if (!active())
                            co_return;
                    }
                    auto askingRoute = services_.capture->activeSourceUnrouted();
                    unrouted = co_await std::move(askingRoute);
                    if (!active())
                        co_return;
                }
                // Audio may have come while the capture side answered.
                const bool stillIdle = s.pumpObservedChunkCount == observedBeforeAsking;
                if (!s.noAudioAdvisoryEmitted &&
                    ((fellSilent || s.sourceObservedChunkCount == 0) || (idle && unrouted && stillIdle))) {
                    s.noAudioAdvisoryEmitted = true;
                    s.noAudioAdvisoryChunkCount = s.pumpObservedChunkCount;
                    report({PipelineRuntimeEvent::SourceAudioAvailability{false, sessionID, fellSilent, streamShown,
                                                                          unrouted}});
                }
            } else if (s.noAudioAdvisoryEmitted && s.pumpObservedChunkCount > s.noAudioAdvisoryChunkCount) {
                s.noAudioAdvisoryEmitted = false;
                report({PipelineRuntimeEvent::SourceAudioAvailability{true, sessionID}});
            }
        }

        std::optional<PipelineStallReason> reason;
        if (finalizeTimedOut) {
            s.stallReportEmitted = true;
            markFinalizeNowTimedOut();
            // A wedged finalize: the run's audio ends so that the run can end.
            if (s.asrContinuation)
                s.asrContinuation->finish();
            s.asrContinuation.reset();
            reason = PipelineStallReason::vadFinalizeTimedOut;
        } else if (pumpIdle && *pumpIdle >= config.pumpIdleSeconds && holdsUnconsumedAudio &&
                   consumptionStalled >= config.pumpIdleSeconds) {
            // Audio stopped coming while the engine sits on audio it was given. A source that
            // stops (a paused player, a corked stream, a gap between tracks, one that never played)
            // with everything taken in is silent, not stalled: restarting the engine would not make
            // it play, and the advisory names it.
            reason = PipelineStallReason::audioPumpFrozen;
        } else if (holdStalled && *holdStalled >= config.holdStalledSeconds) {
            reason = PipelineStallReason::forwardingHoldWedged;
        } else if (s.sessionHasReceivedASREvent && consumed &&
                   s.speechSecondsSinceEvent >= config.speechSecondsWithoutEvents &&
                   consumptionStalled >= config.speechSecondsWithoutEvents) {
            reason = PipelineStallReason::noEventsDuringSpeech;
        }
        if (!reason) {
            if (consumed)
                lastConsumed = consumed;
            // A source that stops mid-utterance (a paused player on PipeWire delivers nothing, where
            // PulseAudio delivers silence) has fallen silent: its utterance ends as at a pause,
            // instead of staying open on the card until the source plays again.
            if (pumpIdle && *pumpIdle >= s.vad.config().gateAfterSeconds && s.vad.hadSpeechSincePause() &&
                !s.forwardingHold && run && s.activeEnginePair && silenceEndedUtteranceAt != s.pumpObservedChunkCount) {
                silenceEndedUtteranceAt = s.pumpObservedChunkCount;
                const auto pending = finalizeNow(run);
                log::info(core::PipelineLog::pump, "finalizeNow begin epoch={} op={} trigger=sourceSilent finals={}",
                          epoch, pending.operationID, s.finalEventCount);
                try {
                    auto flushing = flushPendingFragment(s.activeEnginePair->snapshot.sessionID(), epoch);
                    co_await std::move(flushing);
                } catch (...) {
                    // Only a stop cancels the monitor.
                    co_return;
                }
            }
            continue;
        }

        s.stallReportEmitted = true;
        auto stall = makeStallReport(*reason, consumed);
        log::error(core::PipelineLog::stall,
                   "stall detected reason={} epoch={} pumped={} consumed={} speechSinceEvent={:.1f}s holdStalled={}s "
                   "finalizeInFlight={}s",
                   toString(*reason), epoch, stall.pumpedChunkCount, optionalCount(consumed),
                   stall.speechSecondsSinceEvent, optionalSeconds(holdStalled),
                   optionalSeconds(stall.finalizeInFlightSeconds));
        if (*reason == PipelineStallReason::vadFinalizeTimedOut) {
            // The report restarts the session, and the engine's own final of the utterance would
            // come too late for it: what it has recognised so far is the final, before the report.
            try {
                auto committing = commitRecognisedUtterance(epoch);
                co_await std::move(committing);
            } catch (...) {
                // Only a stop cancels the monitor, and a stopped session has nothing to restart.
                co_return;
            }
            if (epoch != s.sessionEpoch)
                co_return;
        }
        report({PipelineRuntimeEvent::TranscriptionStalled{std::move(stall)}});
        co_return;
    }
}

}  // namespace velmora::pipeline
