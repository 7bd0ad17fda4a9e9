#include "ui/settings/settings_style.hpp"

#include <QPalette>

namespace velmora::ui::settings_style {

void setTone(QLabel* label, Tone tone)
{
    QPalette palette = label->palette();
    const QPalette base = label->parentWidget() ? label->parentWidget()->palette() : QPalette();
    QColor colour = base.color(QPalette::WindowText);
    switch (tone) {
    case Tone::plain: break;
    case Tone::secondary: colour = base.color(QPalette::PlaceholderText); break;
    case Tone::warning: colour = QColor(0xc8, 0x64, 0x00); break;
    case Tone::error: colour = QColor(0xc6, 0x28, 0x28); break;
    }
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->setProperty("tone", static_cast<int>(tone));
}

QLabel* makeLabel(const QString& text, Tone tone, bool caption, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (caption) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
    }
    setTone(label, tone);
    return label;
}

}  // namespace velmora::ui::settings_style
