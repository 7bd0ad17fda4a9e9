#include "fake_capture_backend.hpp"
#include "harness.hpp"
#include "screen/capture/system_screen_capture_service.hpp"

#include <gtest/gtest.h>

namespace velmora::screen::testing {
namespace {

using platform::image::Image;

struct ServiceHarness : Harness {
    ServiceHarness() { service = SystemScreenCaptureService::make(main.executor(), clock, backend); }

    ~ServiceHarness()
    {
        for (auto& preparation : backend->preparations)
            preparation->release.complete();
        for (auto& stream : backend->streams)
            stream->startRelease.complete(false);
        settle();
    }

    FrameStream start(ScreenRegion region = defaultRegion, std::vector<std::uint32_t> windows = {})
    {
        return run(service->start(region, std::move(windows)));
    }

    // Expects the spawned start to fail with `code`.
    void expectFailure(const runtime::Task<void>& start, ScreenCaptureErrorCode code)
    {
        try {
            await(start);
            ADD_FAILURE() << "the start should fail";
        } catch (const ScreenCaptureError& error) {
            EXPECT_EQ(error.code(), code);
        }
    }

    static inline const ScreenRegion defaultRegion{7, {10, 20, 300.25, 150}, 3};
    std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
    std::shared_ptr<SystemScreenCaptureService> service;
};

TEST(ScreenCaptureService, DeliversTheRegionsFramesUntilStopped)
{
    ServiceHarness h;
    auto frames = h.start(ServiceHarness::defaultRegion, {5, 3, 5});
    ASSERT_EQ(h.backend->preparations.size(), 1u);
    EXPECT_EQ(h.backend->preparations[0]->displayID, 7u);
    EXPECT_EQ(h.backend->preparations[0]->windows, (WindowIDs{3, 5}));
    ASSERT_EQ(h.backend->streams.size(), 1u);
    auto stream = h.backend->streams[0];
    EXPECT_EQ(stream->configuration.width, 300);
    EXPECT_EQ(stream->configuration.sourceRect, ServiceHarness::defaultRegion.rect);

    stream->sample(FrameStatus::complete, Image(1, 1, {9, 9, 9, 255}));
    const auto frame = h.run(frames.next());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->regionEpoch, 3);
    EXPECT_TRUE(frame->image.has_value());

    h.run(h.service->stop());
    EXPECT_EQ(stream->stopCalls, 1);
    EXPECT_FALSE(h.run(frames.next()).has_value());
    stream->sample(FrameStatus::complete, Image(1, 1, {9, 9, 9, 255}));
    EXPECT_FALSE(h.run(h.service->isCapturing()));
}

TEST(ScreenCaptureService, OutputSizesAreTheScaledRectangleRoundedHalfAwayFromZero)
{
    const std::pair<double, std::int64_t> cases[] = {{0.5, 300}, {1.0, 300}, {2.0, 601}};
    for (const auto& [scale, width] : cases) {
        const auto configuration = makeStreamConfiguration({0, 0, 300.25, 100.25}, scale);
        EXPECT_EQ(configuration.width, width) << scale;
        EXPECT_EQ(configuration.scale, std::max(scale, 1.0));
        EXPECT_FALSE(configuration.showsCursor);
        EXPECT_EQ(configuration.queueDepth, 3);
        EXPECT_EQ(configuration.minimumFrameInterval, std::chrono::milliseconds(200));
    }
}

TEST(ScreenCaptureService, AStartEndsTheRunningCaptureFirst)
{
    ServiceHarness h;
    auto first = h.start();
    auto second = h.start({7, {0, 0, 400, 200}, 4});
    EXPECT_EQ(h.backend->streams[0]->stopCalls, 1);
    EXPECT_FALSE(h.run(first.next()).has_value());
    h.backend->streams[1]->sample(FrameStatus::idle);
    EXPECT_EQ(h.run(second.next())->regionEpoch, 4);
}

// A stop or another start that arrives while a start waits, at either of its waits.
TEST(ScreenCaptureService, AStartOvertakenByAStopOrStartFailsAndLeavesNothingRunning)
{
    for (const bool duringStreamStart : {false, true}) {
        for (const bool overtakenByStart : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "during stream start " << duringStreamStart << ", by start " << overtakenByStart);
            ServiceHarness h;
            h.backend->holdPreparations = !duringStreamStart;
            h.backend->holdStarts = duringStreamStart;
            auto overtaken = h.spawn([&] { return h.service->start(ServiceHarness::defaultRegion, {}); });
            h.settle();
            std::optional<runtime::Task<void>> later;
            if (overtakenByStart) {
                later = h.spawn([&] { return h.service->start({7, {0, 0, 400, 200}, 4}, {}); });
            } else {
                h.run(h.service->stop());
            }
            h.settle();
            if (duringStreamStart) {
                h.backend->streams[0]->releaseStart(true);
            } else {
                h.backend->preparations[0]->release.complete();
            }
            h.settle();
            h.expectFailure(overtaken, ScreenCaptureErrorCode::streamUnavailable);
            if (duringStreamStart) {
                ASSERT_TRUE(h.main.runUntil([&] { return h.backend->streams[0]->stopCalls == 1; }));
                EXPECT_FALSE(h.backend->streams[0]->running);
            }
            if (later) {
                if (duringStreamStart) {
                    h.backend->streams.back()->releaseStart(true);
                } else {
                    h.backend->preparations.back()->release.complete();
                }
                h.await(*later);
                EXPECT_TRUE(h.run(h.service->isCapturing())) << "the later start proceeds";
            } else {
                EXPECT_FALSE(h.run(h.service->isCapturing()));
            }
        }
    }
}

