// The capsule beside the framed region: the move handle (only an icon; the frame window moves the
// region over the strip's first 76 px), the hold-to-see-the-original button, "重新框選" and
// "停止畫面翻譯". It only draws and forwards to the three callbacks.
#pragma once

#include <QWidget>

#include <functional>

class QToolButton;

namespace velmora::screen {

struct ControlStripCallbacks {
    std::function<void()> stop;
    std::function<void()> reselect;
    // True while the source-text button is held; false on release and whenever the strip
    // disappears, held or not, so a press is never left on.
    std::function<void(bool)> sourcePreviewChange;
};

class ControlStrip final : public QWidget {
public:
    using Callbacks = ControlStripCallbacks;

    explicit ControlStrip(QWidget* parent = nullptr);
    void setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

    QToolButton* sourceTextButton() const { return eye_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void reportPress(bool pressed);

    Callbacks callbacks_;
    QToolButton* eye_ = nullptr;
};

}  // namespace velmora::screen
