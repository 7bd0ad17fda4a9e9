#include "ui/windows/window_style.hpp"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <map>
#include <string>

namespace velmora::ui {

namespace {

enum class Frame { none, circle, box, lock };

struct Glyph {
    const char* text;
    Frame frame = Frame::none;
};

const std::map<std::string_view, Glyph>& glyphs()
{
    static const std::map<std::string_view, Glyph> table{
        {"questionmark.circle", {"?", Frame::circle}},
        {"questionmark.circle.dashed", {"?", Frame::circle}},
        {"questionmark.app", {"?", Frame::box}},
        {"captions.bubble", {"≡", Frame::box}},
        {"list.bullet.rectangle", {"☰", Frame::box}},
        {"clock.arrow.circlepath", {"↺"}},
        {"clock.badge.questionmark", {"?", Frame::circle}},
        {"play.circle", {"▶", Frame::circle}},
        {"waveform", {"∿"}},
        {"arrow.up.left.and.arrow.down.right", {"✥"}},
        {"lifepreserver", {"◎"}},
        {"slider.horizontal.3", {"☷"}},
        {"arrow.triangle.2.circlepath", {"⟳"}},
        {"menubar.arrow.up.rectangle", {"▤"}},
        {"speaker.wave.2", {"♫"}},
        {"arrow.down.circle", {"↓", Frame::circle}},
        {"play.fill", {"▶"}},
        {"rectangle.on.rectangle", {"❐"}},
        {"arrow.triangle.swap", {"⇄"}},
        {"escape", {"⎋"}},
        {"text.append", {"≡"}},
        {"hand.draw", {"✥"}},
        {"arrow.left.and.right", {"↔"}},
        {"arrow.up.to.line", {"⬆"}},
        {"hand.point.up.left", {"☜"}},
        {"play.slash", {"⊘"}},
        {"lock.shield", {"", Frame::lock}},
        {"lock.doc", {"", Frame::lock}},
        {"app.dashed", {"⬚"}},
        {"pause.circle", {"‖", Frame::circle}},
        {"mic.slash", {"⊘"}},
        {"character.bubble", {"文", Frame::box}},
        {"textformat.size", {"A"}},
        {"rectangle.fill", {"■"}},
        {"cpu", {"⚙"}},
        {"bell.badge", {"◉"}},
        {"exclamationmark.triangle", {"⚠"}},
        {"envelope", {"✉"}},
        {"sparkles", {"✦"}},
        {"arrow.up.circle", {"↑", Frame::circle}},
        {"wrench.adjustable", {"⚒"}},
        {"checkmark.circle.fill", {"✔"}},
    };
    return table;
}

}  // namespace

QFont textStyleFont(TextStyle style, const QFont& base)
{
    QFont font = base;
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    // Ratios of the system styles to the body text.
    switch (style) {
    case TextStyle::title2:
        font.setPointSizeF(size * 1.6);
        font.setBold(true);
        break;
    case TextStyle::headline:
        font.setPointSizeF(size * 1.05);
        font.setWeight(QFont::DemiBold);
        break;
    case TextStyle::subheadline: font.setPointSizeF(size * 0.95); break;
    case TextStyle::body: font.setPointSizeF(size * 1.05); break;
    case TextStyle::callout: font.setPointSizeF(size); break;
    case TextStyle::caption: font.setPointSizeF(size * 0.85); break;
    case TextStyle::caption2: font.setPointSizeF(size * 0.8); break;
    }
    return font;
}

bool isDarkAppearance(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QColor accentColor(const QPalette& palette) { return palette.color(QPalette::Highlight); }

QColor secondaryColor(const QPalette& palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.62);
    return color;
}

QColor tertiaryColor(const QPalette& palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.4);
    return color;
}

QString symbolGlyph(std::string_view name)
{
    const auto found = glyphs().find(name);
    return QString::fromUtf8(found == glyphs().end() ? "•" : found->second.text);
}

QPixmap symbolPixmap(std::string_view name, int pixelSize, const QColor& color, qreal devicePixelRatio)
{
    const auto found = glyphs().find(name);
    const Glyph glyph = found == glyphs().end() ? Glyph{"•"} : found->second;
    QPixmap pixmap(QSize(pixelSize, pixelSize) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(0, 0, pixelSize, pixelSize);
    const qreal stroke = std::max(1.0, pixelSize / 14.0);
    painter.setPen(QPen(color, stroke));
    if (glyph.frame == Frame::lock) {
        // A padlock: shackle arc over a filled body.
        const QRectF body(area.width() * 0.2, area.height() * 0.45, area.width() * 0.6, area.height() * 0.45);
        const QRectF shackle(area.width() * 0.3, area.height() * 0.1, area.width() * 0.4, area.height() * 0.6);
        painter.setPen(QPen(color, stroke * 1.6));
        painter.drawArc(shackle, 0, 180 * 16);
        painter.drawLine(QPointF(shackle.left(), shackle.center().y()), QPointF(shackle.left(), body.top()));
        painter.drawLine(QPointF(shackle.right(), shackle.center().y()), QPointF(shackle.right(), body.top()));
        QPainterPath path;
        path.addRoundedRect(body, stroke * 1.5, stroke * 1.5);
        painter.fillPath(path, color);
        return pixmap;
    }
    QRectF textArea = area;
    if (glyph.frame == Frame::circle) {
        painter.drawEllipse(area.adjusted(stroke, stroke, -stroke, -stroke));
        textArea = area.adjusted(pixelSize * 0.2, pixelSize * 0.2, -pixelSize * 0.2, -pixelSize * 0.2);
    } else if (glyph.frame == Frame::box) {
        painter.drawRoundedRect(area.adjusted(stroke, stroke * 3, -stroke, -stroke * 3), pixelSize * 0.15,
                                pixelSize * 0.15);
        textArea = area.adjusted(pixelSize * 0.2, pixelSize * 0.2, -pixelSize * 0.2, -pixelSize * 0.2);
    }
    QFont font({QStringLiteral("DejaVu Sans"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans CJK TC")});
    font.setPixelSize(std::max(6, static_cast<int>(textArea.height() * 0.85)));
    painter.setFont(font);
    painter.drawText(textArea, Qt::AlignCenter, QString::fromUtf8(glyph.text));
    return pixmap;
}

QLabel* makeStyledLabel(const QString& text, TextStyle style, const QColor& color, const QFont& base)
{
    return styleLabel(new QLabel(text), style, color, base);
}

QLabel* styleLabel(QLabel* label, TextStyle style, const QColor& color, const QFont& base)
{
    label->setFont(textStyleFont(style, base));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QWidget* makeDivider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace velmora::ui
