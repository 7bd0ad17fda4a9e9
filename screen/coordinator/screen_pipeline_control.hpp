// The screen-translation pipeline as the coordinator drives it: exactly the calls it makes, so that
// tests can put a pipeline of controllable latency in its place. `makeScreenPipeline` builds the
// real one.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "providers/operation/submission_lease.hpp"
#include "runtime/task.hpp"
#include "screen/capture/screen_capturing.hpp"
#include "screen/model/cloud_usage.hpp"
#include "screen/model/screen_translation_values.hpp"
#include "screen/pipeline/stall.hpp"
#include "screen/stats/latency_stats.hpp"
#include "screen/text/text_recognizing.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velmora::screen {

class ScreenPipelineControl {
public:
    using StreamEndedHandler =
        std::function<void(boost::uuids::uuid runID, std::int64_t sessionEpoch, std::int64_t regionEpoch)>;
    using StallHandler = std::function<void(const ScreenStallReport&)>;
    struct StopOptions {
        bool resetSession = false;
        bool bumpGeneration = false;
    };
    // What a restart on a new region carries over.
    struct Reading {
        bool hasSession = false;
        std::vector<std::uint32_t> exclusions;
        CloudUsageLimiter usage;
    };

    virtual ~ScreenPipelineControl() = default;
    virtual runtime::Awaitable<void> setOnStreamEnded(StreamEndedHandler handler) = 0;
    virtual runtime::Awaitable<void> setOnStall(StallHandler handler) = 0;
    // Throws ScreenCaptureError when the capture cannot start.
    virtual runtime::Awaitable<void> start(ScreenTranslationSession session, ScreenRegion region,
                                           std::vector<std::uint32_t> exclusions, double pixelScale,
                                           CloudUsageLimiter limiter, boost::uuids::uuid runID,
                                           std::shared_ptr<providers::ScreenRunAdmissionGate> gate) = 0;
    virtual runtime::Awaitable<void> stop(StopOptions options) = 0;
    // Stops the run and retires the engine for a replacement; the limiter as it was before.
    virtual runtime::Awaitable<CloudUsageLimiter> shutdown() = 0;
    virtual runtime::Awaitable<void> requestEngineRetirement() = 0;
    virtual runtime::Awaitable<bool> resumeAfterUsageLimit() = 0;
    virtual runtime::Awaitable<void> updateCaptureExclusions(std::vector<std::uint32_t> windowIDs,
                                                             boost::uuids::uuid runID) = 0;
    virtual runtime::Awaitable<void> invalidateContent(ScreenTranslationSession session) = 0;
    virtual runtime::Awaitable<Reading> reading() = 0;
};

// What the coordinator hands a new pipeline.
struct ScreenPipelineParts {
    std::shared_ptr<ScreenCapturing> capture;
    std::shared_ptr<TextRecognizing> recognizer;
    std::shared_ptr<core::TranslationEngine> translationEngine;
    std::function<runtime::Awaitable<void>()> retireTranslationEngine;
    std::function<bool(const ScreenOverlayUpdate&)> project;  // main thread
    std::function<void(const ScreenUsageProjection&)> projectUsage;  // main thread
    std::function<void(const ScreenLatencyStatsEvent&)> recordStat;  // any thread, returns at once
    ScreenStallConfig stallConfig;
    bool roundTimingLog = false;  // the settings' "screenRoundTimingLog"
};

using ScreenPipelineFactory = std::function<std::shared_ptr<ScreenPipelineControl>(ScreenPipelineParts parts)>;

struct ScreenTranslationPipelineDependencies;

// The real pipeline on `workers`, calling back on `mainExecutor`; `adjust`, when set, sees each
// pipeline's dependencies before it is built (tests put their clocks there).
ScreenPipelineFactory
makeScreenPipelineFactory(runtime::Executor workers, runtime::Executor mainExecutor,
                          std::function<void(ScreenTranslationPipelineDependencies&)> adjust = {});

}  // namespace velmora::screen
