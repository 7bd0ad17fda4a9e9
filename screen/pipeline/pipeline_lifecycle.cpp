// The run lifecycle: construction, start, stop, shutdown, the exclusion update, content
// invalidation, resumption after the usage limit and engine retirement.

#include "core/language/language_keys.hpp"
#include "core/wait/bounded_wait.hpp"
#include "platform/defaults/defaults_entry.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"
#include "screen/pipeline/round.hpp"

namespace velmora::screen {

namespace {

bool readRoundTimingSwitch()
{
    const defaults::UserDefaults defaults(files::AppFolders::fromEnvironment().defaultsFile());
    return defaults::readEntry(defaults, ScreenRoundTiming::defaultsKey).valueOr(false);
}

ScreenUsageProjection usageProjection(const ScreenTranslationSession& session, std::int64_t regionEpoch,
                                      const boost::uuids::uuid& runID, std::uint64_t revision,
                                      ScreenCloudUsageSummary summary, bool limitReached)
{
    return {session.sessionID, session.sessionEpoch, regionEpoch, runID, revision, summary, limitReached};
}

}  // namespace

std::vector<platform::text::LocaleLanguage> recognitionLanguages(const ScreenTranslationSession& session)
{
    std::vector<platform::text::LocaleLanguage> languages;
    if (auto language = core::localeLanguage(session.direction.source.rawValue))
        languages.push_back(std::move(*language));
    return languages;
}

std::shared_ptr<ScreenTranslationPipeline> ScreenTranslationPipeline::make(Dependencies dependencies)
{
    return std::shared_ptr<ScreenTranslationPipeline>(new ScreenTranslationPipeline(std::move(dependencies)));
}

ScreenTranslationPipeline::ScreenTranslationPipeline(Dependencies d)
    : Actor(d.executor), executor_(d.executor), mainExecutor_(d.mainExecutor), capture_(std::move(d.capture)),
      recognizer_(std::move(d.recognizer)), translationEngine_(std::move(d.translationEngine)),
      retireTranslationEngine_(std::move(d.retireTranslationEngine)), project_(std::move(d.project)),
      projectUsage_(std::move(d.projectUsage)), recordStat_(std::move(d.recordStat)),
      recordRoundTiming_(std::move(d.recordRoundTiming)), stallDetector_{d.stallConfig},
      suspendingClock_(d.suspendingClock ? std::move(d.suspendingClock) : std::make_shared<runtime::MonotonicClock>()),
      deadlineClock_(d.deadlineClock ? std::move(d.deadlineClock) : std::make_shared<runtime::SystemClock>()),
      wallClock_(d.wallClock ? std::move(d.wallClock) : std::function(&std::chrono::system_clock::now)),
      roundTimingLogEnabled_(d.roundTimingLogEnabled ? std::move(d.roundTimingLogEnabled)
                                                     : std::function(&readRoundTimingSwitch)),
      recognitionDeadlineOverrideSeconds_(d.recognitionDeadlineOverrideSeconds),
      translationChunkDeadlineOverrideSeconds_(d.translationChunkDeadlineOverrideSeconds)
{
    gate_.changeThreshold = changeThreshold;
    usageLedger_ = std::make_shared<ScreenCloudUsageLedger>(CloudUsageLimiter{}, wallClock_);
}

ScreenTranslationPipeline::~ScreenTranslationPipeline()
{
    // A pipeline let go of without a stop still ends its run's submissions, and with them the
    // recognition helper waiting for the run.
    if (runGate_)
        runGate_->close();
}

runtime::Awaitable<void> ScreenTranslationPipeline::setOnStreamEnded(StreamEndedHandler handler)
{
    return onActor([handler = std::move(handler)](ScreenTranslationPipeline& self) mutable -> runtime::Awaitable<void> {
        self.onStreamEnded_ = std::move(handler);
        co_return;
    });
}

runtime::Awaitable<void> ScreenTranslationPipeline::setOnStall(StallHandler handler)
{
    return onActor([handler = std::move(handler)](ScreenTranslationPipeline& self) mutable -> runtime::Awaitable<void> {
        self.onStall_ = std::move(handler);
        co_return;
    });
}

runtime::Awaitable<void> ScreenTranslationPipeline::start(ScreenTranslationSession session, ScreenRegion region,
                                                          std::vector<std::uint32_t> excludingWindowIDs,
                                                          double pixelScale, CloudUsageLimiter usageLimiter,
                                                          boost::uuids::uuid runID,
                                                          std::shared_ptr<providers::ScreenRunAdmissionGate> runGate)
{
    return onActor([=, windows = std::move(excludingWindowIDs)](ScreenTranslationPipeline& self) mutable {
        return self.startBody(std::move(session), region, std::move(windows), pixelScale, std::move(usageLimiter),
                              runID, std::move(runGate));
    });
}

bool ScreenTranslationPipeline::startStillCurrent(std::int64_t generation, const boost::uuids::uuid& runID,
                                                  const std::shared_ptr<providers::ScreenRunAdmissionGate>& gate) const
{
    return lifecycleGeneration_ == generation && runID_ == runID && runGate_ == gate && gate->isOpen();
}

runtime::Awaitable<void>
ScreenTranslationPipeline::startBody(ScreenTranslationSession session, ScreenRegion region,
                                     std::vector<std::uint32_t> windows, double pixelScale,
                                     CloudUsageLimiter usageLimiter, boost::uuids::uuid runID,
                                     std::shared_ptr<providers::ScreenRunAdmissionGate> runGate)
{
    const std::int64_t generation = ++lifecycleGeneration_;
    if (log::logger(log::Category::screen).should_log(spdlog::level::info))
        log::info(log::Category::screen, "{}",
                  roundTimingLogEnabled_() ? "round timing armed" : "round timing disarmed");

    auto gate = runGate ? std::move(runGate) : providers::ScreenRunAdmissionGate::make(runID);
    if (gate->runID() != runID || !gate->isOpen())
        throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);

