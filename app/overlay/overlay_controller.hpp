// The application state's subtitle overlay: makes the panel on the first show and keeps it for the
// life of the process; a later show rebinds and repaints it.
#pragma once

#include "app/overlay/overlay_window.hpp"

#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora::app {

class OverlayController final : public state::OverlayPresenting {
public:
    struct Dependencies {
        std::shared_ptr<pipeline::CaptionStore> store;
        std::shared_ptr<defaults::UserDefaults> defaults;
        std::function<void(const std::string&)> log;
    };

    explicit OverlayController(Dependencies dependencies);
    ~OverlayController() override;

    // The state the card shows; set once the state exists, before its first show.
    void attach(std::weak_ptr<state::AppStateModel> model);

    void show(bool opaque) override;
    void hide() override;
    void setOpaque(bool opaque) override;
    bool windowExists() const override;
    void comeBack() override;

    // The X window of the panel, none before the first show (screen translation leaves it out of
    // its captures).
    std::optional<std::uint32_t> windowNumber() const;
    OverlayWindow* window() const { return window_.data(); }

private:
    Dependencies dependencies_;
    std::weak_ptr<state::AppStateModel> model_;
    QPointer<OverlayWindow> window_;
};

// The state takes its overlay when it is made, but the controller needs the caption store and the
// defaults the composition root builds first: this one forwards to the controller once it is set.
class DeferredOverlay final : public state::OverlayPresenting {
public:
    std::shared_ptr<OverlayController> target;

    void show(bool opaque) override
    {
        if (target)
            target->show(opaque);
    }
    void hide() override
    {
        if (target)
            target->hide();
    }
    void setOpaque(bool opaque) override
    {
        if (target)
            target->setOpaque(opaque);
    }
    bool windowExists() const override { return target && target->windowExists(); }
    void comeBack() override
    {
        if (target)
            target->comeBack();
    }
};

}  // namespace velmora::app
