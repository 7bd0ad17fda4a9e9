// Capture restarts, stall recovery, system suspension, display changes, capture exclusions and the
// selection frame's handlers.
#include "core/wait/bounded_wait.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/main_thread.hpp"
#include "screen/coordinator/screen_translation_coordinator.hpp"
#include "screen/coordinator/coordinator_texts.hpp"

#include <algorithm>
#include <set>

namespace velmora::screen {

using state::ScreenBlockReason;
using state::ScreenPauseReason;
using state::ScreenTranslationState;
using Kind = state::ScreenTranslationState::Kind;
using detail::boundedStopSeconds;
using detail::displayGoneText;
using detail::isPausedOrActive;
using detail::usageLimitText;

namespace {

constexpr auto establishedResetsAttempts = std::chrono::seconds(30);
constexpr auto exclusionRefreshDelay = std::chrono::milliseconds(100);

// Drops the times older than the window (a time exactly as old as the window stays).
void dropExpired(std::vector<runtime::BootClock::time_point>& times, runtime::BootClock::time_point now,
                 double windowSeconds)
{
    const auto window = std::chrono::duration<double>(windowSeconds);
    std::erase_if(times, [&](const auto& time) { return std::chrono::duration<double>(now - time) > window; });
}

double backoff(const std::vector<double>& delays, std::int64_t index)
{
    if (delays.empty())
        return 0;
    return delays[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, std::int64_t(delays.size()) - 1))];
}

// The block of a fresh run that could not start.
std::pair<ScreenBlockReason, std::string> failedStartBlock(std::exception_ptr failure, const std::string& otherText)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ScreenCaptureError& error) {
        if (error.code() == ScreenCaptureErrorCode::displayUnavailable)
            return {ScreenBlockReason::displayUnavailable, displayGoneText()};
        if (error.code() == ScreenCaptureErrorCode::permissionDenied)
            return {ScreenBlockReason::screenRecordingPermissionRevoked,
                    ScreenTranslationCoordinator::permissionText()};
    } catch (...) {
    }
    return {ScreenBlockReason::captureUnavailable, otherText};
}

}  // namespace

// ---- Shared steps ----

void ScreenTranslationCoordinator::applySystemPauseState()
{
    if (store_.state().kind == Kind::selecting && currentSession_) {
        store_.setState(ScreenTranslationState::paused({ScreenPauseReason::system}));
        return;
    }
    applyPausing(ScreenPauseReason::system);
}

void ScreenTranslationCoordinator::stopPipelineBehindChain(std::shared_ptr<ScreenPipelineControl> pipeline)
{
    auto clock = environment_.clock;
    auto stop =
        runtime::Task<void>::spawn(runtime::MainThread::executor(), [clock, pipeline]() -> runtime::Awaitable<void> {
            auto stopping =
                detail::boundedPipelineStop(clock, pipeline, {.resetSession = false, .bumpGeneration = true}, false);
            co_await std::move(stopping);
        });
    chain_.enqueue([stop]() -> runtime::Awaitable<void> {
        auto waiting = stop.value();
        co_await std::move(waiting);
    });
}

std::shared_ptr<ScreenPipelineControl> ScreenTranslationCoordinator::blockSessionSteps(ScreenBlockReason reason,
                                                                                       const std::string& message)
{
    setUserWants(false);
    auto detached = tearDownSession();
    clearPresentation(ScreenTranslationState::blocked(reason));
    setStatusMessage(message);
    recordBlocked();
    return detached;
}

void ScreenTranslationCoordinator::blockSession(ScreenBlockReason reason, const std::string& message,
                                                std::shared_ptr<ScreenPipelineControl> pipeline)
{
    auto detached = blockSessionSteps(reason, message);
    queueBoundedStop(detached ? detached : pipeline);
}

void ScreenTranslationCoordinator::blockSessionForMissingPermission()
{
    auto detached = blockSessionSteps(ScreenBlockReason::screenRecordingPermissionRevoked, permissionText());
    queueBoundedStop(detached);
}

runtime::Awaitable<void>
ScreenTranslationCoordinator::blockSessionAfterFailedStart(std::shared_ptr<ScreenPipelineControl> pipeline,
                                                           ScreenBlockReason reason, std::string message)
{
    auto self = shared_from_this();
    auto detached = blockSessionSteps(reason, message);
    if (auto first = detached ? detached : pipeline) {
        auto stopping = boundedStop(first, false);
        co_await std::move(stopping);
    }
    if (detached && pipeline && pipeline != detached) {
        auto stopping = boundedStop(pipeline, false);
        co_await std::move(stopping);
    }
}

