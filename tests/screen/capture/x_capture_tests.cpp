// The capture service over X11, on a private Xvfb with plain windows of known pixels.

#include "harness.hpp"
#include "screen/capture/system_screen_capture_service.hpp"
#include "screen/capture/x_screen_capture_backend.hpp"
#include "screen/gate/content_fingerprint.hpp"
#include "screen/support/private_x_server.hpp"
#include "screen/support/test_windows.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>
#include <mutex>
#include <set>

namespace velmora::screen::testing {
namespace {

using platform::image::Image;
using velmora::testing::patternImage;
using velmora::testing::PrivateXServer;
using velmora::testing::solidImage;
using velmora::testing::TestDisplay;

class XCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateXServer::isAvailable())
            VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
        server.emplace();
        display.emplace(server->displayName());
        display->redirectAutomatically();
        output = display->firstOutput();
        XScreenCaptureBackend::Options options;
        options.displayName = server->displayName();
        // A short tick keeps the tests quick; the application uses 200 ms.
        options.interval = std::chrono::milliseconds(40);
        backend = std::make_shared<XScreenCaptureBackend>(options);
        // The real clock: the capture thread runs in real time anyway.
        service =
            SystemScreenCaptureService::make(h.main.executor(), std::make_shared<runtime::SystemClock>(), backend);
    }

    void TearDown() override
    {
        if (service)
            h.run(service->stop());
    }

    // The next frame that is not idle; fails after `limit` frames.
    CapturedFrame nextChange(FrameStream& frames, int limit = 50)
    {
        for (int i = 0; i < limit; ++i) {
            auto frame = h.run(frames.next());
            if (!frame)
                throw std::runtime_error("the stream ended");
            if (!frame->is(FrameStatus::idle))
                return std::move(*frame);
        }
        throw std::runtime_error("no change came");
    }

    ScreenRegion region(double x, double y, double width, double height) { return {output, {x, y, width, height}, 1}; }

    Harness h;
    std::optional<PrivateXServer> server;
    std::optional<TestDisplay> display;
    std::uint32_t output = 0;
    std::shared_ptr<XScreenCaptureBackend> backend;
    std::shared_ptr<SystemScreenCaptureService> service;
};

TEST_F(XCaptureTest, TheFirstFrameComesAtOnceAndUnchangedContentIsIdle)
{
    const auto content = patternImage(240, 120, 5);
    const auto window = display->createWindow(100, 100, content);
    auto frames = h.run(service->start(region(100, 100, 240, 120), {}));
    auto first = h.run(frames.next());
    ASSERT_TRUE(first && first->is(FrameStatus::complete));
    EXPECT_EQ(first->image, content);
    EXPECT_EQ(first->regionEpoch, 1);
    auto second = h.run(frames.next());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->is(FrameStatus::idle));
    EXPECT_FALSE(second->image.has_value());

    const auto changed = patternImage(240, 120, 77);
    display->paint(window, changed);
    EXPECT_EQ(nextChange(frames).image, changed);
}

// A region that is not finite or lies outside X11's 16-bit coordinates names no part of the
// screen: the start is refused instead of grabbing whatever the conversion lands on.
TEST_F(XCaptureTest, ARegionOutsideTheCoordinateSpaceIsRefused)
{
    display->createWindow(0, 0, patternImage(200, 200, 3));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Rect refused[] = {{nan, 0, 100, 100},   {0, 0, nan, 100},  {inf, 0, 100, 100},  {1e10, 0, 100, 100},
                            {-1e10, 0, 100, 100}, {0, 0, 1e10, 100}, {0, 40000, 100, 100}};
    for (const Rect& rect : refused) {
        try {
            h.run(service->start(region(rect.x, rect.y, rect.width, rect.height), {}));
            ADD_FAILURE() << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height << " was captured";
        } catch (const ScreenCaptureError& error) {
            EXPECT_EQ(error.code(), ScreenCaptureErrorCode::streamUnavailable);
        }
    }
    auto frames = h.run(service->start(region(0, 0, 200, 200), {}));
    EXPECT_EQ(h.run(frames.next())->image, patternImage(200, 200, 3));
}

TEST_F(XCaptureTest, LeftOutWindowsStayOutAlsoWhenMappedOrListedAfterTheStart)
{
    const auto beneath = patternImage(300, 200, 11);
    display->createWindow(50, 50, beneath);
    const auto overlay = display->createWindow(80, 80, solidImage(120, 60, {255, 255, 0}), 0, false, false);
    auto frames = h.run(service->start(region(50, 50, 300, 200), {overlay}));
    EXPECT_EQ(h.run(frames.next())->image, beneath);
    display->map(overlay);
    display->move(overlay, 100, 90);
    for (int i = 0; i < 3; ++i) {
        const auto frame = h.run(frames.next());
        ASSERT_TRUE(frame.has_value());
        EXPECT_TRUE(frame->is(FrameStatus::idle)) << "the overlay never shows";
    }

    // A window listed only now leaves the capture from the next frame on.
    const auto other = display->createWindow(60, 60, solidImage(50, 50, {0, 255, 255}));
    EXPECT_NE(nextChange(frames).image, beneath);
    h.run(service->updateExclusions({overlay, other}));
    EXPECT_EQ(nextChange(frames).image, beneath);
}

