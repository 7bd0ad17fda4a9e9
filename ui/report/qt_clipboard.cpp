#include "ui/report/qt_clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>

namespace velmora::ui {

void QtClipboard::setText(const std::string& utf8)
{
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(utf8));
}

}  // namespace velmora::ui
