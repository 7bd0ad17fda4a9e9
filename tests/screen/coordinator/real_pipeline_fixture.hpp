// The coordinator over the real screen-translation pipeline, with the pipeline fixture's scripted
// capture, recogniser and engine behind it.
#pragma once

#include "screen/coordinator/coordinator_fixture.hpp"
#include "screen/pipeline/pipeline_fixture.hpp"

namespace velmora::screen::testing {

struct RealPipelineFixture : CoordinatorFixture {
    RealPipelineFixture()
    {
        auto factory = makeScreenPipelineFactory(
            main.executor(), main.executor(),
            [clock = progressClock](ScreenTranslationPipelineDependencies& d) { d.suspendingClock = clock; });
        environment.makePipeline = [this, factory](ScreenPipelineParts parts) {
            auto pipeline = factory(std::move(parts));
            realPipelines.push_back(pipeline);
            return pipeline;
        };
        environment.makeCapture = [capture = capture] { return capture; };
        environment.makeRecognizer = [recognizer = recognizer] { return recognizer; };
        environment.makeTranslationEngine = [engine = engine](const core::LanguageDirection&) { return engine; };
    }
    ~RealPipelineFixture()
    {
        capture->stopHolds.releaseAll();
        if (coordinator) {
            coordinator->stop();
            settle();
        }
        progressClock->advance(std::chrono::hours(1));
        pump();
    }

    // Runs the main thread until nothing is left to do now.
    void pump()
    {
        drain();
        settle();
    }
    // The same without waiting for the chain (which a test may hold on purpose).
    void drain()
    {
        for (int quiet = 0; quiet < 3;) {
            main.context().restart();
            quiet = main.context().poll() == 0 ? quiet + 1 : 0;
        }
    }
    void deliver(std::uint8_t grey, const std::string& text)
    {
        recognizer->setLines({line(text, 10, 10)});
        capture->deliver({greyImage(grey), static_cast<std::int64_t>(FrameStatus::complete),
                          coordinator->store().region()->epoch, std::chrono::system_clock::now()});
        pump();
    }
    CloudUsageLimiter usage() { return main.run(realPipelines.back()->reading()).usage; }
    std::size_t captureStarts()
    {
        std::lock_guard lock(capture->mutex);
        return capture->starts.size();
    }

    std::shared_ptr<runtime::ManualClock> progressClock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::vector<std::shared_ptr<ScreenPipelineControl>> realPipelines;
};

}  // namespace velmora::screen::testing