// ---- Capture interruption ----

void ScreenTranslationCoordinator::handleCaptureStreamEnded(boost::uuids::uuid runID, std::int64_t sessionEpoch,
                                                            std::int64_t regionEpoch)
{
    if (currentRunID_ != runID || !currentSession_ || currentSession_->sessionEpoch != sessionEpoch ||
        !store_.region() || store_.region()->epoch != regionEpoch)
        return;
    if (!environment_.screenPermission || !environment_.screenPermission->hasScreenRecordingAccess()) {
        blockSessionForMissingPermission();
        return;
    }
    cancelStallRecovery(false);
    closeCurrentRun();
    if (!pipeline_)
        return;
    const auto session = *currentSession_;
    const auto region = *store_.region();
    if (isSystemPaused()) {
        ++systemSuspensionGeneration_;
        bumpGenerations();
        setCaptureTerminatedBySystem(true);
        setSystemPauseRequested(true);
        applySystemPauseState();
        setStatusMessage("畫面擷取已中斷，正在等待恢復。");
        stopPipelineBehindChain(pipeline_);
        return;
    }
    const auto boundary = controlBoundaryGeneration_;
    const auto activation = activationGeneration_;
    const auto suspension = systemSuspensionGeneration_;
    setCaptureTerminatedBySystem(true);
    const auto& policy = environment_.stallRecoveryPolicy;
    const auto now = environment_.now();
    if (captureEstablishedAt_ && now - *captureEstablishedAt_ >= establishedResetsAttempts)
        captureRestartAttempts_.clear();
    dropExpired(captureRestartAttempts_, now, policy.attemptWindowSeconds);
    if (std::int64_t(captureRestartAttempts_.size()) >= policy.maxAttempts) {
        blockSession(ScreenBlockReason::captureUnavailable, "畫面擷取重複中斷且無法恢復，請稍後重新啟動畫面翻譯。",
                     pipeline_);
        return;
    }
    captureRestartAttempts_.push_back(now);
    bumpGenerations();
    const auto delay = backoff(policy.backoffSeconds, std::int64_t(captureRestartAttempts_.size()) - 1);
    setStatusMessage("畫面擷取已中斷，正在重新建立。");
    const auto generation = ++captureRestartGeneration_;
    captureRestartTask_.cancelAndClear();
    const Weak weak = weak_from_this();
    auto sleep = environment_.sleep;
    captureRestartTask_.task = runtime::Task<void>::spawn(
        runtime::MainThread::executor(),
        [sleep, delay, weak, generation, boundary, activation, suspension, session,
         region]() -> runtime::Awaitable<void> {
            bool cancelled = false;
            try {
                auto sleeping = sleep(delay);
                co_await std::move(sleeping);
            } catch (...) {
                cancelled = true;
            }
            auto self = weak.lock();
            if (!self)
                co_return;
            const auto& slot = self->captureRestartTask_;
            cancelled =
                cancelled || (slot.isSet && slot.task.isCancelled() && self->captureRestartGeneration_ == generation);
            if (!cancelled && self->captureRestartGeneration_ == generation &&
                self->restartTargetHolds(boundary, session, region)) {
                self->enqueue([boundary, session, region, activation, suspension](auto coordinator) {
                    return [](std::shared_ptr<ScreenTranslationCoordinator> coordinator, std::uint64_t boundary,
                              ScreenTranslationSession session, ScreenRegion region, std::uint64_t activation,
                              std::uint64_t suspension) -> runtime::Awaitable<void> {
                        if (!coordinator->restartTargetHolds(boundary, session, region))
                            co_return;
                        auto restarting =
                            coordinator->restartCapture(session, region, activation, suspension, std::nullopt);
                        co_await std::move(restarting);
                    }(coordinator, boundary, session, region, activation, suspension);
                });
            }
            if (self->captureRestartGeneration_ == generation)
                self->captureRestartTask_.isSet = false;
        });
    captureRestartTask_.isSet = true;
}

bool ScreenTranslationCoordinator::restartTargetHolds(std::uint64_t boundary, const ScreenTranslationSession& session,
                                                      const ScreenRegion& region) const
{
    return controlBoundaryGeneration_ == boundary && userWantsScreenTranslation_ && currentSession_ == session &&
        store_.region() && *store_.region() == region && !isSystemPaused();
}

