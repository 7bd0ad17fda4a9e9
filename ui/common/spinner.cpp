#include "ui/common/spinner.hpp"

#include <QProgressBar>

namespace velmora::ui {

QProgressBar* makeSpinner(QWidget* parent)
{
    auto* spinner = new QProgressBar(parent);
    spinner->setRange(0, 0);
    spinner->setFixedWidth(48);
    spinner->setMaximumHeight(12);
    spinner->setTextVisible(false);
    return spinner;
}

}  // namespace velmora::ui
