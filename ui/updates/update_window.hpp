// The "update" window: the offer, the download or install progress and the ready step, drawn from
// the driver's Qt-free content; its buttons answer the driver. The presenter opens it on demand and
// closes it when the driver is done with it.
#pragma once

#include "updates/driver/update_window.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QProgressBar;
class QHBoxLayout;

namespace velmora::ui {

class UpdateWindow : public QWidget {
public:
    using Act = std::function<void(updates::UpdateWindowAction)>;
    using OpenURL = std::function<void(const std::string&)>;

    // `openURL` absent: the desktop's default handler.
    explicit UpdateWindow(Act act, OpenURL openURL = {}, QWidget* parent = nullptr);

    void setState(const updates::UpdateWindowState& state);
    // Closes without answering anything: the driver is done with the window.
    void closeQuietly();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Act act_;
    OpenURL openURL_;
    updates::UpdateWindowContent content_;
    std::string notesURL_;
    bool quiet_ = false;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* notes_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QHBoxLayout* buttons_ = nullptr;
};

class QtUpdateWindowPresenter final : public updates::UpdateWindowPresenting {
public:
    // Opens the window (the shell's registry for "update", whose factory builds it with act());
    // absent: a window of the presenter's own.
    using OpenWindow = std::function<UpdateWindow*()>;

    explicit QtUpdateWindowPresenter(OpenWindow open = {}) : open_(std::move(open)) { }
    void setOpenWindow(OpenWindow open) { open_ = std::move(open); }
    // What the window's buttons call: the driver's actions, while it lives.
    UpdateWindow::Act act() const;

    void setActions(std::weak_ptr<updates::UpdateWindowActions> actions) override { actions_ = std::move(actions); }
    void show(const updates::UpdateWindowState& state) override;
    void close() override;
    UpdateWindow* window() const { return window_.data(); }

private:
    OpenWindow open_;
    std::weak_ptr<updates::UpdateWindowActions> actions_;
    QPointer<UpdateWindow> window_;
};

}  // namespace velmora::ui
