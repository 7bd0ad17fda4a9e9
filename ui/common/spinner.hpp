// The small indeterminate progress indicator the windows show beside something that is refreshing
// or being checked.
#pragma once

class QProgressBar;
class QWidget;

namespace velmora::ui {

// A narrow busy bar (range 0-0) without text.
QProgressBar* makeSpinner(QWidget* parent = nullptr);

}  // namespace velmora::ui
