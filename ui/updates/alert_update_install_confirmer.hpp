// Asks before an install stops the running capture: a window-modal warning on the active window
// (else the first visible window that takes focus) that answers true only for "繼續安裝". One
// confirmation at a time: a second request first answers the pending one false.
#pragma once

#include "runtime/one_shot.hpp"
#include "updates/model/update_protocols.hpp"

#include <QMessageBox>
#include <QPointer>

#include <optional>

class QWidget;

namespace velmora::ui {

class AlertUpdateInstallConfirmer final : public updates::UpdateInstallConfirming {
public:
    // The window to carry a confirmation, or none.
    static QWidget* presentationWindow();

    bool canPresentConfirmation() const override { return presentationWindow() != nullptr; }
    runtime::Awaitable<bool> confirmStoppingCapture(std::string marketingVersion) override;
    void dismissConfirmation() override;

    // The confirmation on screen (tests and shots).
    QMessageBox* presented() const { return presented_.data(); }
    // Shows the confirmation and calls `answer` once when it ends.
    bool present(const std::string& marketingVersion, std::function<void(bool)> answer);

private:
    QPointer<QMessageBox> presented_;
};

}  // namespace velmora::ui
