// What the auxiliary windows share of the look: text styles relative to the application font, the
// hierarchical text colours, the accent, the light or dark appearance, and symbols drawn from font
// glyphs (the named symbols have no icon theme to come from here).
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <string_view>

class QLabel;
class QWidget;

namespace velmora::ui {

enum class TextStyle { title2, headline, subheadline, body, callout, caption, caption2 };

QFont textStyleFont(TextStyle style, const QFont& base);
// The callout size at the default application font: the marker column scales against it.
inline constexpr double defaultCalloutPointSize = 10.0;

// Dark when the window colour's lightness is below one half (Qt 6.4 has no colour scheme).
bool isDarkAppearance(const QPalette& palette);
QColor accentColor(const QPalette& palette);
QColor secondaryColor(const QPalette& palette);
QColor tertiaryColor(const QPalette& palette);

// The glyph that stands for a named symbol ("play.circle"); a bullet for names it does not know.
QString symbolGlyph(std::string_view name);
// The symbol `pixelSize` high in `color`, drawn at `devicePixelRatio`.
QPixmap symbolPixmap(std::string_view name, int pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);

// A label in a text style and colour.
QLabel* makeStyledLabel(const QString& text, TextStyle style, const QColor& color, const QFont& base);
// Gives `label` a text style and colour; returns it.
QLabel* styleLabel(QLabel* label, TextStyle style, const QColor& color, const QFont& base);
// A horizontal line across the width.
QWidget* makeDivider();

}  // namespace velmora::ui
