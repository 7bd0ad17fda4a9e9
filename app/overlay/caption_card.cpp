#include "app/overlay/caption_card.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRawFont>
#include <qdrawutil.h>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace velmora::app {

namespace overlay = state::overlay;

namespace {

constexpr QChar ellipsis(0x2026);
constexpr double shadowRadius = 6;
constexpr double shadowOffset = 2;
constexpr double shadowOpacity = 0.25;
constexpr double largestQtCachedGlyph = 64;
constexpr int glyphSteps = 4;  // positions a glyph image is made for, per device pixel

struct WrappedText {
    QString text;
    std::vector<std::pair<int, int>> lines;  // start, length
};

WrappedText wrapText(const QString& text, const QFont& font, double width)
{
    WrappedText wrapped{text, {}};
    QTextLayout layout(text, font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        wrapped.lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return wrapped;
}

// The rest of a cut text on one line, ending in "…" whatever its length.
QString elidedLine(const QString& rest, const QFontMetricsF& metrics, double width)
{
    QString line = rest.trimmed();
    while (!line.isEmpty() && metrics.horizontalAdvance(line + ellipsis) > width)
        line.chop(1);
    return line + ellipsis;
}

// A separable box blur of an alpha channel, run three times (close to a Gaussian).
void blurAlpha(QImage& image, int radius)
{
    if (radius < 1)
        return;
    const int width = image.width(), height = image.height();
    std::vector<int> alpha(static_cast<std::size_t>(width) * height), scratch(alpha.size());
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x)
            alpha[static_cast<std::size_t>(y) * width + x] = qAlpha(row[x]);
    }
    const int span = 2 * radius + 1;
    const auto pass = [&](std::vector<int>& from, std::vector<int>& to, bool horizontal) {
        const int lines = horizontal ? height : width, length = horizontal ? width : height;
        for (int l = 0; l < lines; ++l) {
            const auto at = [&](int i) -> int& {
                const int clamped = std::clamp(i, 0, length - 1);
                return from[horizontal ? static_cast<std::size_t>(l) * width + clamped
                                       : static_cast<std::size_t>(clamped) * width + l];
            };
            int sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += i < 0 || i >= length ? 0 : at(i);
            for (int i = 0; i < length; ++i) {
                to[horizontal ? static_cast<std::size_t>(l) * width + i : static_cast<std::size_t>(i) * width + l] =
                    sum / span;
                const int leaving = i - radius, entering = i + radius + 1;
                sum += (entering < length ? at(entering) : 0) - (leaving >= 0 ? at(leaving) : 0);
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(alpha, scratch, true);
        pass(scratch, alpha, false);
    }
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = qRgba(0, 0, 0, alpha[static_cast<std::size_t>(y) * width + x]);
    }
}

QColor colourOf(const overlay::CardColour& colour)
{
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue), static_cast<float>(colour.alpha));
}

}  // namespace

QFont cardFont(const overlay::CardText& text)
{
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans CJK TC"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    // Sizes are logical pixels; Qt's points assume 96 pixels to the inch.
    font.setPointSizeF(text.size * 72.0 / 96.0);
    switch (text.weight) {
    case overlay::CardTextWeight::regular: font.setWeight(QFont::Normal); break;
    case overlay::CardTextWeight::medium: font.setWeight(QFont::Medium); break;
    case overlay::CardTextWeight::semibold: font.setWeight(QFont::DemiBold); break;
    }
    font.setItalic(text.italic);
    return font;
}

