// The back end of one screen-translation activity: a serial actor that captures a framed region,
// admits changed frames, recognises and groups their text, answers what it can from its cache,
// translates the rest in chunks through the session's engine under the cloud request limits, and
// hands overlay updates and usage figures to the main thread in revision order. It reports a run
// whose capture or rounds stall, and can time its rounds and write latency events.
//
// Every public coroutine runs on the actor's strand and may be entered again while another one is
// suspended; three fences decide which work still counts: the lifecycle generation (starts and
// stops), the run identity with its open admission gate, and the projection revision. The tasks
// it starts (frame pump, rounds, stall monitor, chunk translations and their watchers, usage
// projections) hold it weakly and take it for one step at a time.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "providers/operation/submission_lease.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"
#include "screen/capture/screen_capturing.hpp"
#include "screen/gate/frame_gate.hpp"
#include "screen/model/cloud_usage.hpp"
#include "screen/model/screen_translation_values.hpp"
#include "screen/pipeline/overlay_memory.hpp"
#include "screen/pipeline/round_outcome.hpp"
#include "screen/pipeline/stall.hpp"
#include "screen/pipeline/translation_cache.hpp"
#include "screen/stats/latency_stats.hpp"
#include "screen/stats/round_timing.hpp"
#include "screen/text/appearance_inference.hpp"
#include "screen/text/text_recognizing.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora::screen {

// What one pipeline is built with. The three constants the coordinator never changes (the gate's
// change threshold 2.5, the cache's 200 and 2000, the limits 20 and 200) are fixed by construction.
struct ScreenTranslationPipelineDependencies {
    runtime::Executor executor;  // the worker pool: the actor's strand and every task
    runtime::Executor mainExecutor;  // where `project` and `projectUsage` run
    std::shared_ptr<ScreenCapturing> capture;
    std::shared_ptr<TextRecognizing> recognizer;
    std::shared_ptr<core::TranslationEngine> translationEngine;
    // Releases the translation engine; run at most once, never while a chunk task uses it.
    std::function<runtime::Awaitable<void>()> retireTranslationEngine;
    // On the main thread: offers an update to the store; true when it was applied.
    std::function<bool(const ScreenOverlayUpdate&)> project;
    // On the main thread: the cloud usage of the run.
    std::function<void(const ScreenUsageProjection&)> projectUsage;
    // On the actor; must return at once (the coordinator posts to the main thread).
    std::function<void(const ScreenLatencyStatsEvent&)> recordStat;
    // On the actor when set: receives every round's timing instead of the log.
    ScreenRoundTiming::Sink recordRoundTiming;
    ScreenStallConfig stallConfig;
    // Shorten (never lengthen) the recognition and chunk time limits.
    std::optional<double> recognitionDeadlineOverrideSeconds;
    std::optional<double> translationChunkDeadlineOverrideSeconds;
    // Run and round progress: a clock that stands still while the system sleeps (MonotonicClock
    // when none). Time limits wait on `deadlineClock` (the boot clock when none).
    std::shared_ptr<runtime::Clock> suspendingClock;
    std::shared_ptr<runtime::Clock> deadlineClock;
    // Dates of events, frames and cloud requests (the system clock when none).
    std::function<std::chrono::system_clock::time_point()> wallClock;
    // The settings' switch "screenRoundTimingLog" as the application holds it: every round of this
    // pipeline writes its timing line when it is on.
    bool roundTimingLog = false;
};

