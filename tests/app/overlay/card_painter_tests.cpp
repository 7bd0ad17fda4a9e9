// The card painter keeps images between paints (the card's background, lines and glyphs of large
// text): what it paints from them must be what it paints afresh, and what Qt itself would draw.

#include "app/overlay/caption_card.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::app {
namespace {

struct Frame {
    const char* name;
    double width, height, fontSize, ratio;
    CardSurface surface;
    std::string newest;  // the newest segment's translation
};

CardLayout cardLayoutFor(const Frame& frame)
{
    std::vector<core::CaptionSegment> segments(2);
    segments[0].sourceText = "Welcome to the park.";
    segments[0].translatedText = "歡迎來到公園，噴泉每天早上九點開放。";
    segments[1].sourceText = "The visitor centre lends maps.";
    segments[1].translatedText = frame.newest;
    state::overlay::CardInputs inputs;
    inputs.segments = segments;
    inputs.fontSize = frame.fontSize;
    inputs.lineLimit = state::overlay::translatedLineLimit(frame.height, frame.fontSize);
    return layoutCard(state::overlay::cardTexts(inputs), QSizeF(frame.width, frame.height));
}

QImage paintedBy(CardPainter& painter, const Frame& frame, const CardLayout& layout)
{
    QImage image((QSizeF(frame.width, frame.height) * frame.ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(frame.ratio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    painter.paint(p, layout, frame.surface, frame.ratio);
    return image;
}

// The largest difference of any channel, and how many pixels differ by more than `tolerance`.
std::pair<int, int> difference(const QImage& a, const QImage& b, int tolerance)
{
    int largest = 0, over = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* rowA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rowB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d =
                std::max({std::abs(qRed(rowA[x]) - qRed(rowB[x])), std::abs(qGreen(rowA[x]) - qGreen(rowB[x])),
                          std::abs(qBlue(rowA[x]) - qBlue(rowB[x])), std::abs(qAlpha(rowA[x]) - qAlpha(rowB[x]))});
            largest = std::max(largest, d);
            over += d > tolerance;
        }
    }
    return {largest, over};
}

class CardPainterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::getenv("QT_QPA_PLATFORM") == nullptr)
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "card_painter_tests";
        static char* argv[] = {name, nullptr};
        // Kept to the end of the process: Qt's fonts must not outlive it at exit.
        if (!QGuiApplication::instance())
            new QGuiApplication(argc, argv);
    }
};

TEST_F(CardPainterTest, PaintsFromItsImagesWhatItPaintsAfresh)
{
    const std::string newest = "北門旁的遊客中心免費出借地圖、雨傘與輪椅。";
    // One painter through a run of updates, each checked against a painter without images.
    const Frame frames[] = {
        {"large glyphs at ratio 2", 960, 400, 44, 2, CardSurface::translucent, newest},
        {"the same again", 960, 400, 44, 2, CardSurface::translucent, newest},
        {"the last line changed", 960, 400, 44, 2, CardSurface::translucent, newest + "謝謝"},
        {"a line more (a taller card)", 960, 400, 44, 2, CardSurface::translucent, newest + newest},
        {"a narrower panel", 700, 400, 44, 2, CardSurface::translucent, newest},
        {"shaped surface", 700, 400, 44, 2, CardSurface::shaped, newest},
        {"ratio 1", 960, 150, 28, 1, CardSurface::translucent, newest},
        {"ratio 1.5, large glyphs", 960, 400, 44, 1.5, CardSurface::translucent, newest},
        {"ratio 2 again", 960, 400, 44, 2, CardSurface::translucent, newest},
    };
    CardPainter kept;
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.name);
        const auto layout = cardLayoutFor(frame);
        ASSERT_FALSE(layout.texts.empty());
        CardPainter fresh;
        const QImage expected = paintedBy(fresh, frame, layout);
        const QImage actual = paintedBy(kept, frame, layout);
        EXPECT_EQ(difference(expected, actual, 0), std::make_pair(0, 0));
    }
}

TEST_F(CardPainterTest, LargeGlyphsLookAsQtDrawsThem)
{
    // 44 at ratio 2: glyphs of 88 device pixels, which Qt fills as outlines and the painter draws
    // from images. Against the card drawn without texts and Qt's own text drawing on it.
    const Frame frame{"large", 960, 400, 44, 2, CardSurface::translucent, "北門旁的遊客中心免費出借地圖、雨傘與輪椅。"};
    const auto layout = cardLayoutFor(frame);
    CardPainter painter;
    const QImage actual = paintedBy(painter, frame, layout);

    CardLayout bare = layout;
    bare.texts.clear();
    CardPainter backgroundOnly;
    QImage expected = paintedBy(backgroundOnly, frame, bare);
    {
        QPainter p(&expected);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        for (const auto& text : layout.texts) {
            p.setFont(text.font);
            const QFontMetricsF metrics(text.font);
            for (int n = 0; n < text.lines.size(); ++n) {
                const double x = text.rect.left() + (text.rect.width() - metrics.horizontalAdvance(text.lines[n])) / 2;
                const double baseline = text.rect.top() + n * text.lineHeight + text.ascent;
                p.setPen(QColor(0, 0, 0, 204));
                p.drawText(QPointF(x, baseline + 1), text.lines[n]);
                p.setPen(text.colour);
                p.drawText(QPointF(x, baseline), text.lines[n]);
            }
        }
    }
    // Glyphs are placed to a quarter of a device pixel: edges may differ a little, nowhere much.
    const auto [largest, over] = difference(expected, actual, 32);
    EXPECT_LE(largest, 96);
    EXPECT_LT(over, expected.width() * expected.height() / 500) << "pixels off by more than 32";
    // And there is text: the card without it differs everywhere a glyph is.
    CardPainter plain;
    EXPECT_GT(difference(paintedBy(plain, frame, bare), actual, 32).second, 10000);
}

}  // namespace
}  // namespace velmora::app
