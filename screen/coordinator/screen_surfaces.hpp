// What the screen-translation coordinator needs of the desktop, as interfaces: the overlay drawn
// over the region, the adjustable frame around it, the first-region picker, the displays and the
// application's own windows. The windows implement them; tests use recording fakes. Rectangles
// named global are in the desktop's logical pixels with the origin at its top-left corner.
#pragma once

#include "screen/model/screen_translation_values.hpp"
#include "screen/region/geometry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::screen {

// What the overlay draws, always rebuilt from the store.
struct ScreenOverlayRoot {
    std::vector<TranslationOverlay> overlays;
    ScreenTranslationActivity activity = ScreenTranslationActivity::processing();
    bool isTemporarilyHidden = false;  // the source text is being looked at
    friend bool operator==(const ScreenOverlayRoot&, const ScreenOverlayRoot&) = default;
};

class OverlaySurface {
public:
    virtual ~OverlaySurface() = default;
    virtual void update(const ScreenOverlayRoot& root) = 0;
    // Moves to `globalFrame` when it differs and shows the panel without activating it.
    virtual void show(const Rect& globalFrame) = 0;
    virtual void hide() = 0;
    // The panel's window; none before it has one.
    virtual std::optional<std::uint32_t> windowNumber() const = 0;
};

class SelectionFrameSurface {
public:
    virtual ~SelectionFrameSurface() = default;
    // The framed rectangle and the bounds of its display, both global.
    virtual void update(const Rect& selection, const Rect& screenBounds) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual std::optional<std::uint32_t> windowNumber() const = 0;

    // Set by the coordinator; called on the main thread.
    std::function<void(const Rect&)> onSelectionAdjusting;  // each drag step
    std::function<void(const Rect&)> onSelectionCommitted;  // the drag ended, global rectangle
    std::function<void()> onStop;
    std::function<void()> onReselect;
    std::function<void(bool)> onSourcePreviewChange;  // pressed, released
};

// The first-region picker over every display.
class InitialSelectionPresenting {
public:
    virtual ~InitialSelectionPresenting() = default;
    virtual void present() = 0;
    virtual void dismiss() = 0;

    // The committed rectangle in the display's own coordinates, and the display.
    std::function<void(const Rect&, std::uint32_t)> onCommit;
    std::function<void()> onCancel;
};

// The displays screen translation may frame.
struct ScreenDisplayGeometry {
    Rect localBounds;  // origin zero, the display's size
    Rect globalFrame;  // zero when the display is not connected
    double pixelScale = 2.0;  // device pixels per point
    friend bool operator==(const ScreenDisplayGeometry&, const ScreenDisplayGeometry&) = default;
};

class DisplayDirectory {
public:
    virtual ~DisplayDirectory() = default;
    // The display's global frame; none when it is not connected.
    virtual std::optional<Rect> screenFrame(std::uint32_t displayID) const = 0;
    virtual bool isAvailable(std::uint32_t displayID) const = 0;
    // Zero bounds for a display that is not connected; throws when the displays cannot be read.
    virtual ScreenDisplayGeometry geometry(std::uint32_t displayID) const = 0;
    // A connected display with that UUID text, and a display's UUID text.
    virtual std::optional<std::uint32_t> displayForUUID(const std::string& uuid) const = 0;
    virtual std::optional<std::string> uuidForDisplay(std::uint32_t displayID) const = 0;
};

// The application's own windows, which the capture must never see.
class OwnWindows {
public:
    virtual ~OwnWindows() = default;
    virtual std::vector<std::uint32_t> visibleWindowNumbers() const = 0;
    // `onChange` runs on the main thread when a window is covered, uncovered or closes; the
    // returned object keeps the watching alive.
    virtual std::shared_ptr<void> watchVisibility(std::function<void()> onChange) = 0;
};

}  // namespace velmora::screen
