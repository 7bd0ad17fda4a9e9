// The settings window's tones and small texts: secondary, orange for notes that need attention,
// red for refused input.
#pragma once

#include "ui/common/qt_text.hpp"

#include <QLabel>
#include <QString>

#include <string>
#include <string_view>

namespace velmora::ui::settings_style {

enum class Tone { plain, secondary, warning, error };

using ui::qt;

void setTone(QLabel* label, Tone tone);
// A wrapping label in the tone; `caption` makes it the caption size.
QLabel* makeLabel(const QString& text, Tone tone, bool caption = false, QWidget* parent = nullptr);

}  // namespace velmora::ui::settings_style