bool ScreenTranslationCoordinator::restartIsStillValid(const ScreenTranslationSession& session,
                                                       std::uint64_t activation, std::uint64_t suspension) const
{
    return userWantsScreenTranslation_ && activationGeneration_ == activation &&
        systemSuspensionGeneration_ == suspension && currentSession_ &&
        currentSession_->sessionID == session.sessionID && currentSession_->sessionEpoch == session.sessionEpoch &&
        !isSystemPaused();
}

runtime::Awaitable<void> ScreenTranslationCoordinator::restartCapture(ScreenTranslationSession session,
                                                                      ScreenRegion region, std::uint64_t activation,
                                                                      std::uint64_t suspension,
                                                                      std::optional<ScreenDisplayGeometry> geometry)
{
    if (!restartIsStillValid(session, activation, suspension) || !pipeline_)
        co_return;
    auto self = shared_from_this();
    auto pipeline = pipeline_;
    auto [runID, gate] = openRun();
    // The pipeline keeps the ledger of a session it already holds, whatever limiter it is given.
    std::function<runtime::Awaitable<void>(ScreenDisplayGeometry)> start = [this, pipeline, session, region, runID,
                                                                            gate](ScreenDisplayGeometry used) {
        return pipeline->start(session, region, captureExclusionWindowIDs(), used.pixelScale,
                               environment_.usageLimiter(), runID, gate);
    };
    std::function<bool()> stillValid = [this, session, activation, suspension] {
        return restartIsStillValid(session, activation, suspension);
    };
    auto starting = startRun(pipeline, runID, region.displayID, geometry, std::move(start), std::move(stillValid));
    const auto run = co_await std::move(starting);
    if (run.outcome == RunStart::Outcome::stale)
        co_return;
    if (run.outcome == RunStart::Outcome::failed) {
        auto [reason, text] = failedStartBlock(run.failure, "畫面擷取暫時無法恢復，請稍後重新啟動畫面翻譯。");
        auto blocking = blockSessionAfterFailedStart(pipeline, reason, text);
        co_await std::move(blocking);
        co_return;
    }
    setCaptureTerminatedBySystem(false);
    activeDisplayGeometry_ = run.geometry;
    observation_.didChange(ScreenCoordinatorProperty::activeDisplayGeometry);
    store_.setAdjustingRegion(false);
    if (store_.state().isPausedFor(ScreenPauseReason::usage) && session.sendsContentOffDevice)
        setStatusMessage(usageLimitText());
    else
        setStatusMessage(std::nullopt);
}

// ---- Stall recovery ----

void ScreenTranslationCoordinator::handleStallReport(const ScreenStallReport& report)
{
    if (!userWantsScreenTranslation_ || currentRunID_ != report.runID || !currentSession_ ||
        currentSession_->sessionID != report.sessionID || currentSession_->sessionEpoch != report.sessionEpoch ||
        !store_.region() || store_.region()->epoch != report.regionEpoch)
        return;
    const auto& policy = environment_.stallRecoveryPolicy;
    const auto now = environment_.now();
    dropExpired(stallRecoveryAttempts_, now, policy.attemptWindowSeconds);
    if (policy.maxAttempts > 0 && std::int64_t(stallRecoveryAttempts_.size()) < policy.maxAttempts) {
        const auto attempt = std::int64_t(stallRecoveryAttempts_.size()) + 1;
        stallRecoveryAttempts_.push_back(now);
        bumpGenerations();
        StallRecoveryIntent intent{stallRecoveryGeneration_, report.runID, *currentSession_,
                                   *store_.region(),         attempt,      policy.maxAttempts};
        setStatusMessage("畫面翻譯暫時停滯，正在自動恢復（" + std::to_string(attempt) + "／" +
                         std::to_string(policy.maxAttempts) + "）。");
        enqueue([intent](auto self) { return self->recoverFromStall(intent); });
        return;
    }
    blockSession(ScreenBlockReason::captureUnavailable, "畫面翻譯多次停滯且無法恢復，請稍後重新啟動。", pipeline_);
}

bool ScreenTranslationCoordinator::stallIntentIsValid(const StallRecoveryIntent& intent, bool requireCurrentRun) const
{
    return userWantsScreenTranslation_ && stallRecoveryGeneration_ == intent.generation &&
        currentSession_ == intent.session && store_.region() && *store_.region() == intent.region &&
        !isSystemPaused() && (!requireCurrentRun || currentRunID_ == intent.runID);
}

