#include "screen/presentation/overlay_presentation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velmora::screen {
namespace {

Color grey(double level) { return Color::rgb(level, level, level, 1); }
const Color black = Color::rgb(0, 0, 0, 1);
const Color white = Color::rgb(1, 1, 1, 1);

TEST(OverlayColours, TextKeepsItsColourOnlyWhenItContrastsEnough)
{
    struct Case {
        const char* name;
        Color background, text, expected;
    } const cases[] = {
        {"white on white becomes black", white, white, black},
        {"grey 0.3 on black (about 2.46) becomes white", black, grey(0.3), white},
        {"grey 0.47 on white (about 4.42) becomes black", white, grey(0.47), black},
        {"grey 0.46 on white (about 4.59) stays", white, grey(0.46), grey(0.46)},
        {"a failing text on grey 0.5 becomes black", grey(0.5), grey(0.55), black},
        {"a generic grey counts as its level", Color::gray(1, 1), Color::gray(0.95, 1), black},
        {"red on white (about 4.0) becomes black", white, Color::rgb(1, 0, 0, 1), black},
    };
    for (const auto& c : cases) {
        const auto colours = legibleColors(c.background, c.text);
        EXPECT_EQ(opaqueColor(colours.foreground), opaqueColor(c.expected)) << c.name;
        EXPECT_EQ(colours.backplateOpacity, 1.0) << c.name;
    }
}

TEST(OverlayColours, TranslucentColoursAreDrawnOpaque)
{
    const auto colours = legibleColors(Color::rgb(0.2, 0.4, 0.6, 0.4), Color::rgb(1, 1, 0.9, 0.4));
    EXPECT_EQ(colours.background, Color::rgb(0.2, 0.4, 0.6, 1));
    EXPECT_EQ(colours.foreground, Color::rgb(1, 1, 0.9, 1));
    EXPECT_EQ(opaqueColor(Color::gray(0.25, 0.1)), Color::rgb(0.25, 0.25, 0.25, 1));
}

TEST(OverlayColours, LuminanceAndContrastFollowTheStandardFormula)
{
    EXPECT_DOUBLE_EQ(relativeLuminance(white), 1.0);
    EXPECT_DOUBLE_EQ(relativeLuminance(black), 0.0);
    // Components outside 0...1 are clamped.
    EXPECT_DOUBLE_EQ(relativeLuminance(Color::rgb(2, -1, 1.5, 1)), 0.2126 + 0.0722);
    EXPECT_NEAR(contrastRatio(white, black), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(black, grey(0.3)), 2.46, 0.01);
    EXPECT_NEAR(contrastRatio(white, grey(0.47)), 4.42, 0.01);
    // Grey 0.5 is nearer to black in luminance, but contrasts more with it.
    EXPECT_EQ(contrastingColor(grey(0.5)), Color::gray(0, 1));
    EXPECT_EQ(contrastingColor(grey(0.4)), Color::gray(1, 1));
}

TEST(OverlayBadgeText, EachActivityHasItsTextAndIcon)
{
    using A = ScreenTranslationActivity;
    struct Case {
        A activity;
        std::optional<OverlayBadge> expected;
    } const cases[] = {
        {A::presenting(5, 3), OverlayBadge{"3 段未能翻譯", "exclamationmark.triangle"}},
        {A::presenting(5, 0), std::nullopt},
        {A::presenting(0, -1), std::nullopt},
        {A::translating(3, 10), OverlayBadge{"翻譯中 3/10", std::nullopt}},
        {A::processing(), OverlayBadge{"辨識中", std::nullopt}},
        {A::noTextDetected(), OverlayBadge{"未偵測到文字", "text.viewfinder"}},
        {A::recognitionFailed(), OverlayBadge{"無法辨識畫面文字", "exclamationmark.triangle"}},
        {A::regionTooDense(), OverlayBadge{"範圍過大，請縮小選取框", "arrow.down.right.and.arrow.up.left"}},
        {A::awaitingStability(), OverlayBadge{"等待畫面變化以確認", "hourglass"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlayBadge(c.activity), c.expected) << describe(c.activity);
}

TranslationOverlay block(std::string text, Rect frame)
{
    TranslationOverlay overlay;
    overlay.blockIdentity.contentKey.normalizedText = text;
    overlay.translatedText = std::move(text);
    overlay.frame = frame;
    return overlay;
}

TEST(OverlayRootLayout, BlocksInOrderThenTheBadgeAndNothingWhileHidden)
{
    ScreenOverlayRoot root;
    root.overlays = {block("uno", {10, 20, 100, 30}), block("dos", {50, 25, -40, 30})};
    root.activity = ScreenTranslationActivity::translating(1, 2);
    const auto layout = overlayLayout(root);
    ASSERT_EQ(layout.blocks.size(), 2u);
    EXPECT_EQ(layout.blocks[0], (OverlayBlockPlacement{0, {10, 20, 100, 30}}));
    // A frame given with a negative width is placed as the rectangle it covers.
    EXPECT_EQ(layout.blocks[1].frame.x, 10);
    EXPECT_EQ(layout.blocks[1].frame.width, 40);
    ASSERT_TRUE(layout.badge);
    EXPECT_EQ(layout.badge->text, "翻譯中 1/2");

    // No blocks: the badge alone.
    root.overlays.clear();
    EXPECT_TRUE(overlayLayout(root).blocks.empty());
    EXPECT_TRUE(overlayLayout(root).badge);

    // Looking at the source text hides everything, the badge too, whatever the activity.
    root.overlays = {block("uno", {10, 20, 100, 30})};
    root.isTemporarilyHidden = true;
    for (const auto activity :
         {ScreenTranslationActivity::recognitionFailed(), ScreenTranslationActivity::processing()}) {
        root.activity = activity;
        EXPECT_EQ(overlayLayout(root), OverlayLayout{});
    }
}

TEST(OverlayRootLayout, TheBadgeSitsSixPointsFromTheBottomRightCorner)
{
    const Rect frame = badgeFrame({400, 300}, {80, 12});
    EXPECT_EQ(frame, (Rect{400 - 6 - 94, 300 - 6 - 18, 94, 18}));
}

// A text measured as if every character were `size` × 0.6 wide and lines `size` × 1.2 high.
struct CountingMeasure {
    int calls = 0;
    double operator()(std::string_view text, double size, double width)
    {
        ++calls;
        const double perLine = std::max(1.0, std::floor(width / (size * 0.6)));
        const double lines = std::ceil(double(text.size()) / perLine);
        return lines * size * 1.2;
    }
};

TEST(OverlayTextFitting, SizesBetweenHalfAPointAndThePreferredOne)
{
    CountingMeasure measure;
    const auto fit = [&](std::string_view text, double preferred, double w, double h) {
        return fittedFontSize(text, preferred, w, h, std::ref(measure));
    };
    // Nothing to fit: the preferred size, without measuring.
    EXPECT_EQ(fit("", 14, 100, 20), 14);
    EXPECT_EQ(fit("Hola", 14, 0, 20), 14);
    EXPECT_EQ(fit("Hola", 14, 100, -1), 14);
    EXPECT_EQ(measure.calls, 0);

    // Fits as large as it can: "Hola" on one line at just under 14 points needs 16.8 → 17 points.
    const double roomy = fit("Hola", 14, 100, 20);
    EXPECT_EQ(measure.calls, 14);
    EXPECT_GT(roomy, 13.99);
    EXPECT_LT(roomy, 14);
    // One line of 10 points high: the largest size whose height rounds up to 10 at most.
    const double tight = fit("Hola", 14, 100, 10);
    EXPECT_LE(std::ceil(measure("Hola", tight, 100)), 10);
    EXPECT_GT(std::ceil(measure("Hola", tight + 0.01, 100)), 10);

    // Fits at no size: 0.5.
    EXPECT_EQ(fit(std::string(400, 'x'), 14, 10, 1), 0.5);

    // The preferred size never goes below 0.5.
    EXPECT_EQ(preferredFontSize(0), 0.5);
    EXPECT_EQ(preferredFontSize(-3), 0.5);
    EXPECT_EQ(preferredFontSize(0.5), 0.5);
    EXPECT_EQ(preferredFontSize(12), 12);
    EXPECT_EQ(preferredFontSize(std::nan("")), 0.5);
}

TEST(OverlayTextFitting, TheBoxIsOnePointInAndNeverNegative)
{
    EXPECT_EQ(overlayTextBox({5, 5, 100, 30}), (Size{98, 28}));
    EXPECT_EQ(overlayTextBox({5, 5, 2, 1.5}), (Size{0, 0}));
    EXPECT_EQ(overlayTextBox({5, 5, -40, 30}), (Size{38, 28}));
}

TEST(OverlayTextFitting, TheCacheMeasuresARepeatedBlockOnce)
{
    CountingMeasure measure;
    FittedFontSizeCache cache(3);
    const double first = cache.fittedFontSize("Hola mundo", 14, 60, 30, std::ref(measure));
    const int calls = measure.calls;
    EXPECT_EQ(cache.fittedFontSize("Hola mundo", 14, 60, 30, std::ref(measure)), first);
    EXPECT_EQ(measure.calls, calls);
    // Another box, size or text is measured afresh.
    (void)cache.fittedFontSize("Hola mundo", 14, 61, 30, std::ref(measure));
    (void)cache.fittedFontSize("Hola mundo", 12, 60, 30, std::ref(measure));
    EXPECT_EQ(measure.calls, 3 * calls);
    // Past its capacity it starts over rather than growing.
    (void)cache.fittedFontSize("Adiós", 14, 60, 30, std::ref(measure));
    EXPECT_LE(cache.size(), 3u);
}

}  // namespace
}  // namespace velmora::screen
