#include "screen/coordinator/screen_pipeline_control.hpp"

#include "screen/pipeline/screen_translation_pipeline.hpp"

#include <utility>

namespace velmora::screen {

namespace {

class RealScreenPipeline final : public ScreenPipelineControl {
public:
    explicit RealScreenPipeline(std::shared_ptr<ScreenTranslationPipeline> pipeline)
        : pipeline_(std::move(pipeline)) { }

    runtime::Awaitable<void> setOnStreamEnded(StreamEndedHandler handler) override
    {
        return pipeline_->setOnStreamEnded(std::move(handler));
    }
    runtime::Awaitable<void> setOnStall(StallHandler handler) override
    {
        return pipeline_->setOnStall(std::move(handler));
    }
    runtime::Awaitable<void> start(ScreenTranslationSession session, ScreenRegion region,
                                   std::vector<std::uint32_t> exclusions, double pixelScale, CloudUsageLimiter limiter,
                                   boost::uuids::uuid runID,
                                   std::shared_ptr<providers::ScreenRunAdmissionGate> gate) override
    {
        return pipeline_->start(std::move(session), region, std::move(exclusions), pixelScale, std::move(limiter),
                                runID, std::move(gate));
    }
    runtime::Awaitable<void> stop(StopOptions options) override
    {
        return pipeline_->stop({.resetSession = options.resetSession, .bumpGeneration = options.bumpGeneration});
    }
    runtime::Awaitable<CloudUsageLimiter> shutdown() override { return pipeline_->shutdown(); }
    runtime::Awaitable<void> requestEngineRetirement() override { return pipeline_->requestEngineRetirement(); }
    runtime::Awaitable<bool> resumeAfterUsageLimit() override { return pipeline_->resumeAfterUsageLimit(); }
    runtime::Awaitable<void> updateCaptureExclusions(std::vector<std::uint32_t> windowIDs,
                                                     boost::uuids::uuid runID) override
    {
        return pipeline_->updateCaptureExclusions(std::move(windowIDs), runID);
    }
    runtime::Awaitable<void> invalidateContent(ScreenTranslationSession session) override
    {
        return pipeline_->invalidateContent(std::move(session));
    }
    runtime::Awaitable<Reading> reading() override
    {
        auto pipeline = pipeline_;
        auto reading = pipeline->state();
        const auto state = co_await std::move(reading);
        co_return Reading{state.session.has_value(), state.exclusions, state.usage};
    }

private:
    std::shared_ptr<ScreenTranslationPipeline> pipeline_;
};

}  // namespace

ScreenPipelineFactory makeScreenPipelineFactory(runtime::Executor workers, runtime::Executor mainExecutor,
                                                std::function<void(ScreenTranslationPipelineDependencies&)> adjust)
{
    return [workers, mainExecutor, adjust](ScreenPipelineParts parts) -> std::shared_ptr<ScreenPipelineControl> {
        ScreenTranslationPipeline::Dependencies dependencies;
        dependencies.executor = workers;
        dependencies.mainExecutor = mainExecutor;
        dependencies.capture = std::move(parts.capture);
        dependencies.recognizer = std::move(parts.recognizer);
        dependencies.translationEngine = std::move(parts.translationEngine);
        dependencies.retireTranslationEngine = std::move(parts.retireTranslationEngine);
        dependencies.project = std::move(parts.project);
        dependencies.projectUsage = std::move(parts.projectUsage);
        dependencies.recordStat = std::move(parts.recordStat);
        dependencies.stallConfig = parts.stallConfig;
        dependencies.roundTimingLog = parts.roundTimingLog;
        if (adjust)
            adjust(dependencies);
        return std::make_shared<RealScreenPipeline>(ScreenTranslationPipeline::make(std::move(dependencies)));
    };
}

}  // namespace velmora::screen
