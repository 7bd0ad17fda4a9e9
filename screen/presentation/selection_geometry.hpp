// The geometry of the selection frame and the first-region picker, free of any window system: the
// drag zones around the framed rectangle, what a drag makes of it, where the control strip goes,
// which parts of the frame take the pointer, and the picker's rectangle. Rectangles are in the
// desktop's logical pixels, origin top-left, y down; zone names are visual (top = the upper edge).
#pragma once

#include "screen/region/geometry.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace velmora::screen {

enum class SelectionFrameZone { left, right, top, bottom, topLeft, topRight, bottomLeft, bottomRight, move };

std::string_view toString(SelectionFrameZone zone);

// Room for the pointer around the selection's edges, on both sides of each edge.
inline constexpr double selectionHandleBand = 14;
inline constexpr double controlStripHeight = 28;
inline constexpr double controlStripGap = 16;
// The strip's leading padding, move icon and spacing: presses there move the region.
inline constexpr double controlStripMoveWidth = 76;
inline constexpr double controlStripMoveIconWidth = 64;
inline constexpr Size minimumSelectionSize{240, 120};

// Whether `point` lies in `rect`, minimum edges included and maximum edges excluded.
bool containsPoint(const Rect& rect, Point point);
bool isEmptyRect(const Rect& rect);
// Grown by `amount` on every side (shrunk when negative).
Rect outsetRect(const Rect& rect, double amount);

// The strip beside `selection`, as wide as it and 28 high: above it when that stays below the
// display's top, else below it when that stays on the display, else along the display's top edge
// over the selection. An empty display frame always puts it above. A selection narrower than
// `leastWidth` (what the strip's buttons need, their texts whole) gets a strip that wide, its end
// at the selection's right edge, moved right as far as the display's left edge asks.
Rect controlStripRect(const Rect& selection, const Rect& screenBounds, double leastWidth = 0);

// The frame window's frame: the selection with its handle band, and the strip.
Rect selectionPanelFrame(const Rect& selection, const Rect& screenBounds, double leastWidth = 0);

// Where the pointer is near enough to show the strip: the selection with its band, and the strip.
bool selectionHoverContains(const Rect& selection, const Rect& strip, Point point);

// The zone under `point`; none inside the selection (only the strip's handle moves the region) and
// none for an empty selection. `hovering` says whether the strip is shown.
std::optional<SelectionFrameZone> selectionFrameZone(const Rect& selection, const Rect& strip, bool hovering,
                                                     Point point);

struct SelectionFrameDrag {
    SelectionFrameZone zone = SelectionFrameZone::move;
    Rect startSelection;
    Point startPointer;
    friend bool operator==(const SelectionFrameDrag&, const SelectionFrameDrag&) = default;
};

// The selection with the pointer at `pointer`: the dragged edge follows it, the opposite edge stays,
// at least 240 × 120, fitted into `screenBounds` unless that is empty.
Rect draggedSelection(const SelectionFrameDrag& drag, Point pointer, const Rect& screenBounds);

// Where the frame takes the pointer: the band along the selection's edges and, while shown, the
// strip. Clicks anywhere else reach the windows below.
std::vector<Rect> selectionInputRegion(const Rect& selection, const Rect& strip, bool stripShown);
// What the frame draws when nothing may be translucent: the border and, while shown, the strip.
std::vector<Rect> selectionDrawnRegion(const Rect& selection, const Rect& strip, bool stripShown,
                                       double borderWidth = 2);

// The picker's rectangle from the press point `anchor` to `current`, per axis: it grows from the
// anchor towards the pointer, is at least `minimum` unless `bounds` is smaller, and stays inside
// `bounds`, pinned to an edge it would cross; a click gives a rectangle extending right and up from
// it (the click at its lower-left corner). Empty bounds give the zero rectangle.
Rect pickerSelectionRect(Point anchor, Point current, const Rect& bounds, Size minimum = minimumSelectionSize);

// A picker panel's rectangle in its own coordinates as the display-local rectangle it commits: the
// panel lies at `panelFrame` over the display at `displayFrame`, both global.
Rect pickerCommitRect(const Rect& panelRect, const Rect& panelFrame, const Rect& displayFrame);
// A display-local rectangle on the desktop, and back.
Rect globalFromDisplayLocal(const Rect& local, const Rect& displayFrame);
Rect displayLocalFromGlobal(const Rect& global, const Rect& displayFrame);

// The strip's controls, leading to trailing after the move handle.
struct ControlStripButton {
    std::string_view objectName;
    std::string_view title;  // empty: an icon-only button
    std::string_view accessibleName;
    std::string_view symbol;
};
inline constexpr std::string_view controlStripMoveSymbol = "arrow.up.and.down.and.arrow.left.and.right";
inline constexpr ControlStripButton viewOriginalTextButton{"screenTranslation.viewOriginalText", "", "按住檢視原文",
                                                           "eye"};
inline constexpr ControlStripButton reselectButton{"screenTranslation.reselect", "重新框選", "重新框選", "viewfinder"};
inline constexpr ControlStripButton stopButton{"screenTranslation.stop", "停止畫面翻譯", "停止畫面翻譯", "stop.fill"};

}  // namespace velmora::screen
