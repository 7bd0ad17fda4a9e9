#include "ui/profile_editor/editor_style.hpp"

#include "ui/common/symbols.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>

namespace velmora::ui::editor_style {

namespace {

const QColor orange(0xc8, 0x64, 0x00);

bool isWarning(Tone tone) { return tone == Tone::warning || tone == Tone::warningCaption; }

QPixmap symbolPixmap(std::string_view symbol, Tone tone, int size)
{
    QPixmap pixmap = symbolIcon(symbol).pixmap(size, size);
    if (pixmap.isNull() || !isWarning(tone))
        return pixmap;
    // Tint the symbol orange, keeping its shape.
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), orange);
    return pixmap;
}

}  // namespace

void setTone(QLabel* label, Tone tone)
{
    QPalette palette = label->palette();
    const QPalette base = label->parentWidget() ? label->parentWidget()->palette() : QPalette();
    QColor colour = base.color(QPalette::WindowText);
    QFont font = label->font();
    const qreal basePoints = label->parentWidget() ? label->parentWidget()->font().pointSizeF() : font.pointSizeF();
    switch (tone) {
    case Tone::plain: break;
    case Tone::secondary:
    case Tone::secondaryCaption:
    case Tone::secondarySmall: colour = base.color(QPalette::PlaceholderText); break;
    case Tone::warning:
    case Tone::warningCaption: colour = orange; break;
    case Tone::headline: font.setBold(true); break;
    case Tone::subheadline: font.setPointSizeF(basePoints * 0.95); break;
    }
    if (tone == Tone::secondaryCaption || tone == Tone::warningCaption)
        font.setPointSizeF(basePoints * 0.85);
    if (tone == Tone::secondarySmall)
        font.setPointSizeF(basePoints * 0.78);
    label->setFont(font);
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QLabel* label(const QString& text, Tone tone, bool caption, QWidget* parent)
{
    auto* made = new QLabel(text, parent);
    made->setWordWrap(true);
    setTone(made, tone);
    if (caption && tone != Tone::secondaryCaption && tone != Tone::warningCaption) {
        QFont font = made->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        made->setFont(font);
    }
    return made;
}

QWidget* symbolLabel(std::string_view symbol, const QString& text, Tone tone, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    icon->setObjectName(QStringLiteral("symbol"));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* body = label(text, tone, false, row);
    body->setObjectName(QStringLiteral("text"));
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(body, 1);
    setSymbolLabel(row, symbol, text, tone);
    return row;
}

void setSymbolLabel(QWidget* widget, std::string_view symbol, const QString& text, Tone tone)
{
    auto* icon = widget->findChild<QLabel*>(QStringLiteral("symbol"), Qt::FindDirectChildrenOnly);
    auto* body = widget->findChild<QLabel*>(QStringLiteral("text"), Qt::FindDirectChildrenOnly);
    if (!icon || !body)
        return;
    const int size = body->fontMetrics().height();
    icon->setPixmap(symbolPixmap(symbol, tone, size));
    icon->setVisible(!symbol.empty());
    if (body->text() != text)
        body->setText(text);
    setTone(body, tone);
    widget->setAccessibleName(text);
}

void setDestructive(QPushButton* button)
{
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QColor(0xc6, 0x28, 0x28));
    button->setPalette(palette);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    button->setFont(font);
}

void wrapCheckBox(QCheckBox* box)
{
    box->setAccessibleName(box->text());
    box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

}  // namespace velmora::ui::editor_style
