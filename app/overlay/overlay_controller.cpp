#include "app/overlay/overlay_controller.hpp"

namespace velmora::app {

OverlayController::OverlayController(Dependencies dependencies) : dependencies_(std::move(dependencies)) { }

OverlayController::~OverlayController() { delete window_.data(); }

void OverlayController::attach(std::weak_ptr<state::AppStateModel> model) { model_ = std::move(model); }

void OverlayController::show(bool opaque)
{
    if (!window_) {
        window_ = new OverlayWindow({dependencies_.store, model_.lock(), dependencies_.defaults, dependencies_.log});
    } else {
        window_->rebind();
    }
    window_->present(opaque);
}

void OverlayController::hide()
{
    if (window_)
        window_->dismiss();
}

void OverlayController::setOpaque(bool opaque)
{
    if (window_)
        window_->setOpaqueFallback(opaque);
}

void OverlayController::comeBack()
{
    if (window_)
        window_->comeBack();
}

bool OverlayController::windowExists() const { return !window_.isNull(); }

std::optional<std::uint32_t> OverlayController::windowNumber() const
{
    if (!window_)
        return std::nullopt;
    return static_cast<std::uint32_t>(window_->winId());
}

}  // namespace velmora::app