runtime::Awaitable<void> ScreenTranslationCoordinator::recoverFromStall(StallRecoveryIntent intent)
{
    if (!stallIntentIsValid(intent, true) || !pipeline_)
        co_return;
    auto pipeline = pipeline_;
    closeCurrentRun();
    auto stopping = pipeline->stop({.resetSession = false, .bumpGeneration = true});
    co_await std::move(stopping);
    if (stallIntentIsValid(intent, false))
        scheduleStallRestart(intent);
}

void ScreenTranslationCoordinator::scheduleStallRestart(StallRecoveryIntent intent)
{
    const auto delay = backoff(environment_.stallRecoveryPolicy.backoffSeconds, intent.attempt - 1);
    stallRecoveryTask_.cancelAndClear();
    const Weak weak = weak_from_this();
    auto sleep = environment_.sleep;
    stallRecoveryTask_.task = runtime::Task<void>::spawn(
        runtime::MainThread::executor(), [sleep, delay, weak, intent]() -> runtime::Awaitable<void> {
            try {
                auto sleeping = sleep(delay);
                co_await std::move(sleeping);
            } catch (...) {
                co_return;
            }
            auto self = weak.lock();
            if (!self || !self->stallIntentIsValid(intent, false))
                co_return;
            self->enqueue([intent](auto coordinator) {
                return [](std::shared_ptr<ScreenTranslationCoordinator> coordinator,
                          StallRecoveryIntent intent) -> runtime::Awaitable<void> {
                    if (!coordinator->stallIntentIsValid(intent, false))
                        co_return;
                    auto restarting = coordinator->restartAfterStall(intent);
                    co_await std::move(restarting);
                }(coordinator, intent);
            });
        });
    stallRecoveryTask_.isSet = true;
}

runtime::Awaitable<void> ScreenTranslationCoordinator::restartAfterStall(StallRecoveryIntent intent)
{
    if (!stallIntentIsValid(intent, false) || !pipeline_)
        co_return;
    auto self = shared_from_this();
    auto pipeline = pipeline_;
    auto [runID, gate] = openRun();
    std::function<runtime::Awaitable<void>(ScreenDisplayGeometry)> start = [this, pipeline, intent, runID,
                                                                            gate](ScreenDisplayGeometry geometry) {
        return pipeline->start(intent.session, intent.region, captureExclusionWindowIDs(), geometry.pixelScale,
                               environment_.usageLimiter(), runID, gate);
    };
    std::function<bool()> stillValid = [this, intent] { return stallIntentIsValid(intent, false); };
    auto starting =
        startRun(pipeline, runID, intent.region.displayID, std::nullopt, std::move(start), std::move(stillValid));
    const auto run = co_await std::move(starting);
    if (run.outcome == RunStart::Outcome::stale)
        co_return;
    if (run.outcome == RunStart::Outcome::failed) {
        auto [reason, text] = failedStartBlock(run.failure, "畫面翻譯自動恢復失敗，請稍後重新啟動。");
        auto blocking = blockSessionAfterFailedStart(pipeline, reason, text);
        co_await std::move(blocking);
        co_return;
    }
    setCaptureTerminatedBySystem(false);
    if (store_.state().isPausedFor(ScreenPauseReason::usage)) {
        setStatusMessage(usageLimitText());
    } else {
        setStatusMessage(std::nullopt);
        store_.setState(ScreenTranslationState::of(Kind::active));
    }
    stallRecoveryTask_.isSet = false;
}

// ---- System suspension ----

void ScreenTranslationCoordinator::suspendForSystem()
{
    const auto kind = store_.state().kind;
    if (kind == Kind::idle || kind == Kind::awaitingConsent || kind == Kind::permissionBlocked || kind == Kind::blocked)
        return;
    cancelStallRecovery(false);
    ++systemSuspensionGeneration_;
    bumpGenerations();
    setCaptureTerminatedBySystem(true);
    setSystemPauseRequested(true);
    closeCurrentRun();
    applySystemPauseState();
    if (pipeline_)
        stopPipelineBehindChain(pipeline_);
}

void ScreenTranslationCoordinator::resumeAfterSystemSuspension()
{
    if (userWantsScreenTranslation_ && !pendingEngineReplacement_ && !pipeline_ && !currentSession_)
        advanceActivationGeneration();
    const auto activation = activationGeneration_;
    const auto suspension = systemSuspensionGeneration_;
    std::optional<std::pair<boost::uuids::uuid, std::int64_t>> session;
    if (currentSession_)
        session = std::pair(currentSession_->sessionID, currentSession_->sessionEpoch);
    const auto epoch = sessionEpoch_;
    enqueue([activation, suspension, session, epoch](auto self) {
        return self->completeSystemResume(activation, suspension, session, epoch);
    });
}