    const bool sameSessionID = session_ && session_->sessionID == session.sessionID;
    const bool sameSession = session_ && *session_ == session;
    const bool sameRegionEpoch = sameSession && region_ && region_->epoch == region.epoch;

    const StopOptions endPrevious{.resetSession = false, .bumpGeneration = false};
    auto stopping = stopBody(endPrevious);
    co_await std::move(stopping);
    if (lifecycleGeneration_ != generation || !gate->isOpen())
        throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);

    runID_ = runID;
    runGate_ = gate;
    session_ = session;
    region_ = region;
    exclusions_ = windows;
    pixelScale_ = pixelScale;
    lastFrameAt_ = suspendingClock_->now();
    lastRoundProgressAt_ = lastFrameAt_;
    activeRoundStartedAt_.reset();
    stallReportEmitted_ = false;
    streamEndReported_ = false;
    // A restart of the same session keeps its counts and its latch, whatever limiter is given.
    if (!sameSessionID)
        usageLedger_ = std::make_shared<ScreenCloudUsageLedger>(std::move(usageLimiter), wallClock_);
    if (!sameSession)
        cache_.clear();
    pendingFrame_.reset();
    contentProjectionGate_->raiseRevision();
    resetRoundState(sameRegionEpoch);

    const auto now = wallClock_();
    const auto limiter = usageLedger_->limiter();
    ScreenCloudUsageSummary summary;
    if (session.sendsContentOffDevice)
        summary = {limiter.sessionCount, limiter.perSessionLimit, limiter.requestsInWindow(now),
                   limiter.perMinuteLimit};
    auto publishing = publishUsage(usageProjection(session, region.epoch, runID, limiter.projectionRevision, summary,
                                                   session.sendsContentOffDevice && limiter.isLatchedByLimit));
    co_await std::move(publishing);
    if (!startStillCurrent(generation, runID, gate))
        throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);

    auto starting = capture_->start(region, windows);
    auto frames = co_await std::move(starting);
    if (!startStillCurrent(generation, runID, gate)) {
        if (runID_ == runID)
            co_await capture_->stop();
        frames.cancel();
        throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);
    }

    recordEvent(ScreenLatencyStatsEvent::Phase::regionConfirmed, region.epoch);
    // The recogniser may prepare the run's first recognition while the first frame is on its way.
    if (auto runLease = gate->makeLease([] { return true; }))
        recognizer_->beginRun(std::move(runLease), recognitionLanguages(session));
    startFramePump(std::move(frames), runID);
    startStallMonitor(runID);
}

void ScreenTranslationPipeline::startFramePump(FrameStream frames, boost::uuids::uuid runID)
{
    std::weak_ptr<ScreenTranslationPipeline> weak = weak_from_this();
    auto stream = std::make_shared<FrameStream>(std::move(frames));
    pumpTask_ = spawnPosted<void>(executor_, [weak, stream, runID]() -> runtime::Awaitable<void> {
        for (;;) {
            auto next = stream->next();
            auto frame = co_await std::move(next);
            if (!frame)
                co_return;
            // A pipeline that is gone drops the frame; the loop ends with the stream.
            if (auto self = weak.lock()) {
                auto step = self->processFrame(std::move(*frame), runID);
                co_await std::move(step);
            }
        }
    });
}

runtime::Awaitable<void> ScreenTranslationPipeline::stop(StopOptions options)
{
    return onActor([options](ScreenTranslationPipeline& self) { return self.stopBody(options); });
}