CardLayout layoutCard(const std::vector<overlay::CardText>& texts, QSizeF panel)
{
    const double cardWidth = std::max(0.0, panel.width() - 2 * overlay::panelInset);
    const double contentWidth = std::max(1.0, cardWidth - 2 * overlay::cardHorizontalPadding);
    const double available = panel.height() - 2 * overlay::panelInset - 2 * overlay::cardVerticalPadding;

    std::vector<WrappedText> wrapped;
    std::vector<overlay::TextNeed> needs;
    std::vector<QFont> fonts;
    for (const auto& text : texts) {
        fonts.push_back(cardFont(text));
        const QFontMetricsF metrics(fonts.back());
        wrapped.push_back(wrapText(QString::fromStdString(text.text), fonts.back(), contentWidth));
        needs.push_back(
            {std::min(static_cast<int>(wrapped.back().lines.size()), text.maxLines), metrics.lineSpacing()});
    }
    const auto kept = overlay::allotLines(texts, needs, available);
    const double cardHeight = 2 * overlay::cardVerticalPadding + overlay::stackHeight(texts, needs, kept);

    CardLayout layout;
    layout.card = QRectF(overlay::panelInset, panel.height() - overlay::panelInset - cardHeight, cardWidth, cardHeight);
    double y = layout.card.top() + overlay::cardVerticalPadding;
    const overlay::CardText* above = nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (kept[i] <= 0)
            continue;
        if (above)
            y += overlay::spacingBetween(*above, texts[i]);
        above = &texts[i];
        LaidOutCardText out{texts[i], fonts[i], colourOf(texts[i].colour), {}, needs[i].lineHeight, 0, {}};
        const QFontMetricsF metrics(fonts[i]);
        out.ascent = metrics.ascent();
        const auto& lines = wrapped[i].lines;
        for (int n = 0; n < kept[i]; ++n) {
            const auto [start, length] = lines[static_cast<std::size_t>(n)];
            const bool cut = n + 1 == kept[i] && static_cast<std::size_t>(kept[i]) < lines.size();
            out.lines.push_back(cut ? elidedLine(wrapped[i].text.mid(start), metrics, contentWidth)
                                    : wrapped[i].text.mid(start, length).trimmed());
        }
        out.rect =
            QRectF(layout.card.left() + overlay::cardHorizontalPadding, y, contentWidth, kept[i] * needs[i].lineHeight);
        y += out.rect.height();
        layout.texts.push_back(std::move(out));
    }
    return layout;
}

void CardPainter::paint(QPainter& painter, const CardLayout& layout, CardSurface surface, double devicePixelRatio)
{
    ++paints_;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paintBackground(painter, layout.card, surface, devicePixelRatio);

    const QColor textShadow(0, 0, 0, 204);
    for (const auto& text : layout.texts) {
        painter.setFont(text.font);
        for (int n = 0; n < text.lines.size(); ++n) {
            const QString& line = text.lines[n];
            const ShapedLine& shape = shaped(line, text.font);
            const double x = text.rect.left() + (text.rect.width() - shape.advance) / 2;
            const double baseline = text.rect.top() + n * text.lineHeight + text.ascent;
            // Qt's raster engine keeps images of glyphs up to 64 device pixels; larger ones it fills
            // as outlines at every draw, tens of milliseconds for a few lines of CJK text.
            if (shape.pixelSize * devicePixelRatio > largestQtCachedGlyph) {
                drawLargeLine(painter, shape, QPointF(x, baseline), text.colour, devicePixelRatio);
                continue;
            }
            painter.setPen(textShadow);
            painter.drawText(QPointF(x, baseline + 1), line);
            painter.setPen(text.colour);
            painter.drawText(QPointF(x, baseline), line);
        }
    }
    lastShapes_.swap(shapes_);
    shapes_.clear();
    lastLines_.swap(lines_);
    lines_.clear();

    // Over budget: only the glyphs of this paint stay.
    if (glyphBytes_ > glyphBudget) {
        for (auto it = glyphs_.begin(); it != glyphs_.end();) {
            if (it->lastPaint == paints_) {
                ++it;
                continue;
            }
            glyphBytes_ -= static_cast<std::size_t>(it->image.sizeInBytes());
            it = glyphs_.erase(it);
        }
    }
}

QRectF CardPainter::paintedArea(const QRectF& card)
{
    if (card.isEmpty())
        return {};
    const double margin = 2 * shadowRadius + 1;
    return card.adjusted(-margin, -margin, margin, shadowOffset + margin);
}