runtime::Awaitable<void>
ScreenTranslationCoordinator::completeSystemResume(std::uint64_t activation, std::uint64_t suspension,
                                                   std::optional<std::pair<boost::uuids::uuid, std::int64_t>> session,
                                                   std::int64_t epoch)
{
    if (activationGeneration_ != activation || systemSuspensionGeneration_ != suspension ||
        !userWantsScreenTranslation_ || !systemState_->activeCauses().empty())
        co_return;
    if (session &&
        (!currentSession_ || currentSession_->sessionID != session->first ||
         currentSession_->sessionEpoch != session->second || sessionEpoch_ != epoch))
        co_return;
    setSystemPauseRequested(false);
    if (pendingEngineReplacement_) {
        applyResuming(ScreenPauseReason::system);
        if (!isSystemPaused()) {
            auto resuming = resumePendingEngineReplacement(*pendingEngineReplacement_);
            co_await std::move(resuming);
        }
        co_return;
    }
    const auto kind = store_.state().kind;
    if (kind == Kind::awaitingPermission || (kind == Kind::selecting && !selectionIntentIsActive_)) {
        auto activating = runActivation(activation);
        co_await std::move(activating);
        co_return;
    }
    if (kind == Kind::selecting) {
        clearPresentation(ScreenTranslationState::of(Kind::selecting));
        co_return;
    }
    applyResuming(ScreenPauseReason::system);
    if (!currentSession_)
        co_return;
    if (captureTerminatedBySystem_ && store_.region()) {
        auto restarting = restartCapture(*currentSession_, *store_.region(), activation, suspension, std::nullopt);
        co_await std::move(restarting);
    } else if (store_.state().kind == Kind::active && pipeline_) {
        auto invalidating = pipeline_->invalidateContent(*currentSession_);
        co_await std::move(invalidating);
    }
}

// ---- Display changes ----

void ScreenTranslationCoordinator::handleDisplayConfigurationChange()
{
    if (!userWantsScreenTranslation_ || isSystemPaused() || !currentSession_ || !store_.region() || !pipeline_)
        return;
    const auto displayID = store_.region()->displayID;
    // A display query that fails counts as a change: the re-application asks again.
    std::optional<ScreenDisplayGeometry> geometry;
    try {
        geometry = environment_.displayGeometry(displayID);
    } catch (...) {
    }
    const bool available = environment_.displayIsAvailable(displayID);
    if (available && geometry && activeDisplayGeometry_ && *activeDisplayGeometry_ == *geometry)
        return;
    const auto displayGeneration = ++displayConfigurationGeneration_;
    bumpGenerations();
    const auto boundary = controlBoundaryGeneration_;
    const auto activation = activationGeneration_;
    const auto suspension = systemSuspensionGeneration_;
    cancelStallRecovery(false);
    closeCurrentRun();
    setCaptureTerminatedBySystem(true);
    setStatusMessage("螢幕組態已變更，正在重新套用選取範圍。");
    auto pipeline = pipeline_;
    auto clock = environment_.clock;
    auto stop =
        runtime::Task<void>::spawn(runtime::MainThread::executor(), [clock, pipeline]() -> runtime::Awaitable<void> {
            auto stopping =
                detail::boundedPipelineStop(clock, pipeline, {.resetSession = false, .bumpGeneration = true}, false);
            co_await std::move(stopping);
        });
    const auto session = *currentSession_;
    const auto region = *store_.region();
    enqueue([stop, displayGeneration, boundary, activation, suspension, session, region, pipeline](auto self) {
        return self->reapplyRegionAfterDisplayChange(stop, displayGeneration, boundary, activation, suspension, session,
                                                     region, pipeline);
    });
}

