// Recognition through the real helper and Tesseract: English lines drawn in DejaVu Sans at screen
// sizes come back with their text and boxes.

#include "platform/image/png.hpp"
#include "platform/ocr/text_recognition_languages.hpp"
#include "platform/ocr/text_recognizer.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "test_support/main_thread.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/support/text_fixtures.hpp"
#include "screen/text/recognized_text.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace velmora::screen {
namespace {

using velmora::testing::FixtureLine;
using velmora::testing::TextBlockSpec;

double overlapRatio(const Rect& a, const FixtureLine& b)
{
    const double left = std::max(a.minX(), double(b.x));
    const double right = std::min(a.maxX(), double(b.x + b.width));
    const double top = std::max(a.minY(), double(b.y));
    const double bottom = std::min(a.maxY(), double(b.y + b.height));
    if (right <= left || bottom <= top)
        return 0;
    const double shared = (right - left) * (bottom - top);
    return shared / (a.width * a.height + double(b.width) * b.height - shared);
}

class RecognitionTest : public ::testing::Test {
protected:
    std::vector<RecognizedLine> recognize(const platform::image::Image& image, double pixelScale = 1.0,
                                          const char* language = "en")
    {
        HelperTextRecognitionEngine engine(main.executor(), std::make_shared<runtime::SystemClock>(), 20.0);
        auto lease = gate->makeLease([] { return true; });
        return main.run(engine.recognize(image, {platform::text::LocaleLanguage(language)}, lease, pixelScale));
    }

    // Every fixture line is recognised word for word, with a box over its ink.
    void expectLines(const std::vector<RecognizedLine>& recognized, const std::vector<FixtureLine>& expected,
                     double pixelScale)
    {
        for (const auto& line : expected) {
            const auto found = std::find_if(recognized.begin(), recognized.end(), [&](const RecognizedLine& candidate) {
                return ContentKey::normalize(candidate.text) == line.text;
            });
            ASSERT_NE(found, recognized.end()) << "not recognised: " << line.text;
            const Rect inPixels{found->boundingBox.x * pixelScale, found->boundingBox.y * pixelScale,
                                found->boundingBox.width * pixelScale, found->boundingBox.height * pixelScale};
            EXPECT_GT(overlapRatio(inPixels, line), 0.6) << line.text;
            EXPECT_GT(found->confidence, 0.5f) << line.text;
        }
    }

