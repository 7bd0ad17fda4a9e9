// What screen translation sees, end to end: a window of English text on a private X server, partly
// covered by a window of Velmora's own with other text, is captured without the covering window and
// recognised through the helper.

#include "platform/uuid/uuid_text.hpp"
#include "test_support/main_thread.hpp"
#include "screen/capture/system_screen_capture_service.hpp"
#include "screen/capture/x_screen_capture_backend.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/support/private_x_server.hpp"
#include "screen/support/test_windows.hpp"
#include "screen/support/text_fixtures.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

using velmora::testing::PrivateXServer;
using velmora::testing::TestDisplay;
using velmora::testing::TextBlockSpec;

TEST(CaptureAndRecognition, TheTextBeneathAnExcludedWindowIsReadAndTheWindowsOwnTextNever)
{
    if (!PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    PrivateXServer server;
    TestDisplay display(server.displayName());
    // The page's pixels are kept whole, as under a compositing manager.
    display.redirectAutomatically();
    const std::vector<std::string> known = {"The morning train carries seven travellers home.",
                                            "Our new garden carries bright yellow flowers.",
                                            "A quiet library carries old stories again."};
    const auto page = velmora::testing::renderText(640, 140, {TextBlockSpec{known, 20, 20, 16, 1.6}});
    display.createWindow(100, 80, page.image);
    const auto overlay = velmora::testing::renderText(
        300, 60, {TextBlockSpec{{"Purple elephants dance"}, 10, 15, 18, 1.5}}, {255, 255, 255}, {40, 40, 40});
    const auto overlayWindow = display.createWindow(200, 100, overlay.image);

    runtime::TestMainThread main;
    XScreenCaptureBackend::Options options;
    options.displayName = server.displayName();
    auto clock = std::make_shared<runtime::SystemClock>();
    auto capture =
        SystemScreenCaptureService::make(main.executor(), clock, std::make_shared<XScreenCaptureBackend>(options));
    auto frames = main.run(capture->start({display.firstOutput(), {100, 80, 640, 140}, 1}, {overlayWindow}));
    const auto frame = main.run(frames.next());
    main.run(capture->stop());
    ASSERT_TRUE(frame && frame->image);

    HelperTextRecognitionEngine engine(main.executor(), clock, 20.0);
    auto gate = providers::ScreenRunAdmissionGate::make(platform::randomUuid());
    const auto lines = main.run(engine.recognize(*frame->image, {platform::text::LocaleLanguage("en")},
                                                 gate->makeLease([] { return true; }), 1.0));
    for (std::size_t i = 0; i < known.size(); ++i) {
        const auto found =
            std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.text == known[i]; });
        ASSERT_NE(found, lines.end()) << "not read: " << known[i];
        EXPECT_NEAR(found->boundingBox.x, page.lines[i].x, 3) << known[i];
        EXPECT_NEAR(found->boundingBox.y, page.lines[i].y, 3) << known[i];
        EXPECT_NEAR(found->boundingBox.width, page.lines[i].width, 6) << known[i];
    }
    for (const auto& line : lines) {
        for (const char* word : {"Purple", "elephants", "dance"})
            EXPECT_EQ(line.text.find(word), std::string::npos) << line.text;
    }
}

}  // namespace
}  // namespace velmora::screen
