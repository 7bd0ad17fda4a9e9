#include "screen/windows/qt_screen_surfaces.hpp"

#include "screen/windows/screen_overlay_window.hpp"
#include "screen/windows/selection_frame_window.hpp"

namespace velmora::screen {

QtScreenSurfaces::QtScreenSurfaces()
    : displays_(std::make_shared<QtDisplayDirectory>()), ownWindows_(std::make_shared<QtOwnWindows>())
{
    ownWindows_->addAlwaysListed([overlay = overlay_]() -> std::optional<std::uint32_t> {
        const auto live = overlay->lock();
        return live ? live->windowNumber() : std::nullopt;
    });
    ownWindows_->addAlwaysListed([frame = frame_]() -> std::optional<std::uint32_t> {
        const auto live = frame->lock();
        return live ? live->windowNumber() : std::nullopt;
    });
}

ScreenTranslationCoordinator::Surfaces QtScreenSurfaces::surfaces() const
{
    ScreenTranslationCoordinator::Surfaces surfaces;
    surfaces.displays = displays_;
    surfaces.ownWindows = ownWindows_;
    surfaces.makeOverlay = [overlay = overlay_](const Rect& frame,
                                                const ScreenOverlayRoot& root) -> std::shared_ptr<OverlaySurface> {
        auto made = std::make_shared<ScreenOverlayWindowController>(frame, root);
        *overlay = made;
        return made;
    };
    surfaces.makeSelectionFrame = [frame = frame_](const Rect& selection,
                                                   const Rect& bounds) -> std::shared_ptr<SelectionFrameSurface> {
        auto made = std::make_shared<SelectionFrameWindowController>(selection, bounds);
        *frame = made;
        return made;
    };
    return surfaces;
}

void QtScreenSurfaces::attach(const std::shared_ptr<ScreenTranslationCoordinator>& coordinator)
{
    std::weak_ptr<ScreenTranslationCoordinator> weak = coordinator;
    displays_->setOnParametersChanged([weak] {
        if (const auto live = weak.lock())
            if (auto* observer = live->systemState())
                observer->displayParametersChanged();
    });
}

}  // namespace velmora::screen
