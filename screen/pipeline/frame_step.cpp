// Frames and round scheduling: the frame step, the round loop, the carried-overlay round, the
// revalidation requests and the currency fences every round step uses.

#include "platform/uuid/uuid_text.hpp"
#include "screen/pipeline/round.hpp"

namespace velmora::screen {

runtime::Awaitable<void> ScreenTranslationPipeline::processFrame(CapturedFrame frame, boost::uuids::uuid runID)
{
    return onActor([frame = std::move(frame), runID](ScreenTranslationPipeline& self) mutable {
        return self.processFrameBody(std::move(frame), runID);
    });
}

bool ScreenTranslationPipeline::runGateAdmits(const boost::uuids::uuid& runID) const
{
    return runGate_ && runGate_->runID() == runID && runGate_->isOpen();
}

runtime::Awaitable<void> ScreenTranslationPipeline::processFrameBody(CapturedFrame frame, boost::uuids::uuid runID)
{
    if (runID_ != runID || !runGateAdmits(runID) || !region_)
        co_return;
    const ScreenRegion region = *region_;
    const auto now = suspendingClock_->now();
    lastFrameAt_ = now;

    switch (gate_.evaluate(frame, region.epoch, activeRoundID_.has_value(), now)) {
    case FrameGateVerdict::admit: {
        const bool isRevalidation = gate_.lastAdmissionWasRevalidation;
        if (!isRevalidation)
            pendingRevalidations_ = 0;
        pendingFrame_.reset();
        const auto revision = contentProjectionGate_->raiseRevision();
        const auto roundID = platform::randomUuid();
        activeRoundID_ = roundID;
        activeRoundStartedAt_ = now;
        recordEvent(ScreenLatencyStatsEvent::Phase::framesCaptured, region.epoch, 0, 0, 0, 0, frame.status);
        std::weak_ptr<ScreenTranslationPipeline> weak = weak_from_this();
        // The round runs in a task of its own; the frame step does not wait for it.
        spawnPosted<void>(executor_,
                          [weak, image = std::move(*frame.image), capturedAt = frame.capturedAt, runID, roundID,
                           revision, isRevalidation]() -> runtime::Awaitable<void> {
                              auto self = weak.lock();
                              if (!self)
                                  co_return;
                              auto rounds = self->onActor([=](ScreenTranslationPipeline& pipeline) {
                                  return pipeline.driveRounds(image, capturedAt, runID, roundID, revision,
                                                              isRevalidation);
                              });
                              co_await std::move(rounds);
                          });
        break;
    }
    case FrameGateVerdict::deferToPending:
        pendingFrame_ =
            PendingFrame{std::move(*frame.image), frame.capturedAt, contentProjectionGate_->raiseRevision()};
        break;
    case FrameGateVerdict::revalidateCarried: {
        auto reprojecting = reprojectCarriedOverlays(runID, region);
        co_await std::move(reprojecting);
        break;
    }
    case FrameGateVerdict::streamStopped:
        if (streamEndReported_)
            break;
        streamEndReported_ = true;
        stallReportEmitted_ = true;
        if (auto monitor = std::exchange(stallMonitorTask_, std::nullopt))
            monitor->cancel();
        lastOutcome_ = ScreenRoundOutcome::streamEnded();
        if (session_ && onStreamEnded_)
            onStreamEnded_(runID, session_->sessionEpoch, region.epoch);
        break;
    case FrameGateVerdict::unchanged:
    case FrameGateVerdict::notReadable:
    case FrameGateVerdict::staleRegion:
    case FrameGateVerdict::throttled: break;
    }
}

runtime::Awaitable<void> ScreenTranslationPipeline::driveRounds(platform::image::Image image,
                                                                std::chrono::system_clock::time_point capturedAt,
                                                                boost::uuids::uuid runID, boost::uuids::uuid roundID,
                                                                std::uint64_t projectionRevision, bool isRevalidation)
{
    PendingFrame current{std::move(image), capturedAt, projectionRevision};
    for (;;) {
        if (runID_ != runID || activeRoundID_ != roundID || !runGateAdmits(runID) || !session_ || !region_) {
            endRound(roundID);
            co_return;
        }
        const ScreenTranslationSession session = *session_;
        const ScreenRegion region = *region_;
        auto running = runRound(current.image, session, region, current.capturedAt, runID, runGate_, roundID,
                                current.projectionRevision, isRevalidation);
        const auto outcome = co_await std::move(running);
        if (runID_ != runID || activeRoundID_ != roundID) {
            endRound(roundID);
            co_return;
        }
        lastOutcome_ = outcome;
        ++completedRounds_;
        lastRoundProgressAt_ = suspendingClock_->now();

        const bool hadPendingChange = std::exchange(gate_.hasPendingChange, false);
        if (hadPendingChange && isRoundCurrent(session.sessionEpoch, region.epoch, runID, roundID) && pendingFrame_) {
            current = std::move(*std::exchange(pendingFrame_, std::nullopt));
            isRevalidation = gate_.lastAdmissionWasRevalidation;
            if (!isRevalidation)
                pendingRevalidations_ = 0;
            roundID = platform::randomUuid();
            activeRoundID_ = roundID;
            activeRoundStartedAt_ = suspendingClock_->now();
            continue;
        }
        pendingFrame_.reset();
        scheduleRevalidationIfNeeded();
        endRound(roundID);
        co_return;
    }
}

runtime::Awaitable<void> ScreenTranslationPipeline::reprojectCarriedOverlays(boost::uuids::uuid runID,
                                                                             ScreenRegion region)
{
    if (!session_)
        co_return;
    if (carriedOverlays_.empty()) {
        if (lastRoundHadBlockedBlocks_)
            gate_.requestRevalidation(suspendingClock_->now());
        co_return;
    }
    const auto roundID = platform::randomUuid();
    activeRoundID_ = roundID;
    activeRoundStartedAt_ = suspendingClock_->now();
    const auto revision = contentProjectionGate_->raiseRevision();
    auto aged = agedCarriedOverlays(carriedOverlays_);
    auto overlays = mergedOverlays({}, aged);
    const auto count = static_cast<std::int64_t>(overlays.size());
    const auto activity = count > 0 ? ScreenTranslationActivity::presenting(count, 0)
        : lastRoundRecognizedText_  ? ScreenTranslationActivity::awaitingStability()
                                    : ScreenTranslationActivity::noTextDetected();
    const auto sessionEpoch = session_->sessionEpoch;
    bool applied = false;
    if (isRoundCurrent(sessionEpoch, region.epoch, runID, roundID)) {
        auto offering = offer({sessionEpoch, region.epoch, runID, std::move(overlays), activity}, revision);
        applied = co_await std::move(offering);
    }
    if (!isRoundCurrent(sessionEpoch, region.epoch, runID, roundID)) {
        endRound(roundID);
        co_return;
    }
    if (applied)
        carriedOverlays_ = std::move(aged);
    ++completedRounds_;
    lastRoundProgressAt_ = suspendingClock_->now();
    scheduleRevalidationIfNeeded();
    endRound(roundID);
}

void ScreenTranslationPipeline::scheduleRevalidationIfNeeded()
{
    const bool aging = std::any_of(carriedOverlays_.begin(), carriedOverlays_.end(),
                                   [](const CarriedOverlay& entry) { return entry.staleRounds > 0; });
    if (!aging && !lastRoundHadBlockedBlocks_) {
        pendingRevalidations_ = 0;
        return;
    }
    if (pendingRevalidations_ <= 2) {
        ++pendingRevalidations_;
        gate_.requestRevalidation(suspendingClock_->now());
    }
}

void ScreenTranslationPipeline::endRound(const boost::uuids::uuid& roundID)
{
    if (activeRoundID_ && *activeRoundID_ == roundID) {
        activeRoundID_.reset();
        activeRoundStartedAt_.reset();
    }
}

bool ScreenTranslationPipeline::isRoundCurrent(std::int64_t sessionEpoch, std::int64_t regionEpoch,
                                               const boost::uuids::uuid& runID,
                                               const std::optional<boost::uuids::uuid>& roundID) const
{
    return runID_ == runID && runGateAdmits(runID) && session_ && session_->sessionEpoch == sessionEpoch && region_ &&
        region_->epoch == regionEpoch && (!roundID || activeRoundID_ == roundID);
}

void ScreenTranslationPipeline::resetRoundState(bool keepObservations)
{
    gate_.reset();
    if (!keepObservations)
        previousRoundObservations_.clear();
    carriedOverlays_.clear();
    pendingRevalidations_ = 0;
    lastRoundRecognizedText_ = false;
    lastRoundHadBlockedBlocks_ = false;
    revalidationOriginCapturedAt_.reset();
}

}  // namespace velmora::screen