void CardPainter::paintBackground(QPainter& painter, const QRectF& card, CardSurface surface, double ratio)
{
    if (card.isEmpty())
        return;
    // The shadow's and the card's pixels drawn once per card size into an image placed at whole
    // logical and device pixels, where drawing it is a plain blend and the shadow's rounding to
    // logical pixels stays as it would be in place.
    const QRectF extent = paintedArea(card);
    const QPointF origin(std::floor(extent.left()), std::floor(extent.top()));
    const QPointF deviceOrigin = origin * ratio;
    if (deviceOrigin != QPointF(std::round(deviceOrigin.x()), std::round(deviceOrigin.y()))) {
        // A ratio that puts whole logical pixels between device pixels: drawn in place.
        drawBackground(painter, card, surface, ratio);
        return;
    }
    const QSize size(static_cast<int>(std::ceil((extent.right() - origin.x()) * ratio)),
                     static_cast<int>(std::ceil((extent.bottom() - origin.y()) * ratio)));
    const BackgroundKey key{card.translated(-origin), size, surface, ratio};
    if (!(key == backgroundKey_) || background_.isNull()) {
        background_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
        background_.setDevicePixelRatio(ratio);
        background_.fill(Qt::transparent);
        QPainter image(&background_);
        image.setRenderHint(QPainter::Antialiasing);
        drawBackground(image, key.card, surface, ratio);
        backgroundKey_ = key;
    }
    painter.drawImage(origin, background_);
}

void CardPainter::drawBackground(QPainter& painter, const QRectF& card, CardSurface surface, double ratio)
{
    if (surface == CardSurface::translucent) {
        // One small blurred rounded square, stretched as nine patches: a new card size (every step
        // of a resize) costs no new blur.
        const double margin = 2 * shadowRadius;
        const double patch = margin + overlay::cardCornerRadius;
        if (shadowRatio_ != ratio || shadow_.isNull()) {
            const double side = 2 * patch + 2;
            QImage image(QSizeF(side * ratio, side * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            {
                QPainter shadowPainter(&image);
                shadowPainter.setRenderHint(QPainter::Antialiasing);
                shadowPainter.setPen(Qt::NoPen);
                shadowPainter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * shadowOpacity)));
                shadowPainter.drawRoundedRect(QRectF(margin, margin, side - 2 * margin, side - 2 * margin),
                                              overlay::cardCornerRadius, overlay::cardCornerRadius);
            }
            blurAlpha(image, static_cast<int>(std::lround(shadowRadius / 2 * ratio)));
            shadow_ = QPixmap::fromImage(image);
            shadowRatio_ = ratio;
        }
        const int edge = static_cast<int>(patch);
        const QRectF target = card.adjusted(-margin, shadowOffset - margin, margin, shadowOffset + margin);
        qDrawBorderPixmap(&painter, target.toRect(), QMargins(edge, edge, edge, edge), shadow_);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(surface == CardSurface::translucent ? QColor(0, 0, 0, 191) : QColor(Qt::black));
    painter.drawRoundedRect(card, overlay::cardCornerRadius, overlay::cardCornerRadius);
}

const CardPainter::ShapedLine& CardPainter::shaped(const QString& line, const QFont& font)
{
    QString key = font.key() + QChar(0) + line;
    if (const auto it = shapes_.constFind(key); it != shapes_.cend())
        return *it;
    if (const auto it = lastShapes_.constFind(key); it != lastShapes_.cend())
        return *shapes_.insert(key, *it);

    ShapedLine shape;
    shape.key = key;
    shape.advance = QFontMetricsF(font).horizontalAdvance(line);
    QTextLayout layout(line, font);
    layout.beginLayout();
    QTextLine textLine = layout.createLine();
    layout.endLayout();
    if (textLine.isValid()) {
        shape.runs = layout.glyphRuns();
        for (auto& run : shape.runs) {
            // Glyph positions from the baseline.
            auto positions = run.positions();
            for (auto& position : positions)
                position.ry() -= textLine.ascent();
            run.setPositions(positions);
            shape.pixelSize = std::max(shape.pixelSize, run.rawFont().pixelSize());
        }
    }
    return *shapes_.insert(key, std::move(shape));
}
namespace {

// A device position split into whole pixels and quarters of a pixel.
QPoint splitPosition(QPointF position, int& quarterX, int& quarterY)
{
    const auto split = [](double value, int& quarter) {
        const double steps = std::round(value * glyphSteps);
        const double whole = std::floor(steps / glyphSteps);
        quarter = static_cast<int>(steps - whole * glyphSteps);
        return static_cast<int>(whole);
    };
    return QPoint(split(position.x(), quarterX), split(position.y(), quarterY));
}

}  // namespace

