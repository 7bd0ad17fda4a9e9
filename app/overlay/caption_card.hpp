// The subtitle card drawn with Qt: its texts measured, wrapped, cut to the lines they are allotted
// and placed at the bottom of the panel; then painted.
#pragma once

#include "state/presentation/overlay/card_content.hpp"

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QRawFont>
#include <QRectF>
#include <QSizeF>
#include <QStringList>

#include <cstdint>
#include <vector>

class QPainter;

namespace velmora::app {

// How the panel reaches the screen: translucent over a compositor, shaped to the card without one
// (alpha cannot blend, so the card is drawn opaque), or the user's opaque fallback (all black).
enum class CardSurface { translucent, shaped, opaque };

struct LaidOutCardText {
    state::overlay::CardText text;
    QFont font;
    QColor colour;
    // The lines drawn; the last ends in "…" when the text was cut.
    QStringList lines;
    double lineHeight = 0;
    double ascent = 0;
    QRectF rect;  // in panel coordinates
};

struct CardLayout {
    QRectF card;  // in panel coordinates
    std::vector<LaidOutCardText> texts;
};

// The card's font for a text: Noto Sans CJK TC first, `size` in logical pixels.
QFont cardFont(const state::overlay::CardText& text);

// Lays the card out in a panel of `panel` logical pixels.
CardLayout layoutCard(const std::vector<state::overlay::CardText>& texts, QSizeF panel);

// Paints card layouts. A caption update changes a few lines of an otherwise unchanged card, so the
// painter keeps what repeats: the card's background (shadow and rounded rectangle) for its size, and
// the images of large glyphs, which Qt would otherwise fill as outlines on every paint.
class CardPainter {
public:
    void paint(QPainter& painter, const CardLayout& layout, CardSurface surface, double devicePixelRatio);

    // What painting a card at `card` may touch: the card and its shadow.
    static QRectF paintedArea(const QRectF& card);

    // Bytes of glyph images kept between paints at most (the glyphs of the last paint stay).
    static constexpr std::size_t glyphBudget = 12u << 20;
    std::size_t glyphBytes() const { return glyphBytes_; }

private:
    struct BackgroundKey {
        QRectF card;  // in the image's logical pixels
        QSize size;
        CardSurface surface = CardSurface::translucent;
        double ratio = 0;
        friend bool operator==(const BackgroundKey&, const BackgroundKey&) = default;
    };
    struct ShapedLine {
        QString key;  // font key and text
        double advance = 0;
        QList<QGlyphRun> runs;  // baseline at y = 0
        double pixelSize = 0;  // of the largest font among the runs
    };
    struct GlyphKey {
        QRawFont font;
        std::uint32_t glyph = 0;
        QRgb colour = 0;
        double ratio = 0;
        // The glyph's origin past a whole device pixel, in quarters.
        int quarterX = 0, quarterY = 0;
        friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
        friend size_t qHash(const GlyphKey& key, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, key.font, key.glyph, key.colour, key.ratio, key.quarterX, key.quarterY);
        }
    };
    struct LineKey {
        QString line;  // ShapedLine::key
        QRgb colour = 0;
        double ratio = 0;
        QPointF fraction;  // of the origin past a whole device pixel
        friend bool operator==(const LineKey&, const LineKey&) = default;
        friend size_t qHash(const LineKey& key, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, key.line, key.colour, key.ratio, key.fraction.x(), key.fraction.y());
        }
    };
    struct LineImage {
        QImage image;
        QPoint offset;  // of the image from the line's origin, in device pixels
    };
    struct GlyphImage {
        QImage image;  // device pixels; null for a glyph without ink
        QPoint offset;  // of the image's top left from the glyph's origin, in device pixels
        std::uint64_t lastPaint = 0;
    };

    void paintBackground(QPainter& painter, const QRectF& card, CardSurface surface, double ratio);
    void drawBackground(QPainter& painter, const QRectF& card, CardSurface surface, double ratio);
    const ShapedLine& shaped(const QString& line, const QFont& font);
    // A line of glyphs larger than Qt keeps images of, with its shadow.
    void drawLargeLine(QPainter& painter, const ShapedLine& line, QPointF origin, const QColor& colour, double ratio);
    const GlyphImage& glyph(const GlyphKey& key);

    // The card's soft shadow, blurred once per device pixel ratio.
    QPixmap shadow_;
    double shadowRatio_ = 0;

    QImage background_;
    BackgroundKey backgroundKey_;

    // Lines shaped for this paint and the last one, by font key and text.
    QHash<QString, ShapedLine> shapes_, lastShapes_;
    // Large lines drawn in this paint and the last one.
    QHash<LineKey, LineImage> lines_, lastLines_;
    QHash<GlyphKey, GlyphImage> glyphs_;
    std::size_t glyphBytes_ = 0;
    std::uint64_t paints_ = 0;
};

}  // namespace velmora::app
