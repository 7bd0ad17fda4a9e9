// The subtitle card drawn with Qt: its texts measured, wrapped, cut to the lines they are allotted
// and placed at the bottom of the panel; then painted.
#pragma once

#include "state/presentation/overlay/card_content.hpp"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QSizeF>
#include <QStringList>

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

class CardPainter {
public:
    void paint(QPainter& painter, const CardLayout& layout, CardSurface surface, double devicePixelRatio);

private:
    // The card's soft shadow, blurred once per device pixel ratio.
    QPixmap shadow_;
    double shadowRatio_ = 0;
};

}  // namespace velmora::app
