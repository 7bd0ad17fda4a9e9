// The screen-translation windows the application hands to the coordinator: the overlay, the
// displays and the own-window watch, made on the main thread once the application object exists.
#pragma once

#include "screen/coordinator/screen_translation_coordinator.hpp"
#include "screen/windows/qt_display_directory.hpp"
#include "screen/windows/qt_own_windows.hpp"

#include <memory>

namespace velmora::screen {

class QtScreenSurfaces {
public:
    QtScreenSurfaces();

    // Displays, own windows and the overlay and frame factories; the overlay and the frame the
    // coordinator makes are listed among the own windows from their creation on, shown or not.
    ScreenTranslationCoordinator::Surfaces surfaces() const;
    // Display changes reach the coordinator's system-state observer; the coordinator may be none.
    void attach(const std::shared_ptr<ScreenTranslationCoordinator>& coordinator);

    const std::shared_ptr<QtDisplayDirectory>& displays() const { return displays_; }
    const std::shared_ptr<QtOwnWindows>& ownWindows() const { return ownWindows_; }
    // The overlay made last, while it lives.
    std::shared_ptr<OverlaySurface> overlay() const { return overlay_->lock(); }

private:
    std::shared_ptr<QtDisplayDirectory> displays_;
    std::shared_ptr<QtOwnWindows> ownWindows_;
    std::shared_ptr<std::weak_ptr<OverlaySurface>> overlay_ = std::make_shared<std::weak_ptr<OverlaySurface>>();
    std::shared_ptr<std::weak_ptr<SelectionFrameSurface>> frame_ =
        std::make_shared<std::weak_ptr<SelectionFrameSurface>>();
};

}  // namespace velmora::screen
