#include "ui/updates/alert_update_install_confirmer.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace velmora::ui {

QWidget* AlertUpdateInstallConfirmer::presentationWindow()
{
    if (QWidget* active = QApplication::activeWindow())
        return active;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The subtitle card and other panels that never take focus carry no dialog.
        if (widget->isVisible() && widget->isWindow() && !widget->testAttribute(Qt::WA_ShowWithoutActivating) &&
            !widget->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus))
            return widget;
    }
    return nullptr;
}

bool AlertUpdateInstallConfirmer::present(const std::string& marketingVersion, std::function<void(bool)> answer)
{
    // One caller waits at a time: the earlier one hears no. Its box may still be the active
    // window while it closes; the new one goes on the window that carried it.
    QPointer<QWidget> previousParent = presented_ ? presented_->parentWidget() : nullptr;
    QMessageBox* previous = presented_.data();
    dismissConfirmation();
    QWidget* parent = presentationWindow();
    if (parent != nullptr && parent == previous)
        parent = previousParent.data();
    if (!parent)
        return false;
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("update.confirm"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(QStringLiteral("安裝 %1 會停止目前的字幕擷取").arg(QString::fromStdString(marketingVersion)));
    box->setInformativeText(QStringLiteral("取消不會影響正在進行的擷取。"));
    QPushButton* proceed = box->addButton(QStringLiteral("繼續安裝"), QMessageBox::AcceptRole);
    proceed->setObjectName(QStringLiteral("update.confirm.continue"));
    QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("update.confirm.cancel"));
    // Installing stops the capture: Return takes the safe answer.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, box, [box, proceed, answer = std::move(answer)](int) {
        // Only "繼續安裝" goes on; "取消", Escape and a dismissal answer no.
        answer(box->clickedButton() == proceed);
    });
    presented_ = box;
    box->open();
    return true;
}

runtime::Awaitable<bool> AlertUpdateInstallConfirmer::confirmStoppingCapture(std::string marketingVersion)
{
    runtime::OneShot<bool> result;
    const bool shown =
        present(marketingVersion, [completer = result.completer()](bool yes) { completer.complete(yes); });
    if (!shown)
        co_return false;
    auto waiting = result.wait();
    co_return co_await std::move(waiting);
}

void AlertUpdateInstallConfirmer::dismissConfirmation()
{
    if (QMessageBox* box = presented_.data()) {
        presented_.clear();
        box->done(0);
    }
}

}  // namespace velmora::ui
