// A round from its frame to the hand-over to translation: recognition under a deadline, background
// samples, grouping and appearance, the density limit, stability against the previous round, the
// target-language skip and the cache lookup.

#include "core/language/language_keys.hpp"
#include "core/wait/bounded_wait.hpp"
#include "platform/text/unicode_text.hpp"
#include "screen/model/lock_order.hpp"
#include "screen/pipeline/round.hpp"
#include "screen/text/line_grouping.hpp"

#include <algorithm>

namespace velmora::screen {

namespace {

constexpr double recognitionDeadlineSeconds = 4.0;
constexpr std::size_t maximumBlocks = 80;
constexpr std::size_t maximumGraphemes = 6000;
constexpr LineGroupingTolerances groupingTolerances{12.0, 0.5, 0.45, 1.6, 0.35};

}  // namespace

RecognizedTextBlock ScreenTranslationPipeline::finishBlock(RecognizedTextBlock block, const ImageSampler* sampler) const
{
    if (const auto code = dominantLanguage(block.text))
        block.language = core::LanguageTag{*code};
    else
        block.language.reset();
    std::vector<double> lineHeights;
    lineHeights.reserve(block.lines.size());
    for (const auto& line : block.lines)
        lineHeights.push_back(line.boundingBox.height);
    block.appearance = TextAppearanceInference::appearance(block.frame, lineHeights, sampler, pixelScale_);
    return block;
}

bool ScreenTranslationPipeline::isCurrent(const Round& round) const
{
    return isRoundCurrent(round.sessionEpoch(), round.regionEpoch(), round.runID, round.roundID);
}

runtime::Awaitable<ScreenRoundOutcome>
ScreenTranslationPipeline::runRound(platform::image::Image image, ScreenTranslationSession session, ScreenRegion region,
                                    std::chrono::system_clock::time_point capturedAt, boost::uuids::uuid runID,
                                    std::shared_ptr<providers::ScreenRunAdmissionGate> runGate,
                                    boost::uuids::uuid roundID, std::uint64_t projectionRevision, bool isRevalidation)
{
    Round round;
    round.session = std::move(session);
    round.region = region;
    round.runID = runID;
    round.runGate = std::move(runGate);
    round.roundID = roundID;
    round.projectionRevision = projectionRevision;
    round.isRevalidation = isRevalidation;
    round.timing = ScreenRoundTiming::begin(recordRoundTiming_ || roundTimingLog_);
    if (!isRevalidation) {
        revalidationOriginCapturedAt_ = capturedAt;
        round.originCapturedAt = capturedAt;
    } else {
        round.originCapturedAt = revalidationOriginCapturedAt_.value_or(capturedAt);
    }
    const auto languages = recognitionLanguages(round.session);

    // The round's lease: recognition launches its helper under it while the run's gate is open.
    auto lease = round.runGate ? round.runGate->makeLease([] { return true; }) : nullptr;
    if (!lease)
        co_return ScreenRoundOutcome::discardedStale();

    auto recognizer = recognizer_;
    auto recognition = spawnPosted<std::vector<RecognizedLine>>(
        executor_, [recognizer, image, languages, lease, scale = pixelScale_]() {
            return recognizer->recognize(image, languages, lease, scale);
        });
    const double deadline =
        std::min(recognitionDeadlineOverrideSeconds_.value_or(recognitionDeadlineSeconds), recognitionDeadlineSeconds);
    std::optional<std::vector<RecognizedLine>> recognized;
    bool failed = false;
    try {
        std::function<void()> onTimeout = [lease] { lease->cancel(); };
        auto waiting = core::BoundedWait::value<std::vector<RecognizedLine>>(executor_, *deadlineClock_, deadline,
                                                                             std::move(onTimeout), recognition.value());
        recognized = co_await std::move(waiting);
    } catch (...) {
        failed = true;
    }
    if (failed || !recognized) {
        lease->cancel();
        recognition.cancel();
        auto ending = endWithoutRecognition(round);
        co_return co_await std::move(ending);
    }
    lease.reset();

    if (!isCurrent(round))
        co_return ScreenRoundOutcome::discardedStale();
    const auto& lines = *recognized;
    round.timing.mark(ScreenRoundTiming::Stage::ocr);
    round.counts.lines = static_cast<std::int64_t>(lines.size());
    recordEvent(ScreenLatencyStatsEvent::Phase::recognized, round.regionEpoch(), round.counts.lines);
    gate_.consecutiveEmptyRounds = lines.empty() ? gate_.consecutiveEmptyRounds + 1 : 0;
    lastRoundRecognizedText_ = !lines.empty();

    if (lines.empty()) {
        auto ending = endWithoutText(round);
        co_return co_await std::move(ending);
    }

    const auto sampler = ImageSampler::make(image);
    const ImageSampler* samplerPointer = sampler ? &*sampler : nullptr;
    std::vector<std::optional<SampledBackground>> backgrounds;
    backgrounds.reserve(lines.size());
    for (const auto& line : lines)
        backgrounds.push_back(
            TextAppearanceInference::sampledBackground(line.boundingBox, samplerPointer, pixelScale_));
    auto blocks = LineGrouping::group(lines, backgrounds, groupingTolerances);
    for (auto& block : blocks)
        block = finishBlock(std::move(block), samplerPointer);
    round.timing.mark(ScreenRoundTiming::Stage::groupAndAppearance);

    round.counts.grouped = static_cast<std::int64_t>(blocks.size());
    std::size_t characters = 0;
    for (const auto& block : blocks)
        characters += platform::text::graphemes(block.text).size();
    if (blocks.size() > maximumBlocks || characters > maximumGraphemes) {
        auto ending = endTooDense(round);
        co_return co_await std::move(ending);
    }

    std::vector<RoundObservation> observations;
    observations.reserve(blocks.size());
    for (const auto& block : blocks)
        observations.push_back({block.frame, ContentKey::normalize(block.text)});
    std::vector<RecognizedTextBlock> stable;
    for (auto& block : blocks) {
        if (previousRoundObservations_.empty() ||
            matchesPreviousRound(previousRoundObservations_, block, isRevalidation))
            stable.push_back(std::move(block));
    }
    lastRoundHadBlockedBlocks_ = stable.size() < observations.size();
    previousRoundObservations_ = observations;
    round.counts.admitted = static_cast<std::int64_t>(stable.size());
    std::vector<Rect> stableFrames;
    stableFrames.reserve(stable.size());
    for (const auto& block : stable)
        stableFrames.push_back(block.frame);
    round.carried = carryOverOverlays(carriedOverlays_, observations, stableFrames);

    const auto targetKey = core::languageIdentityKey(round.session.direction.target.rawValue);
    std::int64_t measuredLookups = 0;
    for (auto& block : stable) {
        if (block.language && core::languageIdentityKey(block.language->rawValue) == targetKey)
            continue;
        if (!isCurrent(round))
            co_return ScreenRoundOutcome::discardedStale();
        ContentKey key{ContentKey::normalize(block.text), round.session.direction.source,
                       round.session.direction.target};
        BlockIdentity identity{key, BlockIdentity::snappedAnchor(block.frame.origin())};
        ScreenTranslationCache::Lookup lookup;
        const bool looked = round.runGate->runWhileOpen([&] {
            const ScreenLockScope order(ScreenLockRank::runGate);
            lookup = cache_.lookup(key);
        });
        if (!looked)
            co_return ScreenRoundOutcome::discardedStale();
        if (lookup.wasStored)
            ++measuredLookups;
        if (!lookup.measurementIsComplete)
            round.measurementIncomplete = true;
        if (lookup.translation) {
            ++round.counts.cacheHits;
            round.overlays.push_back(
                {std::move(identity), std::move(*lookup.translation), block.frame, block.appearance});
            continue;
        }
        // Blocks of one identity share one input of the batch.
        auto group = std::find_if(round.pending.begin(), round.pending.end(),
                                  [&](const PendingGroup& pending) { return pending.identity == identity; });
        if (group == round.pending.end())
            round.pending.push_back({std::move(identity), {std::move(block)}});
        else
            group->blocks.push_back(std::move(block));
        ++round.counts.pending;
    }
    recordEvent(round.measurementIncomplete ? ScreenLatencyStatsEvent::Phase::cacheMeasurementIncomplete
                                            : ScreenLatencyStatsEvent::Phase::cacheMeasured,
                round.regionEpoch(), measuredLookups, 0, round.counts.cacheHits);
    round.timing.mark(ScreenRoundTiming::Stage::cache);

    auto translating = translatePending(round);
    co_return co_await std::move(translating);
}

}  // namespace velmora::screen
