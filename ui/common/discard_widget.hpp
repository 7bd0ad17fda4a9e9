// Taking a widget that a view redraws out of the widget tree.
#pragma once

#include <QWidget>

namespace velmora::ui {

// Takes `widget` out of the tree at once, so that nothing finds it before it is gone, and deletes
// it once control is back in the event loop (it may be inside one of its own signals). Hidden
// first, on purpose: a layout that took it into a visible parent has queued a show for the next
// turn, and a widget without a parent shown then opens as a window of its own, which the window
// manager frames and makes active. The caller has taken it out of its layout.
inline void discardWidget(QWidget* widget)
{
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

}  // namespace velmora::ui
