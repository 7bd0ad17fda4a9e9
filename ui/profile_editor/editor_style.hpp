// The editor sheet's text styles: secondary captions, orange warnings with their symbol, headlines.
#pragma once

#include <QString>

#include <string_view>

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

namespace velmora::ui::editor_style {

enum class Tone { plain, secondary, secondaryCaption, secondarySmall, warning, warningCaption, headline, subheadline };

QLabel* label(const QString& text, Tone tone, bool caption, QWidget* parent);
void setTone(QLabel* label, Tone tone);
// A symbol and a wrapping text in the tone (an orange tone draws the symbol orange too).
QWidget* symbolLabel(std::string_view symbol, const QString& text, Tone tone, QWidget* parent);
// Updates what symbolLabel made.
void setSymbolLabel(QWidget* widget, std::string_view symbol, const QString& text, Tone tone);
void setDestructive(QPushButton* button);
void wrapCheckBox(QCheckBox* box);

}  // namespace velmora::ui::editor_style