TEST_F(XCaptureTest, ALostConnectionEndsTheStreamWithOneStoppedFrame)
{
    display->createWindow(0, 0, patternImage(100, 100, 1));
    auto frames = h.run(service->start(region(0, 0, 100, 100), {}));
    EXPECT_TRUE(h.run(frames.next())->is(FrameStatus::complete));
    display.reset();
    server->kill();
    std::optional<CapturedFrame> frame;
    do {
        frame = h.run(frames.next());
        ASSERT_TRUE(frame.has_value()) << "a stopped frame comes before the end";
    } while (frame->is(FrameStatus::idle) || frame->is(FrameStatus::complete));
    EXPECT_TRUE(frame->is(FrameStatus::stopped));
    EXPECT_FALSE(h.run(frames.next()).has_value());
}

TEST_F(XCaptureTest, ADisabledOutputEndsTheStreamWithOneStoppedFrame)
{
    display->createWindow(0, 0, patternImage(100, 100, 1));
    auto frames = h.run(service->start(region(0, 0, 100, 100), {}));
    EXPECT_TRUE(h.run(frames.next())->is(FrameStatus::complete));
    ASSERT_TRUE(display->disableOutput(output));
    std::optional<CapturedFrame> frame;
    do {
        frame = h.run(frames.next());
        ASSERT_TRUE(frame.has_value()) << "a stopped frame comes before the end";
    } while (frame->is(FrameStatus::idle) || frame->is(FrameStatus::complete));
    EXPECT_TRUE(frame->is(FrameStatus::stopped));
    EXPECT_FALSE(h.run(frames.next()).has_value());
}

TEST_F(XCaptureTest, PreparationRefusesAScreenWithoutCompositeAndAnUnknownOutput)
{
    auto unknown = h.spawn([&] { return service->start({output + 1000, {0, 0, 100, 100}, 1}, {}); });
    try {
        h.await(unknown);
        FAIL() << "no such output";
    } catch (const ScreenCaptureError& error) {
        EXPECT_EQ(error.code(), ScreenCaptureErrorCode::displayUnavailable);
    }

    PrivateXServer plain({640, 480, false});
    XScreenCaptureBackend::Options options;
    options.displayName = plain.displayName();
    auto refusing = SystemScreenCaptureService::make(h.main.executor(), std::make_shared<runtime::SystemClock>(),
                                                     std::make_shared<XScreenCaptureBackend>(options));
    auto refused = h.spawn([&] { return refusing->start({output, {0, 0, 100, 100}, 1}, {}); });
    try {
        h.await(refused);
        FAIL() << "no Composite";
    } catch (const ScreenCaptureError& error) {
        EXPECT_EQ(error.code(), ScreenCaptureErrorCode::permissionDenied);
    }
}

TEST_F(XCaptureTest, PreparationsRunOnOneLongLivedThreadOffTheCaller)
{
    std::mutex mutex;
    std::set<pid_t> threads;
    XScreenCaptureBackend::Options options;
    options.displayName = server->displayName();
    options.scaleOf = [&](std::string_view) {
        std::lock_guard lock(mutex);
        threads.insert(::gettid());
        return 1.0;
    };
    auto own = std::make_shared<XScreenCaptureBackend>(options);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(h.run(own->prepare(output, {})).displayID, output);
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u) << "no thread of its own per call";
    EXPECT_FALSE(threads.contains(::gettid()));
}

TEST_F(XCaptureTest, UnderACompositingManagerLeftOutWindowsStayOut)
{
    display.reset();
    server.emplace();
    server->startCompositingManager();
    display.emplace(server->displayName());
    output = display->firstOutput();
    XScreenCaptureBackend::Options options;
    options.displayName = server->displayName();
    options.interval = std::chrono::milliseconds(40);
    service = SystemScreenCaptureService::make(h.main.executor(), std::make_shared<runtime::SystemClock>(),
                                               std::make_shared<XScreenCaptureBackend>(options));
    const auto beneath = patternImage(200, 100, 33);
    display->createWindow(10, 10, beneath);
    const auto cover = display->createWindow(40, 30, solidImage(80, 40, {255, 0, 255}));
    auto frames = h.run(service->start(region(10, 10, 200, 100), {cover}));
    // The compositing manager may not have drawn the window beneath yet when capture starts (its
    // first frames can be stale, for seconds on a loaded machine); once it has, the covering
    // window must never show.
    bool sawBeneath = false;
    for (int i = 0; i < 250 && !sawBeneath; ++i) {
        auto frame = h.run(frames.next());
        ASSERT_TRUE(frame);
        sawBeneath = frame->image == beneath;
    }
    EXPECT_TRUE(sawBeneath) << "the covering window stayed in the frames";
}

}  // namespace
}  // namespace velmora::screen::testing
