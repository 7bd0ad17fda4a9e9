#include "app/overlay/caption_card.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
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
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (surface == CardSurface::translucent && !layout.card.isEmpty()) {
        // One small blurred rounded square, stretched as nine patches: a new card size (every step
        // of a resize) costs no new blur.
        const double margin = 2 * shadowRadius;
        const double patch = margin + overlay::cardCornerRadius;
        if (shadowRatio_ != devicePixelRatio || shadow_.isNull()) {
            const double side = 2 * patch + 2;
            QImage image(QSizeF(side * devicePixelRatio, side * devicePixelRatio).toSize(),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(devicePixelRatio);
            image.fill(Qt::transparent);
            {
                QPainter shadowPainter(&image);
                shadowPainter.setRenderHint(QPainter::Antialiasing);
                shadowPainter.setPen(Qt::NoPen);
                shadowPainter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * shadowOpacity)));
                shadowPainter.drawRoundedRect(QRectF(margin, margin, side - 2 * margin, side - 2 * margin),
                                              overlay::cardCornerRadius, overlay::cardCornerRadius);
            }
            blurAlpha(image, static_cast<int>(std::lround(shadowRadius / 2 * devicePixelRatio)));
            shadow_ = QPixmap::fromImage(image);
            shadowRatio_ = devicePixelRatio;
        }
        const int edge = static_cast<int>(patch);
        const QRectF target = layout.card.adjusted(-margin, shadowOffset - margin, margin, shadowOffset + margin);
        qDrawBorderPixmap(&painter, target.toRect(), QMargins(edge, edge, edge, edge), shadow_);
    }

    painter.setPen(Qt::NoPen);
    painter.setBrush(surface == CardSurface::translucent ? QColor(0, 0, 0, 191) : QColor(Qt::black));
    painter.drawRoundedRect(layout.card, overlay::cardCornerRadius, overlay::cardCornerRadius);

    const QColor textShadow(0, 0, 0, 204);
    for (const auto& text : layout.texts) {
        painter.setFont(text.font);
        const QFontMetricsF metrics(text.font);
        for (int n = 0; n < text.lines.size(); ++n) {
            const QString& line = text.lines[n];
            const double x = text.rect.left() + (text.rect.width() - metrics.horizontalAdvance(line)) / 2;
            const double baseline = text.rect.top() + n * text.lineHeight + text.ascent;
            painter.setPen(textShadow);
            painter.drawText(QPointF(x, baseline + 1), line);
            painter.setPen(text.colour);
            painter.drawText(QPointF(x, baseline), line);
        }
    }
}

}  // namespace velmora::app
