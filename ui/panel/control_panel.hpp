// The control panel as the application shows it: the panel with the source picker in its source
// card, the picker's statuses feeding the status line and its actions going through the panel.
#pragma once

#include "ui/panel/control_view.hpp"

namespace velmora::ui {

// Readout fields already set in `services` are kept (fixtures set them).
ControlView* makeControlPanel(ControlView::Services services, QWidget* parent = nullptr);

}  // namespace velmora::ui
