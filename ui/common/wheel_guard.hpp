// A scrolled page whose pickers sit in its way: a wheel turn over a picker the person has not
// chosen scrolls the page instead of changing the picker's selection.
#pragma once

class QWidget;

namespace velmora::ui {

// `picker` (a combo box, a spin box) takes wheel turns only once it has the keyboard focus (a click
// or Tab gives it); before that a turn goes on to the page around it. The wheel no longer gives it
// the focus either.
void takeWheelOnlyWhenFocused(QWidget* picker);

}  // namespace velmora::ui