// What the actor holds, as one reading (tests and the developer command look at it).
struct ScreenPipelineState {
    std::optional<boost::uuids::uuid> runID;
    std::optional<ScreenTranslationSession> session;
    std::optional<ScreenRegion> region;
    std::vector<std::uint32_t> exclusions;
    double pixelScale = 2.0;
    std::int64_t lifecycleGeneration = 0;
    std::int64_t completedRounds = 0;
    std::optional<ScreenRoundOutcome> lastOutcome;
    bool roundIsActive = false;
    bool hasPendingFrame = false;
    std::vector<CarriedOverlay> carriedOverlays;
    std::vector<RoundObservation> previousRoundObservations;
    std::int64_t pendingRevalidations = 0;
    bool lastRoundRecognizedText = false;
    bool lastRoundHadBlockedBlocks = false;
    bool stallReportEmitted = false;
    bool streamEndReported = false;
    std::optional<runtime::BootClock::time_point> lastFrameAt;  // suspending-clock reading
    bool pumpRunning = false;
    bool stallMonitorRunning = false;
    std::size_t translationTasks = 0;
    bool engineRetirementRequested = false;
    bool engineRetired = false;
    CloudUsageLimiter usage;
    std::vector<ContentKey> cachedKeys;  // least recently used first
    bool cacheMeasurementIsComplete = true;
    ScreenFrameGate gate;
    std::uint64_t projectionRevision = 0;
    std::uint64_t projectionLastApplied = 0;
};