runtime::Awaitable<void> ScreenTranslationPipeline::stopBody(StopOptions options)
{
    if (options.bumpGeneration)
        ++lifecycleGeneration_;
    if (runGate_) {
        runGate_->close();
        runGate_.reset();
    }
    runID_.reset();
    pendingFrame_.reset();
    contentProjectionGate_->raiseRevision();
    if (auto monitor = std::exchange(stallMonitorTask_, std::nullopt))
        monitor->cancel();
    auto pump = std::exchange(pumpTask_, std::nullopt);
    if (pump)
        pump->cancel();

    co_await capture_->stop();
    if (pump) {
        // The pump ends on its own later when it does not within the second.
        try {
            auto waiting = core::BoundedWait::value<void>(executor_, *deadlineClock_, 1.0, {}, pump->value());
            co_await std::move(waiting);
        } catch (...) {
        }
    }

    if (options.resetSession) {
        session_.reset();
        region_.reset();
    }
    activeRoundID_.reset();
    activeRoundStartedAt_.reset();
    lastFrameAt_.reset();
    lastRoundProgressAt_.reset();
    stallReportEmitted_ = false;
    streamEndReported_ = false;
    resetRoundState(!options.resetSession);
    if (options.resetSession) {
        cache_.clear();
        usageLedger_->resetUsage();
    }
}

runtime::Awaitable<void> ScreenTranslationPipeline::updateCaptureExclusions(std::vector<std::uint32_t> windowIDs,
                                                                            boost::uuids::uuid runID)
{
    return onActor(
        [windowIDs = std::move(windowIDs), runID](ScreenTranslationPipeline& self) -> runtime::Awaitable<void> {
            if (self.runID_ != runID)
                co_return;
            self.exclusions_ = windowIDs;
            auto updating = self.capture_->updateExclusions(windowIDs);
            co_await std::move(updating);
        });
}

runtime::Awaitable<void> ScreenTranslationPipeline::invalidateContent(ScreenTranslationSession session)
{
    return onActor([session = std::move(session)](ScreenTranslationPipeline& self) -> runtime::Awaitable<void> {
        if (!self.session_ || !(*self.session_ == session))
            co_return;
        self.pendingFrame_.reset();
        self.contentProjectionGate_->raiseRevision();
        self.resetRoundState(true);
    });
}

runtime::Awaitable<bool> ScreenTranslationPipeline::resumeAfterUsageLimit()
{
    return onActor([](ScreenTranslationPipeline& self) -> runtime::Awaitable<bool> {
        const bool offDevice = self.session_ && self.session_->sendsContentOffDevice;
        const auto decision = self.usageLedger_->resumeAfterLimit(offDevice, self.wallClock_());
        if (self.session_ && self.region_ && self.runID_) {
            auto publishing =
                self.publishUsage(usageProjection(*self.session_, self.region_->epoch, *self.runID_,
                                                  decision.projectionRevision, decision.summary, decision.isBlocked));
            co_await std::move(publishing);
        }
        if (!decision.isBlocked)
            self.resetRoundState(false);
        co_return !decision.isBlocked;
    });
}

runtime::Awaitable<CloudUsageLimiter> ScreenTranslationPipeline::shutdown()
{
    return onActor([](ScreenTranslationPipeline& self) -> runtime::Awaitable<CloudUsageLimiter> {
        const auto limiter = self.usageLedger_->limiter();
        // The work goes on by itself when it takes longer than the two seconds, so it holds the
        // pipeline in its own frame, not in a lambda that ends with this call.
        auto work = [](std::shared_ptr<ScreenTranslationPipeline> pipeline) -> runtime::Awaitable<void> {
            auto stopping = pipeline->stop({.resetSession = false, .bumpGeneration = true});
            co_await std::move(stopping);
            auto clearing = pipeline->onActor([](ScreenTranslationPipeline& p) -> runtime::Awaitable<void> {
                p.cache_.clear();
                co_return;
            });
            co_await std::move(clearing);
            auto retiring = pipeline->requestEngineRetirement();
            co_await std::move(retiring);
        };
        try {
            auto waiting = core::BoundedWait::value<void>(self.executor_, *self.deadlineClock_, 2.0, {},
                                                          work(self.shared_from_this()));
            co_await std::move(waiting);
        } catch (...) {
        }
        co_return limiter;
    });
}

runtime::Awaitable<void> ScreenTranslationPipeline::requestEngineRetirement()
{
    return onActor([](ScreenTranslationPipeline& self) -> runtime::Awaitable<void> {
        self.engineRetirementRequested_ = true;
        if (self.engineRetired_ || !self.translationTasks_.empty())
            co_return;
        co_await self.retireEngine();
    });
}

