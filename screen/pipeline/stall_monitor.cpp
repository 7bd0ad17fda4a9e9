// The stall monitor of a run: a task beside the run that checks every few seconds whether frames
// still arrive and the round in flight still makes progress, and reports the first stall once.

#include "screen/pipeline/round.hpp"

namespace velmora::screen {

std::string_view toString(ScreenStallReason reason)
{
    return reason == ScreenStallReason::roundStalled ? "roundStalled" : "captureSilent";
}

void ScreenTranslationPipeline::startStallMonitor(boost::uuids::uuid runID)
{
    const double seconds = std::max(stallDetector_.config.checkIntervalSeconds, 0.001);
    const auto interval =
        std::chrono::duration_cast<runtime::BootClock::duration>(std::chrono::duration<double>(seconds));
    if (stallMonitorTask_)
        stallMonitorTask_->cancel();
    auto monitor = [](std::weak_ptr<ScreenTranslationPipeline> weak, std::shared_ptr<runtime::Clock> clock,
                      runtime::BootClock::duration interval, boost::uuids::uuid runID) -> runtime::Awaitable<void> {
        for (;;) {
            if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
                co_return;
            try {
                auto sleeping = clock->sleepUntil(clock->now() + interval);
                co_await std::move(sleeping);
            } catch (...) {
            }
            if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
                co_return;
            // A pipeline dropped without a stop ends its monitor, instead of waking it forever.
            const auto self = weak.lock();
            if (!self)
                co_return;
            auto checking = self->checkForStall(runID);
            co_await std::move(checking);
        }
    };
    stallMonitorTask_ = runtime::Task<void>::spawn(
        executor_, [monitor, weak = weak_from_this(), clock = suspendingClock_, interval, runID]() {
            return monitor(weak, clock, interval, runID);
        });
}

runtime::Awaitable<void> ScreenTranslationPipeline::checkForStall(boost::uuids::uuid runID)
{
    return onActor([runID](ScreenTranslationPipeline& self) -> runtime::Awaitable<void> {
        self.checkForStallBody(runID);
        co_return;
    });
}

void ScreenTranslationPipeline::checkForStallBody(const boost::uuids::uuid& runID)
{
    if (runID_ != runID || stallReportEmitted_ || streamEndReported_ || !session_ || !region_ || !lastFrameAt_ ||
        !lastRoundProgressAt_)
        return;
    const auto now = suspendingClock_->now();
    const auto seconds = [](runtime::BootClock::duration d) { return std::chrono::duration<double>(d).count(); };
    const double sinceFrame = seconds(now - *lastFrameAt_);
    const double sinceProgress = seconds(now - *lastRoundProgressAt_);
    std::optional<double> activeRound;
    if (activeRoundStartedAt_)
        activeRound = seconds(now - *activeRoundStartedAt_);
    const auto& config = stallDetector_.config;
    ScreenStallReason reason;
    if (activeRound && *activeRound >= config.roundInFlightSeconds && sinceProgress >= config.roundInFlightSeconds)
        reason = ScreenStallReason::roundStalled;
    else if (sinceFrame >= config.noFrameSeconds)
        reason = ScreenStallReason::captureSilent;
    else
        return;
    stallReportEmitted_ = true;
    if (onStall_)
        onStall_({reason, runID, session_->sessionID, session_->sessionEpoch, region_->epoch, sinceFrame, activeRound,
                  sinceProgress, completedRounds_});
}

}  // namespace velmora::screen