runtime::Awaitable<void> ScreenTranslationCoordinator::reapplyRegionAfterDisplayChange(
    runtime::Task<void> stop, std::uint64_t displayGeneration, std::uint64_t boundary, std::uint64_t activation,
    std::uint64_t suspension, ScreenTranslationSession session, ScreenRegion region,
    std::shared_ptr<ScreenPipelineControl> pipeline)
{
    try {
        auto waiting = stop.value();
        co_await std::move(waiting);
    } catch (...) {
        if (runtime::isCancellation(std::current_exception()))
            throw;
    }
    if (controlBoundaryGeneration_ != boundary || displayConfigurationGeneration_ != displayGeneration ||
        !userWantsScreenTranslation_ || currentSession_ != session || !store_.region() || *store_.region() != region ||
        isSystemPaused())
        co_return;
    if (!environment_.displayIsAvailable(region.displayID)) {
        auto blocking =
            blockSessionAfterFailedStart(pipeline, ScreenBlockReason::displayUnavailable, displayGoneText());
        co_await std::move(blocking);
        co_return;
    }
    ScreenDisplayGeometry geometry;
    std::exception_ptr unreadable;
    try {
        geometry = environment_.displayGeometry(region.displayID);
    } catch (...) {
        unreadable = std::current_exception();
    }
    if (unreadable) {
        auto [reason, text] = failedStartBlock(unreadable, "畫面擷取暫時無法恢復，請稍後重新啟動畫面翻譯。");
        auto blocking = blockSessionAfterFailedStart(pipeline, reason, text);
        co_await std::move(blocking);
        co_return;
    }
    const auto refitted = refittedRegion(region, geometry);
    if (refitted != region)
        store_.setRegion(refitted);
    presentSurfaces(refitted);
    auto restarting = restartCapture(*currentSession_, refitted, activation, suspension, geometry);
    co_await std::move(restarting);
}

ScreenRegion ScreenTranslationCoordinator::refittedRegion(const ScreenRegion& region,
                                                          const ScreenDisplayGeometry& geometry)
{
    const auto rect = ScreenRegion::clampedRect(region.rect, geometry.localBounds);
    if (rect == region.rect)
        return region;
    ++regionEpoch_;
    observation_.didChange(ScreenCoordinatorProperty::regionEpoch);
    return {region.displayID, rect, regionEpoch_};
}

// ---- Exclusions and the selection frame ----

void ScreenTranslationCoordinator::scheduleCaptureExclusionRefresh()
{
    if (!pipeline_ || exclusionRefreshScheduled_)
        return;
    exclusionRefreshScheduled_ = true;
    const Weak weak = weak_from_this();
    auto clock = environment_.clock;
    runtime::Task<void>::spawn(runtime::MainThread::executor(), [weak, clock]() -> runtime::Awaitable<void> {
        try {
            auto sleeping = clock->sleepFor(exclusionRefreshDelay);
            co_await std::move(sleeping);
        } catch (...) {
        }
        auto self = weak.lock();
        if (!self)
            co_return;
        self->exclusionRefreshScheduled_ = false;
        auto pipeline = self->pipeline_;
        if (!pipeline)
            co_return;
        const auto windows = self->captureExclusionWindowIDs();
        // The pipeline applies it to the run it holds; without a current run there is none to name.
        const auto runID = self->currentRunID_.value_or(boost::uuids::uuid{});
        self.reset();
        auto updating = pipeline->updateCaptureExclusions(windows, runID);
        co_await std::move(updating);
    });
}

std::vector<std::uint32_t> ScreenTranslationCoordinator::captureExclusionWindowIDs() const
{
    std::set<std::uint32_t> windows;
    if (surfaces_.ownWindows)
        for (const auto number : surfaces_.ownWindows->visibleWindowNumbers())
            windows.insert(number);
    if (environment_.captionOverlayWindowID)
        if (const auto number = environment_.captionOverlayWindowID())
            windows.insert(*number);
    if (overlayController_)
        if (const auto number = overlayController_->windowNumber())
            windows.insert(*number);
    if (selectionController_)
        if (const auto number = selectionController_->windowNumber())
            windows.insert(*number);
    windows.erase(0);
    return {windows.begin(), windows.end()};
}

void ScreenTranslationCoordinator::handleSelectionAdjusting()
{
    store_.setAdjustingRegion(true);
    refreshOverlayRoot();
}

void ScreenTranslationCoordinator::handleSelectionCommitted(const Rect& globalRect)
{
    if (!store_.region())
        return;
    store_.setAdjustingRegion(false);
    if (!globalRect.isFinite()) {
        // Refused: the region stays as it was.
        refreshOverlayRoot();
        log::error(log::Category::screen, "region commit refused code=nonFinite");
        return;
    }
    const auto displayID = store_.region()->displayID;
    commitInitialSelection(displayLocalRect(globalRect, displayID), displayID);
}

void ScreenTranslationCoordinator::handleSourcePreviewChange(bool viewingSource)
{
    if (store_.isTemporarilyViewingSource() == viewingSource)
        return;
    store_.setTemporarilyViewingSource(viewingSource);
    refreshOverlayRoot();
}

}  // namespace velmora::screen