class ScreenTranslationPipeline final : public runtime::Actor,
                                        public std::enable_shared_from_this<ScreenTranslationPipeline> {
public:
    using Dependencies = ScreenTranslationPipelineDependencies;
    using StreamEndedHandler =
        std::function<void(boost::uuids::uuid runID, std::int64_t sessionEpoch, std::int64_t regionEpoch)>;
    using StallHandler = std::function<void(const ScreenStallReport&)>;

    struct StopOptions {
        bool resetSession = false;  // forget session, region, cache and usage
        bool bumpGeneration = false;  // fail a start suspended in one of its awaits
    };

    static constexpr double changeThreshold = 2.5;
    static constexpr std::int64_t cacheCapacity = 200;
    static constexpr std::int64_t cacheMeasurementCapacity = 2000;

    static std::shared_ptr<ScreenTranslationPipeline> make(Dependencies dependencies);
    ~ScreenTranslationPipeline();
    ScreenTranslationPipeline(const ScreenTranslationPipeline&) = delete;
    ScreenTranslationPipeline& operator=(const ScreenTranslationPipeline&) = delete;

    // Set by the coordinator right after construction; called on the actor, must return at once.
    runtime::Awaitable<void> setOnStreamEnded(StreamEndedHandler handler);
    runtime::Awaitable<void> setOnStall(StallHandler handler);

    // Begins (or restarts) a run for `session` over `region`. A restart of the same session keeps
    // its usage ledger (same identifier), its cache (same session) and its previous round (same
    // region epoch). Throws ScreenCaptureError: streamUnavailable when the gate belongs to another
    // run or is closed, or when a later start or stop overtook this one; the capture's own errors
    // unchanged.
    runtime::Awaitable<void> start(ScreenTranslationSession session, ScreenRegion region,
                                   std::vector<std::uint32_t> excludingWindowIDs, double pixelScale,
                                   CloudUsageLimiter usageLimiter, boost::uuids::uuid runID,
                                   std::shared_ptr<providers::ScreenRunAdmissionGate> runGate = nullptr);
    // Ends the run: closes its gate (cancelling what it submitted), stops its tasks and the
    // capture; never fails.
    runtime::Awaitable<void> stop(StopOptions options);
    // For the current run only.
    runtime::Awaitable<void> updateCaptureExclusions(std::vector<std::uint32_t> windowIDs, boost::uuids::uuid runID);
    // For the held session only: forgets the round memory so that the next frame is read afresh.
    runtime::Awaitable<void> invalidateContent(ScreenTranslationSession session);
    // After the user chose to continue past the cloud limit: true when translation may go on.
    runtime::Awaitable<bool> resumeAfterUsageLimit();
    // Before an engine replacement: stops the run (waiting at most 2 s) and retires the engine;
    // returns the usage limiter as it was when the shutdown began.
    runtime::Awaitable<CloudUsageLimiter> shutdown();
    runtime::Awaitable<void> requestEngineRetirement();

    runtime::Awaitable<bool> roundIsActive();
    runtime::Awaitable<ScreenPipelineState> state();

    // One captured frame of a run; the frame pump awaits it for every frame, in order.
    runtime::Awaitable<void> processFrame(CapturedFrame frame, boost::uuids::uuid runID);
    // One check of the stall monitor of `runID`.
    runtime::Awaitable<void> checkForStall(boost::uuids::uuid runID);
    // A chunk task has ended; retires the engine when it was the last one and retirement waits.
    runtime::Awaitable<void> translationTaskFinished(boost::uuids::uuid taskID);

private:
    struct Round;
    struct PendingGroup;

    explicit ScreenTranslationPipeline(Dependencies dependencies);

    // Runs `body` on the strand with the pipeline held for the call.
    template <class F>
    auto onActor(F body);

    // Lifecycle (pipeline_lifecycle.cpp).
    runtime::Awaitable<void> startBody(ScreenTranslationSession session, ScreenRegion region,
                                       std::vector<std::uint32_t> windows, double pixelScale,
                                       CloudUsageLimiter usageLimiter, boost::uuids::uuid runID,
                                       std::shared_ptr<providers::ScreenRunAdmissionGate> runGate);
    runtime::Awaitable<void> stopBody(StopOptions options);
    bool startStillCurrent(std::int64_t generation, const boost::uuids::uuid& runID,
                           const std::shared_ptr<providers::ScreenRunAdmissionGate>& gate) const;
    runtime::Awaitable<void> retireEngine();
    void startFramePump(FrameStream frames, boost::uuids::uuid runID);

    // Frames and round scheduling (frame_step.cpp).
    runtime::Awaitable<void> processFrameBody(CapturedFrame frame, boost::uuids::uuid runID);
    runtime::Awaitable<void> driveRounds(platform::image::Image image, std::chrono::system_clock::time_point capturedAt,
                                         boost::uuids::uuid runID, boost::uuids::uuid roundID,
                                         std::uint64_t projectionRevision, bool isRevalidation);
    runtime::Awaitable<void> reprojectCarriedOverlays(boost::uuids::uuid runID, ScreenRegion region);
    void resetRoundState(bool keepObservations);
    void scheduleRevalidationIfNeeded();
    void endRound(const boost::uuids::uuid& roundID);
    bool isRoundCurrent(std::int64_t sessionEpoch, std::int64_t regionEpoch, const boost::uuids::uuid& runID,
                        const std::optional<boost::uuids::uuid>& roundID) const;
    bool runGateAdmits(const boost::uuids::uuid& runID) const;
    // The acceptance rule on the main thread; back on the actor with whether the update was applied.
    runtime::Awaitable<bool> offer(ScreenOverlayUpdate update, std::uint64_t projectionRevision);
    runtime::Awaitable<void> publishUsage(ScreenUsageProjection projection);

    // One round (round_recognition.cpp, round_translation.cpp, round_endings.cpp).
    runtime::Awaitable<ScreenRoundOutcome>
    runRound(platform::image::Image image, ScreenTranslationSession session, ScreenRegion region,
             std::chrono::system_clock::time_point capturedAt, boost::uuids::uuid runID,
             std::shared_ptr<providers::ScreenRunAdmissionGate> runGate, boost::uuids::uuid roundID,
             std::uint64_t projectionRevision, bool isRevalidation);
    RecognizedTextBlock finishBlock(RecognizedTextBlock block, const ImageSampler* sampler) const;
    runtime::Awaitable<ScreenRoundOutcome> translatePending(Round& round);
    runtime::Awaitable<void> publishSubmissionUsage(ScreenTranslationSession session, std::int64_t regionEpoch,
                                                    boost::uuids::uuid runID, CloudUsageDecision decision,
                                                    bool admitted);
    runtime::Awaitable<ScreenRoundOutcome> endAfterTranslation(Round& round, ScreenRoundTiming::Outcome outcome);
    runtime::Awaitable<ScreenRoundOutcome> endUsageLimitedBeforeTranslation(Round& round,
                                                                            const CloudUsageDecision& decision);
    runtime::Awaitable<ScreenRoundOutcome> endWithoutRecognition(Round& round);
    runtime::Awaitable<ScreenRoundOutcome> endWithoutText(Round& round);
    runtime::Awaitable<ScreenRoundOutcome> endTooDense(Round& round);
    bool isCurrent(const Round& round) const;
    void logRound(const Round& round, ScreenRoundTiming::Outcome outcome,
                  const ScreenRoundTiming::Counts& counts) const;
    void recordEvent(ScreenLatencyStatsEvent::Phase phase, std::int64_t regionEpoch, std::int64_t blocksTotal = 0,
                     std::int64_t blocksTranslated = 0, std::int64_t cacheHits = 0, std::int64_t cloudRequests = 0,
                     std::optional<std::int64_t> frameStatus = std::nullopt,
                     std::optional<double> latencySeconds = std::nullopt);

    // Stall detection (stall_monitor.cpp).
    void startStallMonitor(boost::uuids::uuid runID);
    void checkForStallBody(const boost::uuids::uuid& runID);

    // Constants of construction.
    const runtime::Executor executor_;
    const runtime::Executor mainExecutor_;
    const std::shared_ptr<ScreenCapturing> capture_;
    const std::shared_ptr<TextRecognizing> recognizer_;
    const std::shared_ptr<core::TranslationEngine> translationEngine_;
    const std::function<runtime::Awaitable<void>()> retireTranslationEngine_;
    const std::function<bool(const ScreenOverlayUpdate&)> project_;
    const std::function<void(const ScreenUsageProjection&)> projectUsage_;
    const std::function<void(const ScreenLatencyStatsEvent&)> recordStat_;
    const ScreenRoundTiming::Sink recordRoundTiming_;
    const ScreenStallDetector stallDetector_;
    const std::shared_ptr<runtime::Clock> suspendingClock_;
    const std::shared_ptr<runtime::Clock> deadlineClock_;
    const std::function<std::chrono::system_clock::time_point()> wallClock_;
    const bool roundTimingLog_;
    const std::optional<double> recognitionDeadlineOverrideSeconds_;
    const std::optional<double> translationChunkDeadlineOverrideSeconds_;
    const std::shared_ptr<ScreenContentProjectionGate> contentProjectionGate_ =
        std::make_shared<ScreenContentProjectionGate>();

    // State, on the actor only.
    StreamEndedHandler onStreamEnded_;
    StallHandler onStall_;
    std::optional<ScreenTranslationSession> session_;
    std::optional<ScreenRegion> region_;
    std::vector<std::uint32_t> exclusions_;
    ScreenFrameGate gate_;
    ScreenTranslationCache cache_{cacheCapacity, cacheMeasurementCapacity};
    std::shared_ptr<ScreenCloudUsageLedger> usageLedger_;
    std::optional<runtime::Task<void>> pumpTask_;
    std::optional<runtime::Task<void>> stallMonitorTask_;
    std::optional<boost::uuids::uuid> runID_;
    std::shared_ptr<providers::ScreenRunAdmissionGate> runGate_;
    std::int64_t lifecycleGeneration_ = 0;
    std::uint64_t runsStarted_ = 0;  // runs a start has set up, so that a late stop knows its own
    std::optional<runtime::BootClock::time_point> lastFrameAt_;
    std::optional<runtime::BootClock::time_point> lastRoundProgressAt_;
    std::optional<runtime::BootClock::time_point> activeRoundStartedAt_;
    bool stallReportEmitted_ = false;
    bool streamEndReported_ = false;
    std::unordered_map<boost::uuids::uuid, runtime::Task<core::TranslationBatchResult>> translationTasks_;
    bool engineRetirementRequested_ = false;
    bool engineRetired_ = false;
    std::optional<boost::uuids::uuid> activeRoundID_;
    struct PendingFrame {
        platform::image::Image image;
        std::chrono::system_clock::time_point capturedAt;
        std::uint64_t projectionRevision = 0;
    };
    std::optional<PendingFrame> pendingFrame_;
    std::vector<RoundObservation> previousRoundObservations_;
    bool lastRoundHadBlockedBlocks_ = false;
    std::optional<std::chrono::system_clock::time_point> revalidationOriginCapturedAt_;
    std::vector<CarriedOverlay> carriedOverlays_;
    std::int64_t pendingRevalidations_ = 0;
    bool lastRoundRecognizedText_ = false;
    double pixelScale_ = 2.0;
    std::int64_t completedRounds_ = 0;
    std::optional<ScreenRoundOutcome> lastOutcome_;
};

}  // namespace velmora::screen