    runtime::TestMainThread main;
    std::shared_ptr<providers::ScreenRunAdmissionGate> gate =
        providers::ScreenRunAdmissionGate::make(platform::randomUuid());
};

TEST_F(RecognitionTest, EnglishLinesAt16And13PixelsComeBackWithTheirBoxes)
{
    const auto fixture =
        velmora::testing::renderText(900, 260,
                                     {TextBlockSpec{velmora::testing::sampleSentences(4, 0), 20, 16, 16, 1.5},
                                      TextBlockSpec{velmora::testing::sampleSentences(4, 9), 20, 140, 13, 1.6}});
    expectLines(recognize(fixture.image), fixture.lines, 1.0);
}

// Below 12 pixels Tesseract reads screen text only at twice its size: what the helper's upscaling
// of small text is for.
TEST_F(RecognitionTest, SmallScreenTextDownTo10PixelsIsRead)
{
    const auto fixture =
        velmora::testing::renderText(700, 150,
                                     {TextBlockSpec{velmora::testing::sampleSentences(3, 5), 10, 10, 10, 1.5},
                                      TextBlockSpec{velmora::testing::sampleSentences(3, 40), 10, 80, 11, 1.5}});
    expectLines(recognize(fixture.image), fixture.lines, 1.0);
}

// Each size alone decides the scale of its image: 9 px text is read at twice its size, 12 px text
// at its own (the smallest size read at 1×).
TEST_F(RecognitionTest, PagesOf9And12PixelTextAreRead)
{
    for (const int pixelSize : {9, 12}) {
        SCOPED_TRACE(pixelSize);
        const auto fixture = velmora::testing::renderText(
            700, 150, {TextBlockSpec{velmora::testing::sampleSentences(4, 3 * pixelSize), 10, 10, pixelSize, 1.5}});
        expectLines(recognize(fixture.image), fixture.lines, 1.0);
    }
}

TEST_F(RecognitionTest, BoxesAreInPointsOfAFrameWithAPixelScale)
{
    const auto fixture = velmora::testing::renderText(
        700, 120, {TextBlockSpec{velmora::testing::sampleSentences(2, 30), 24, 20, 26, 1.5}});
    expectLines(recognize(fixture.image, 2.0), fixture.lines, 2.0);
}

TEST_F(RecognitionTest, AnEmptyScreenHasNoLines)
{
    const auto fixture = velmora::testing::renderText(400, 200, {});
    EXPECT_TRUE(recognize(fixture.image).empty());
}

// Traditional Chinese brings English along: two models, where English alone has one.
TEST_F(RecognitionTest, EnglishLinesAreReadUnderTraditionalChineseToo)
{
    const auto installed = platform::ocr::TextRecognitionLanguages().installedCodes();
    if (std::find(installed.begin(), installed.end(), "chi_tra") == installed.end())
        VELMORA_REQUIRE_SERVICE("no Traditional Chinese model installed");
    const auto fixture = velmora::testing::renderText(
        700, 120, {TextBlockSpec{velmora::testing::sampleSentences(3, 12), 20, 16, 16, 1.5}});
    expectLines(recognize(fixture.image, 1.0, "zh-TW"), fixture.lines, 1.0);
}

// During a run every round but the first is handed a helper started ahead, its engine loaded
// before the frame came: it reads exactly what a helper started for the round reads.
TEST_F(RecognitionTest, HelpersStartedAheadReadTheSameLines)
{
    const auto fixture =
        velmora::testing::renderText(900, 260,
                                     {TextBlockSpec{velmora::testing::sampleSentences(4, 0), 20, 16, 16, 1.5},
                                      TextBlockSpec{velmora::testing::sampleSentences(4, 9), 20, 140, 13, 1.6}});
    HelperTextRecognitionEngine engine(main.executor(), std::make_shared<runtime::SystemClock>(), 20.0);
    engine.beginRun(gate->makeLease([] { return true; }), {platform::text::LocaleLanguage("en")});
    for (int round = 0; round < 2; ++round) {
        auto lease = gate->makeLease([] { return true; });
        expectLines(main.run(engine.recognize(fixture.image, {platform::text::LocaleLanguage("en")}, lease, 1.0)),
                    fixture.lines, 1.0);
    }
}

std::size_t threadsOfThisProcess()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Tesseract's OpenMP threads spin while they wait, which on a busy machine stretches a recognition
// from a fraction of a second to minutes: every parallel region runs on the calling thread, and a
// recognition leaves no thread behind.
TEST(TextRecognizer, RecognitionLeavesNoThreadBehind)
{
    if (std::getenv("OMP_THREAD_LIMIT") != nullptr)
        GTEST_SKIP() << "OMP_THREAD_LIMIT already limits OpenMP";
    const auto fixture =
        velmora::testing::renderText(900, 200,
                                     {TextBlockSpec{velmora::testing::sampleSentences(3, 2), 20, 16, 16, 1.5},
                                      TextBlockSpec{velmora::testing::sampleSentences(3, 7), 20, 110, 16, 1.5}});
    const auto png = platform::image::encodePNG(fixture.image);
    platform::ocr::RecognitionOptions options;
    options.dataDirectory = platform::ocr::TextRecognitionLanguages().dataDirectory();
    const auto before = threadsOfThisProcess();
    const auto lines = platform::ocr::recognizeText(png, {"eng"}, options);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->size(), fixture.lines.size());
    EXPECT_EQ(threadsOfThisProcess(), before);
}

}  // namespace
}  // namespace velmora::screen