runtime::Awaitable<void> ScreenTranslationPipeline::translationTaskFinished(boost::uuids::uuid taskID)
{
    return onActor([taskID](ScreenTranslationPipeline& self) -> runtime::Awaitable<void> {
        self.translationTasks_.erase(taskID);
        if (self.engineRetirementRequested_ && !self.engineRetired_ && self.translationTasks_.empty())
            co_await self.retireEngine();
    });
}

runtime::Awaitable<void> ScreenTranslationPipeline::retireEngine()
{
    engineRetired_ = true;
    if (retireTranslationEngine_) {
        auto retiring = retireTranslationEngine_();
        co_await std::move(retiring);
    }
}

runtime::Awaitable<bool> ScreenTranslationPipeline::roundIsActive()
{
    return onActor(
        [](ScreenTranslationPipeline& self) -> runtime::Awaitable<bool> { co_return self.activeRoundID_.has_value(); });
}

runtime::Awaitable<ScreenPipelineState> ScreenTranslationPipeline::state()
{
    return onActor([](ScreenTranslationPipeline& self) -> runtime::Awaitable<ScreenPipelineState> {
        ScreenPipelineState s;
        s.runID = self.runID_;
        s.session = self.session_;
        s.region = self.region_;
        s.exclusions = self.exclusions_;
        s.pixelScale = self.pixelScale_;
        s.lifecycleGeneration = self.lifecycleGeneration_;
        s.completedRounds = self.completedRounds_;
        s.lastOutcome = self.lastOutcome_;
        s.roundIsActive = self.activeRoundID_.has_value();
        s.hasPendingFrame = self.pendingFrame_.has_value();
        s.carriedOverlays = self.carriedOverlays_;
        s.previousRoundObservations = self.previousRoundObservations_;
        s.pendingRevalidations = self.pendingRevalidations_;
        s.lastRoundRecognizedText = self.lastRoundRecognizedText_;
        s.lastRoundHadBlockedBlocks = self.lastRoundHadBlockedBlocks_;
        s.stallReportEmitted = self.stallReportEmitted_;
        s.streamEndReported = self.streamEndReported_;
        s.lastFrameAt = self.lastFrameAt_;
        s.pumpRunning = self.pumpTask_.has_value() && !self.pumpTask_->isDone();
        s.stallMonitorRunning = self.stallMonitorTask_.has_value() && !self.stallMonitorTask_->isDone();
        s.translationTasks = self.translationTasks_.size();
        s.engineRetirementRequested = self.engineRetirementRequested_;
        s.engineRetired = self.engineRetired_;
        s.usage = self.usageLedger_->limiter();
        s.cachedKeys = self.cache_.recency();
        s.cacheMeasurementIsComplete = self.cache_.measurementIsComplete();
        s.gate = self.gate_;
        s.projectionRevision = self.contentProjectionGate_->revision();
        s.projectionLastApplied = self.contentProjectionGate_->lastApplied();
        co_return s;
    });
}

void ScreenTranslationPipeline::recordEvent(ScreenLatencyStatsEvent::Phase phase, std::int64_t regionEpoch,
                                            std::int64_t blocksTotal, std::int64_t blocksTranslated,
                                            std::int64_t cacheHits, std::int64_t cloudRequests,
                                            std::optional<std::int64_t> frameStatus,
                                            std::optional<double> latencySeconds)
{
    if (!recordStat_)
        return;
    recordStat_({phase, regionEpoch, blocksTotal, blocksTranslated, cacheHits, cloudRequests, frameStatus,
                 latencySeconds, wallClock_()});
}

runtime::Awaitable<void> ScreenTranslationPipeline::publishUsage(ScreenUsageProjection projection)
{
    auto project = projectUsage_;
    if (!project)
        co_return;
    auto onMain = [project, projection]() -> runtime::Awaitable<void> {
        project(projection);
        co_return;
    };
    auto hop = boost::asio::co_spawn(mainExecutor_, std::move(onMain), boost::asio::use_awaitable);
    co_await std::move(hop);
}

runtime::Awaitable<bool> ScreenTranslationPipeline::offer(ScreenOverlayUpdate update, std::uint64_t projectionRevision)
{
    auto gate = contentProjectionGate_;
    auto project = project_;
    auto onMain = [gate, project, update = std::move(update), projectionRevision]() -> runtime::Awaitable<bool> {
        co_return gate->offer(update, projectionRevision, project);
    };
    auto hop = boost::asio::co_spawn(mainExecutor_, std::move(onMain), boost::asio::use_awaitable);
    co_return co_await std::move(hop);
}

}  // namespace velmora::screen
