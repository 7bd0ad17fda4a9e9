// Screen translation end to end on a private X server: a window of English text is captured, read
// through the recognition helper, grouped and translated to Spanish by Apertium, and the overlays
// reach the main thread at the blocks' frames. An excluded window over the region is never read,
// and frames that do not change start no recognition.

#include "engines/apple/translation/apple_translation_engine.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "test_support/main_thread.hpp"
#include "screen/capture/system_screen_capture_service.hpp"
#include "screen/capture/x_screen_capture_backend.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/pipeline/screen_translation_pipeline.hpp"
#include "screen/support/private_x_server.hpp"
#include "screen/support/test_windows.hpp"
#include "screen/support/text_fixtures.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace velmora::screen {
namespace {

using velmora::testing::PrivateXServer;
using velmora::testing::TestDisplay;
using velmora::testing::TextBlockSpec;

// Counts the helper runs and keeps the lines they read.
class CountingRecognizer final : public TextRecognizing {
public:
    explicit CountingRecognizer(std::shared_ptr<TextRecognizing> inner) : inner_(std::move(inner)) { }

    runtime::Awaitable<std::vector<RecognizedLine>>
    recognize(platform::image::Image image, std::vector<platform::text::LocaleLanguage> languages,
              std::shared_ptr<providers::DataPlaneSubmissionLease> lease, double pixelScale) override
    {
        ++calls;
        auto recognizing = inner_->recognize(std::move(image), std::move(languages), std::move(lease), pixelScale);
        auto lines = co_await std::move(recognizing);
        std::lock_guard lock(mutex);
        read.insert(read.end(), lines.begin(), lines.end());
        co_return lines;
    }
    double deadlineSeconds() const override { return inner_->deadlineSeconds(); }
    void beginRun(std::shared_ptr<providers::DataPlaneSubmissionLease> runLease,
                  std::vector<platform::text::LocaleLanguage> languages) override
    {
        inner_->beginRun(std::move(runLease), std::move(languages));
    }

    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<RecognizedLine> read;

private:
    std::shared_ptr<TextRecognizing> inner_;
};

TEST(ScreenTranslationEndToEnd, AWindowOfEnglishTextIsDrawnOverInSpanish)
{
    if (!PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    PrivateXServer server;
    TestDisplay display(server.displayName());
    display.redirectAutomatically();
    const auto page = velmora::testing::renderText(
        640, 160,
        {TextBlockSpec{{"The morning train carries seven passengers home."}, 20, 20, 18, 1.6},
         TextBlockSpec{{"The old library opens early today."}, 20, 100, 18, 1.6}});
    const auto pageWindow = display.createWindow(100, 80, page.image);
    // Velmora's own window over the region: left out of the capture, so never read.
    const auto cover = velmora::testing::renderText(
        260, 40, {TextBlockSpec{{"Purple elephants dance"}, 10, 10, 16, 1.5}}, {255, 255, 255}, {40, 40, 40});
    const auto coverWindow = display.createWindow(420, 190, cover.image);
    display.sync();

    runtime::TestMainThread main;
    runtime::WorkerPool pool(3);
    XScreenCaptureBackend::Options options;
    options.displayName = server.displayName();
    auto bootClock = std::make_shared<runtime::SystemClock>();
    auto capture =
        SystemScreenCaptureService::make(pool.executor(), bootClock, std::make_shared<XScreenCaptureBackend>(options));
    auto recognizer =
        std::make_shared<CountingRecognizer>(std::make_shared<HelperTextRecognitionEngine>(pool.executor(), bootClock));
    auto engine = std::make_shared<engines::apple::AppleTranslationEngine>(
        pool.executor(), platform::text::LocaleLanguage("en"), platform::text::LocaleLanguage("es"));
    std::mutex mutex;
    std::vector<ScreenOverlayUpdate> updates;
    ScreenTranslationPipeline::Dependencies d;
    d.executor = pool.executor();
    d.mainExecutor = main.executor();
    d.capture = capture;
    d.recognizer = recognizer;
    d.translationEngine = engine;
    d.project = [&](const ScreenOverlayUpdate& update) {
        std::lock_guard lock(mutex);
        updates.push_back(update);
        return true;
    };
    auto pipeline = ScreenTranslationPipeline::make(std::move(d));

    const ScreenTranslationSession session{
        platform::randomUuid(), 1, {{"en"}, {"es"}}, {"apple.translation-session"}, platform::randomUuid(), false};
    const ScreenRegion region{display.firstOutput(), {100, 80, 640, 160}, 1};
    const auto runID = platform::randomUuid();
    main.run(pipeline->start(session, region, {coverWindow}, 1.0, {}, runID));

    const auto findTranslation = [&](const char* expected) -> std::optional<ScreenOverlayUpdate> {
        std::lock_guard lock(mutex);
        for (const auto& update : updates) {
            for (const auto& overlay : update.overlays) {
                if (overlay.translatedText.find(expected) != std::string::npos)
                    return update;
            }
        }
        return std::nullopt;
    };
    // A round that ends in a time-out on a busy machine is tried again on a fresh read: the next
    // attempt waits for a round after the failed one, whose outcome is still the last one meanwhile.
    std::int64_t failedRound = -1;
    const auto awaitRendered = [&](const char* expected) -> std::optional<ScreenOverlayUpdate> {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const bool ended = main.runUntil(
                [&] {
                    if (findTranslation(expected))
                        return true;
                    const auto state = main.run(pipeline->state());
                    if (state.completedRounds == failedRound || !state.lastOutcome ||
                        state.lastOutcome->kind() != ScreenRoundOutcome::Kind::recognitionFailed)
                        return false;
                    failedRound = state.completedRounds;
                    return true;
                },
                std::chrono::seconds(60));
            if (!ended)
                return std::nullopt;
            if (auto found = findTranslation(expected))
                return found;
            main.run(pipeline->invalidateContent(session));
        }
        return std::nullopt;
    };

    const auto first = awaitRendered("tren");
    ASSERT_TRUE(first) << "no overlay translated the train sentence";
    ASSERT_EQ(first->overlays.size(), 2u);
    EXPECT_EQ(first->activity, ScreenTranslationActivity::presenting(2, 0));
    const auto& train = first->overlays[0];
    EXPECT_NEAR(train.frame.x, page.lines[0].x, 4);
    EXPECT_NEAR(train.frame.y, page.lines[0].y, 4);
    EXPECT_EQ(train.blockIdentity.contentKey.normalizedText, "The morning train carries seven passengers home.");
    EXPECT_NE(first->overlays[1].translatedText.find("biblioteca"), std::string::npos)
        << first->overlays[1].translatedText;
    EXPECT_NEAR(first->overlays[1].frame.y, page.lines[1].y, 4);

    // Frames keep coming while nothing changes: no further helper run.
    const int calls = recognizer->calls;
    for (int frames = 0; frames < 3; ++frames) {
        const auto seen = main.run(pipeline->state()).lastFrameAt;
        ASSERT_TRUE(
            main.runUntil([&] { return main.run(pipeline->state()).lastFrameAt != seen; }, std::chrono::seconds(20)));
    }
    EXPECT_EQ(recognizer->calls, calls);

    // New content in the window: a new round with its own translation.
    const auto next =
        velmora::testing::renderText(640, 160, {TextBlockSpec{{"A small dog waits by the door."}, 20, 20, 18, 1.6}});
    display.paint(pageWindow, next.image);
    display.sync();
    const auto second = awaitRendered("perro");
    ASSERT_TRUE(second) << "no overlay translated the new sentence";
    EXPECT_GT(recognizer->calls, calls);

    {
        std::lock_guard lock(recognizer->mutex);
        for (const auto& line : recognizer->read) {
            for (const char* word : {"Purple", "elephants", "dance"})
                EXPECT_EQ(line.text.find(word), std::string::npos) << line.text;
        }
    }
    main.run(pipeline->stop({.resetSession = true, .bumpGeneration = true}));
    main.run(pipeline->requestEngineRetirement());
}

}  // namespace
}  // namespace velmora::screen