void CardPainter::drawLargeLine(QPainter& painter, const ShapedLine& line, QPointF origin, const QColor& colour,
                                double ratio)
{
    // The line, its shadow first, composed once from glyph images into one image placed at whole
    // device pixels, where it is blended as it is; glyphs are placed to a quarter of a device pixel.
    // Lines that stay where they were are drawn again from their image.
    const QPointF at = origin * ratio;
    const QPoint whole(static_cast<int>(std::floor(at.x())), static_cast<int>(std::floor(at.y())));
    const LineKey key{line.key, colour.rgba(), ratio, at - QPointF(whole)};
    auto it = lines_.find(key);
    if (it == lines_.end()) {
        if (const auto last = lastLines_.constFind(key); last != lastLines_.cend())
            it = lines_.insert(key, *last);
    }
    if (it == lines_.end()) {
        const QPointF start = key.fraction;
        struct Placed {
            QImage image;
            QPoint at;
        };
        std::vector<Placed> placed;
        QRect bounds;
        const QColor textShadow(0, 0, 0, 204);
        for (const auto& [shift, ink] : {std::pair(QPointF(0, 1), textShadow), std::pair(QPointF(), colour)}) {
            for (const auto& run : line.runs) {
                const auto indexes = run.glyphIndexes();
                const auto positions = run.positions();
                for (qsizetype i = 0; i < indexes.size() && i < positions.size(); ++i) {
                    GlyphKey glyphKey{run.rawFont(), indexes[i], ink.rgba(), ratio, 0, 0};
                    const QPoint at =
                        splitPosition(start + (positions[i] + shift) * ratio, glyphKey.quarterX, glyphKey.quarterY);
                    const GlyphImage& image = glyph(glyphKey);
                    if (image.image.isNull())
                        continue;
                    placed.push_back({image.image, at + image.offset});
                    bounds |= QRect(placed.back().at, image.image.size());
                }
            }
        }
        LineImage composed;
        if (!bounds.isEmpty()) {
            composed.image = QImage(bounds.size(), QImage::Format_ARGB32_Premultiplied);
            composed.image.fill(Qt::transparent);
            QPainter linePainter(&composed.image);
            for (const auto& glyphImage : placed)
                linePainter.drawImage(glyphImage.at - bounds.topLeft(), glyphImage.image);
            linePainter.end();
            composed.image.setDevicePixelRatio(ratio);
            composed.offset = bounds.topLeft();
        }
        it = lines_.insert(key, std::move(composed));
    }
    if (!it->image.isNull())
        painter.drawImage(QPointF(whole + it->offset) / ratio, it->image);
}

const CardPainter::GlyphImage& CardPainter::glyph(const GlyphKey& key)
{
    auto it = glyphs_.find(key);
    if (it == glyphs_.end()) {
        GlyphImage entry;
        const QRectF bounds = key.font.boundingRect(key.glyph);
        if (!bounds.isEmpty()) {
            const double ratio = key.ratio;
            const QPointF shift(double(key.quarterX) / glyphSteps, double(key.quarterY) / glyphSteps);
            // Antialiasing reaches a pixel past the outline.
            const QRect device = QRectF(bounds.topLeft() * ratio + shift, bounds.bottomRight() * ratio + shift)
                                     .toAlignedRect()
                                     .adjusted(-2, -2, 2, 2);
            QImage image(device.size(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            QGlyphRun run;
            run.setRawFont(key.font);
            run.setGlyphIndexes({key.glyph});
            run.setPositions({QPointF()});
            QPainter glyphPainter(&image);
            glyphPainter.setRenderHint(QPainter::Antialiasing);
            glyphPainter.setRenderHint(QPainter::TextAntialiasing);
            glyphPainter.setPen(QColor::fromRgba(key.colour));
            glyphPainter.drawGlyphRun((shift - QPointF(device.topLeft())) / ratio, run);
            glyphPainter.end();
            // Kept in device pixels: lines are composed from them pixel for pixel.
            image.setDevicePixelRatio(1);
            entry.image = std::move(image);
            entry.offset = device.topLeft();
            glyphBytes_ += static_cast<std::size_t>(entry.image.sizeInBytes());
        }
        it = glyphs_.insert(key, std::move(entry));
    }
    it->lastPaint = paints_;
    return *it;
}

}  // namespace velmora::app
