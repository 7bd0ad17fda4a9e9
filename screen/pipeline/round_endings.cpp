// How rounds end: each offers one overlay update to the main thread and, only when it was applied
// and the round is still current, keeps its carried overlays, writes its last latency row, logs its
// timing and returns its outcome; otherwise the round is stale and leaves nothing behind.

#include "screen/pipeline/round.hpp"

#include <fmt/format.h>

namespace velmora::screen {

namespace {

ScreenTranslationActivity endingActivity(std::size_t overlays, std::int64_t failed)
{
    if (overlays == 0 && failed == 0)
        return ScreenTranslationActivity::awaitingStability();
    return ScreenTranslationActivity::presenting(static_cast<std::int64_t>(overlays), failed);
}

}  // namespace

std::string describe(const ScreenRoundOutcome& outcome)
{
    using enum ScreenRoundOutcome::Kind;
    switch (outcome.kind()) {
    case rendered:
        return fmt::format("rendered(blocks: {}, translated: {}, cacheHits: {}, failed: {})", outcome.blocks(),
                           outcome.translated(), outcome.cacheHits(), outcome.failed());
    case tooDense: return fmt::format("tooDense(blocks: {})", outcome.blocks());
    case noTextDetected: return "noTextDetected";
    case discardedStale: return "discardedStale";
    case usageLimited: return "usageLimited";
    case recognitionFailed: return "recognitionFailed";
    case streamEnded: return "streamEnded";
    }
    return "discardedStale";
}

void ScreenTranslationPipeline::logRound(const Round& round, ScreenRoundTiming::Outcome outcome,
                                         const ScreenRoundTiming::Counts& counts) const
{
    const double originAge = std::chrono::duration<double, std::milli>(wallClock_() - round.originCapturedAt).count();
    round.timing.logRound(round.kind(), outcome, counts, recordRoundTiming_, originAge);
}

runtime::Awaitable<ScreenRoundOutcome>
ScreenTranslationPipeline::endAfterTranslation(Round& round, ScreenRoundTiming::Outcome outcome)
{
    if (outcome == ScreenRoundTiming::Outcome::completed)
        round.timing.mark(ScreenRoundTiming::Stage::translate);
    if (!isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    const auto translated = static_cast<std::int64_t>(round.overlays.size());
    recordEvent(ScreenLatencyStatsEvent::Phase::translated, round.regionEpoch(), round.counts.admitted, translated,
                round.counts.cacheHits, round.submittedRequests);
    auto overlays = mergedOverlays(round.overlays, round.carried);
    if (!isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    const auto activity = endingActivity(overlays.size(), round.failed);
    auto offering = offer({round.sessionEpoch(), round.regionEpoch(), round.runID, std::move(overlays), activity},
                          round.projectionRevision);
    const bool applied = co_await std::move(offering);
    if (!applied || !isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    carriedOverlays_ = nextCarriedOverlays(round.overlays, round.carried);
    std::optional<double> latency;
    if (!round.overlays.empty())
        latency = std::chrono::duration<double>(wallClock_() - round.originCapturedAt).count();
    recordEvent(ScreenLatencyStatsEvent::Phase::rendered, round.regionEpoch(), round.counts.admitted, translated,
                round.counts.cacheHits, round.submittedRequests, std::nullopt, latency);
    logRound(round, outcome, round.counts);
    if (outcome == ScreenRoundTiming::Outcome::usageLimited)
        co_return ScreenRoundOutcome::usageLimited();
    co_return ScreenRoundOutcome::rendered(round.counts.admitted, translated, round.counts.cacheHits, round.failed);
}

runtime::Awaitable<ScreenRoundOutcome>
ScreenTranslationPipeline::endUsageLimitedBeforeTranslation(Round& round, const CloudUsageDecision& decision)
{
    const ScreenUsageProjection projection{round.session.sessionID,
                                           round.sessionEpoch(),
                                           round.regionEpoch(),
                                           round.runID,
                                           decision.projectionRevision,
                                           decision.summary,
                                           true};
    auto publishing = publishUsage(projection);
    co_await std::move(publishing);
    round.submittedRequests = 0;
    round.failed = round.counts.pending;
    auto ending = endAfterTranslation(round, ScreenRoundTiming::Outcome::usageLimited);
    co_return co_await std::move(ending);
}

runtime::Awaitable<ScreenRoundOutcome> ScreenTranslationPipeline::endWithoutRecognition(Round& round)
{
    if (!isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    carriedOverlays_.clear();
    if (!isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    auto offering = offer(
        {round.sessionEpoch(), round.regionEpoch(), round.runID, {}, ScreenTranslationActivity::recognitionFailed()},
        round.projectionRevision);
    const bool applied = co_await std::move(offering);
    if (!applied || !isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    logRound(round, ScreenRoundTiming::Outcome::recognitionUnavailable, {});
    co_return ScreenRoundOutcome::recognitionFailed();
}

runtime::Awaitable<ScreenRoundOutcome> ScreenTranslationPipeline::endWithoutText(Round& round)
{
    if (!round.isRevalidation) {
        previousRoundObservations_.clear();
        lastRoundHadBlockedBlocks_ = false;
    }
    auto carried = carryOverOverlays(carriedOverlays_, {}, {});
    auto overlays = mergedOverlays({}, carried);
    if (!isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    const auto count = static_cast<std::int64_t>(overlays.size());
    const auto activity =
        count > 0 ? ScreenTranslationActivity::presenting(count, 0) : ScreenTranslationActivity::noTextDetected();
    auto offering = offer({round.sessionEpoch(), round.regionEpoch(), round.runID, std::move(overlays), activity},
                          round.projectionRevision);
    const bool applied = co_await std::move(offering);
    if (!applied || !isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    carriedOverlays_ = std::move(carried);
    logRound(round, ScreenRoundTiming::Outcome::emptyRecognition, {.lines = round.counts.lines});
    co_return ScreenRoundOutcome::noTextDetected();
}

runtime::Awaitable<ScreenRoundOutcome> ScreenTranslationPipeline::endTooDense(Round& round)
{
    carriedOverlays_.clear();
    if (!isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    auto offering =
        offer({round.sessionEpoch(), round.regionEpoch(), round.runID, {}, ScreenTranslationActivity::regionTooDense()},
              round.projectionRevision);
    const bool applied = co_await std::move(offering);
    if (!applied || !isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    logRound(round, ScreenRoundTiming::Outcome::tooDense,
             {.lines = round.counts.lines, .grouped = round.counts.grouped});
    co_return ScreenRoundOutcome::tooDense(round.counts.grouped);
}

}  // namespace velmora::screen