TEST(ScreenCaptureService, PreparationErrorsReachTheCallerUnchanged)
{
    for (const auto code : {ScreenCaptureErrorCode::permissionDenied, ScreenCaptureErrorCode::displayUnavailable}) {
        ServiceHarness h;
        h.backend->prepareError = code;
        h.expectFailure(h.spawn([&] { return h.service->start(ServiceHarness::defaultRegion, {}); }), code);
        EXPECT_TRUE(h.backend->streams.empty());
    }
}

TEST(ScreenCaptureService, APreparationOrStreamStartPastItsLimitTimesOut)
{
    for (const bool inStreamStart : {false, true}) {
        ServiceHarness h;
        h.backend->holdPreparations = !inStreamStart;
        h.backend->holdStarts = inStreamStart;
        auto start = h.spawn([&] { return h.service->start(ServiceHarness::defaultRegion, {}); });
        h.advanceOnceSleeping(3s);
        h.expectFailure(start, ScreenCaptureErrorCode::startTimedOut);
        if (inStreamStart) {
            ASSERT_TRUE(h.main.runUntil([&] { return h.backend->streams[0]->stopCalls == 1; }))
                << "stopped in the background";
        } else {
            h.backend->preparations[0]->release.complete();
            h.settle();
            EXPECT_TRUE(h.backend->streams.empty()) << "a late preparation is dropped";
        }
    }
}

TEST(ScreenCaptureService, AStreamThatCannotStartOrAttachIsUnavailable)
{
    {
        ServiceHarness h;
        h.backend->startsSucceed = false;
        auto frames = h.spawn([&] { return h.service->start(ServiceHarness::defaultRegion, {}); });
        h.expectFailure(frames, ScreenCaptureErrorCode::streamUnavailable);
        ASSERT_TRUE(h.main.runUntil([&] { return h.backend->streams[0]->stopCalls == 1; }));
        EXPECT_FALSE(h.backend->streams[0]->output->isValid());
    }
    {
        ServiceHarness h;
        h.backend->failAttach = true;
        h.expectFailure(h.spawn([&] { return h.service->start(ServiceHarness::defaultRegion, {}); }),
                        ScreenCaptureErrorCode::streamUnavailable);
    }
}

TEST(ScreenCaptureService, StopWhileIdleMakesNoPlatformCall)
{
    ServiceHarness h;
    h.run(h.service->stop());
    h.run(h.service->updateExclusions({1}));
    EXPECT_TRUE(h.backend->preparations.empty());
    EXPECT_TRUE(h.backend->streams.empty());
}

TEST(ScreenCaptureService, AStreamThatStopsByItselfEndsWithOneStoppedFrame)
{
    ServiceHarness h;
    auto frames = h.start();
    auto stream = h.backend->streams[0];
    stream->output->handleStreamStopped();
    EXPECT_TRUE(h.run(frames.next())->is(FrameStatus::stopped));
    EXPECT_FALSE(h.run(frames.next()).has_value());
    EXPECT_TRUE(h.run(h.service->isCapturing())) << "the service holds the stream until the next stop";
    h.run(h.service->stop());
    EXPECT_EQ(stream->stopCalls, 1);
}

TEST(ScreenCaptureService, ExclusionUpdatesReachTheRunningStreamOnlyWhenTheSetChanges)
{
    ServiceHarness h;
    auto frames = h.start(ServiceHarness::defaultRegion, {1});
    auto stream = h.backend->streams[0];
    h.run(h.service->updateExclusions({2, 1, 2}));
    ASSERT_TRUE(h.main.runUntil([&] { return stream->filters.size() == 1; }));
    EXPECT_EQ(stream->filters[0].excludedWindowIDs, (WindowIDs{1, 2}));
    EXPECT_EQ(h.backend->preparations.size(), 2u);
    h.run(h.service->updateExclusions({1, 2}));
    h.settle();
    EXPECT_EQ(h.backend->preparations.size(), 2u);
    EXPECT_EQ(stream->filters.size(), 1u);
}

}  // namespace
}  // namespace velmora::screen::testing
