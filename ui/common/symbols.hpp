// The panel's symbols by their SF Symbols names: one table to freedesktop icon names of the
// current theme (Adwaita when the desktop names none), and icons drawn here for the few that no
// theme carries. Tones: one palette for secondary texts, green, orange and red, with variants for
// a dark palette.
#pragma once

#include "state/presentation/control_panel/control_panel_presentation.hpp"

#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QPalette>

#include <optional>
#include <string_view>

namespace velmora::ui {

// The freedesktop name of a symbol, nothing for a symbol without one (drawn) or an unknown one.
std::optional<std::string_view> freedesktopIconName(std::string_view symbolName);
// A null icon only for a name the table does not list.
QIcon symbolIcon(std::string_view symbolName);

QColor toneColor(state::panel::ControlStatusTone tone, const QPalette& palette);
bool isDarkPalette(const QPalette& palette);

// A card of the panel: rounded corners (radius 8) filled with a colour at an opacity, optionally
// with an inner stroke.
class CardFrame : public QFrame {
public:
    enum class Fill { secondary, orange, blue };
    explicit CardFrame(Fill fill, QWidget* parent = nullptr);
    void setFill(Fill fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Fill fill_;
};

}  // namespace velmora::ui
