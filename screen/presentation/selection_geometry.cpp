#include "screen/presentation/selection_geometry.hpp"

#include "screen/region/screen_region.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::screen {

namespace {

bool isNear(double distance) { return distance <= selectionHandleBand; }

}  // namespace

std::string_view toString(SelectionFrameZone zone)
{
    using Z = SelectionFrameZone;
    switch (zone) {
    case Z::left: return "left";
    case Z::right: return "right";
    case Z::top: return "top";
    case Z::bottom: return "bottom";
    case Z::topLeft: return "topLeft";
    case Z::topRight: return "topRight";
    case Z::bottomLeft: return "bottomLeft";
    case Z::bottomRight: return "bottomRight";
    case Z::move: return "move";
    }
    return "move";
}

bool isEmptyRect(const Rect& rect) { return !(rect.width != 0 && rect.height != 0) || !rect.isFinite(); }

bool containsPoint(const Rect& rect, Point point)
{
    if (isEmptyRect(rect))
        return false;
    const Rect r = rect.standardized();
    return point.x >= r.minX() && point.x < r.maxX() && point.y >= r.minY() && point.y < r.maxY();
}

Rect outsetRect(const Rect& rect, double amount)
{
    const Rect r = rect.standardized();
    return {r.x - amount, r.y - amount, std::max(0.0, r.width + 2 * amount), std::max(0.0, r.height + 2 * amount)};
}

Rect controlStripRect(const Rect& selection, const Rect& screenBounds, double leastWidth)
{
    const Rect s = selection.standardized();
    const Rect b = screenBounds.standardized();
    const double x = s.minX();
    const double above = s.minY() - controlStripGap - controlStripHeight;
    Rect strip{x, b.minY(), s.width, controlStripHeight};
    // The strip's outer corner must lie on the display; a corner on its top or left edge is off it,
    // as the strip would touch nothing of the display there.
    const bool xInside = x >= b.minX() && x < b.maxX();
    const double belowBottom = s.maxY() + controlStripGap + controlStripHeight;
    if (isEmptyRect(b) || (xInside && above > b.minY() && above <= b.maxY()))
        strip.y = above;
    else if (xInside && belowBottom > b.minY() && belowBottom <= b.maxY())
        strip.y = s.maxY() + controlStripGap;
    // Wider than the selection: its buttons stay at the selection's right edge, on the display.
    if (leastWidth > strip.width) {
        strip.width = leastWidth;
        strip.x = s.maxX() - leastWidth;
        if (!isEmptyRect(b) && strip.x < b.minX())
            strip.x = b.minX();
    }
    return strip;
}

Rect selectionPanelFrame(const Rect& selection, const Rect& screenBounds, double leastWidth)
{
    return outsetRect(selection, selectionHandleBand).united(controlStripRect(selection, screenBounds, leastWidth));
}

bool selectionHoverContains(const Rect& selection, const Rect& strip, Point point)
{
    if (isEmptyRect(selection))
        return false;
    return containsPoint(outsetRect(selection, selectionHandleBand), point) || containsPoint(strip, point);
}

std::optional<SelectionFrameZone> selectionFrameZone(const Rect& selection, const Rect& strip, bool hovering,
                                                     Point point)
{
    using Z = SelectionFrameZone;
    if (isEmptyRect(selection))
        return std::nullopt;
    const Rect s = selection.standardized();
    if (hovering && containsPoint(strip, point)) {
        const Rect t = strip.standardized();
        const Rect handle{t.minX(), t.minY(), std::min(t.width, controlStripMoveWidth), t.height};
        return containsPoint(handle, point) ? std::optional(Z::move) : std::nullopt;
    }
    if (!containsPoint(outsetRect(s, selectionHandleBand), point))
        return std::nullopt;
    const bool nearLeft = isNear(std::abs(point.x - s.minX()));
    const bool nearRight = isNear(std::abs(point.x - s.maxX()));
    const bool nearTop = isNear(std::abs(point.y - s.minY()));
    const bool nearBottom = isNear(std::abs(point.y - s.maxY()));
    if (nearLeft && nearBottom)
        return Z::bottomLeft;
    if (nearRight && nearBottom)
        return Z::bottomRight;
    if (nearLeft && nearTop)
        return Z::topLeft;
    if (nearRight && nearTop)
        return Z::topRight;
    if (nearLeft || nearRight)
        return nearLeft ? Z::left : Z::right;
    if (nearBottom)
        return Z::bottom;
    if (nearTop)
        return Z::top;
    return std::nullopt;
}

Rect draggedSelection(const SelectionFrameDrag& drag, Point pointer, const Rect& screenBounds)
{
    using Z = SelectionFrameZone;
    const Rect r = drag.startSelection.standardized();
    const double dx = pointer.x - drag.startPointer.x;
    const double dy = pointer.y - drag.startPointer.y;
    Rect out = r;
    if (drag.zone == Z::move) {
        out.x = r.x + dx;
        out.y = r.y + dy;
    } else {
        switch (drag.zone) {
        case Z::left:
        case Z::topLeft:
        case Z::bottomLeft:
            out.width = std::max(minimumSelectionSize.width, r.width - dx);
            out.x = r.maxX() - out.width;
            break;
        case Z::right:
        case Z::topRight:
        case Z::bottomRight:
            out.width = std::max(minimumSelectionSize.width, r.width + dx);
            out.x = r.minX();
            break;
        default: break;
        }
        switch (drag.zone) {
        case Z::top:
        case Z::topLeft:
        case Z::topRight:
            out.height = std::max(minimumSelectionSize.height, r.height - dy);
            out.y = r.maxY() - out.height;
            break;
        case Z::bottom:
        case Z::bottomLeft:
        case Z::bottomRight:
            out.height = std::max(minimumSelectionSize.height, r.height + dy);
            out.y = r.minY();
            break;
        default: break;
        }
    }
    if (!isEmptyRect(screenBounds))
        out = ScreenRegion::clampedRect(out, screenBounds);
    return out;
}

std::vector<Rect> selectionInputRegion(const Rect& selection, const Rect& strip, bool stripShown)
{
    std::vector<Rect> region;
    if (isEmptyRect(selection))
        return region;
    const Rect outer = outsetRect(selection, selectionHandleBand);
    const Rect inner = outsetRect(selection, -selectionHandleBand);
    if (inner.width <= 0 || inner.height <= 0) {
        region.push_back(outer);
    } else {
        const double band = 2 * selectionHandleBand;
        region.push_back({outer.x, outer.y, outer.width, band});  // top
        region.push_back({outer.x, inner.maxY(), outer.width, band});  // bottom
        region.push_back({outer.x, inner.y, band, inner.height});  // left
        region.push_back({inner.maxX(), inner.y, band, inner.height});  // right
    }
    if (stripShown && !isEmptyRect(strip))
        region.push_back(strip.standardized());
    return region;
}

std::vector<Rect> selectionDrawnRegion(const Rect& selection, const Rect& strip, bool stripShown, double borderWidth)
{
    std::vector<Rect> region;
    if (isEmptyRect(selection))
        return region;
    const Rect s = selection.standardized();
    if (s.width <= 2 * borderWidth || s.height <= 2 * borderWidth) {
        region.push_back(s);
    } else {
        region.push_back({s.x, s.y, s.width, borderWidth});
        region.push_back({s.x, s.maxY() - borderWidth, s.width, borderWidth});
        region.push_back({s.x, s.y + borderWidth, borderWidth, s.height - 2 * borderWidth});
        region.push_back({s.maxX() - borderWidth, s.y + borderWidth, borderWidth, s.height - 2 * borderWidth});
    }
    if (stripShown && !isEmptyRect(strip))
        region.push_back(strip.standardized());
    return region;
}

Rect pickerSelectionRect(Point anchor, Point current, const Rect& bounds, Size minimum)
{
    if (isEmptyRect(bounds))
        return {};
    const Rect b = bounds.standardized();
    struct Span {
        double lower;
        double upper;
    };
    const auto axis = [](double a, double c, double lo, double hi, double minimumLength) {
        a = std::clamp(a, lo, hi);
        c = std::clamp(c, lo, hi);
        const double length = std::min(minimumLength, hi - lo);
        Span span{};
        if (a <= c) {
            span = {a, std::max(c, a + length)};
            if (span.upper > hi)
                span = {std::max(hi - length, lo), hi};
        } else {
            span = {std::min(a - length, c), a};
            if (span.lower < lo)
                span = {lo, std::min(lo + length, hi)};
        }
        return span;
    };
    const Span x = axis(anchor.x, current.x, b.minX(), b.maxX(), minimum.width);
    // The rule grows a click's rectangle upwards on screen: apply it with y counted up from the
    // bottom edge and turn the span back into y-down coordinates.
    const auto flip = [&](double y) { return b.minY() + b.maxY() - y; };
    const Span yUp = axis(flip(anchor.y), flip(current.y), b.minY(), b.maxY(), minimum.height);
    return {x.lower, flip(yUp.upper), x.upper - x.lower, yUp.upper - yUp.lower};
}

Rect pickerCommitRect(const Rect& panelRect, const Rect& panelFrame, const Rect& displayFrame)
{
    const Rect r = panelRect.standardized();
    return {r.x + panelFrame.x - displayFrame.x, r.y + panelFrame.y - displayFrame.y, r.width, r.height};
}

Rect globalFromDisplayLocal(const Rect& local, const Rect& displayFrame)
{
    const Rect r = local.standardized();
    return {r.x + displayFrame.x, r.y + displayFrame.y, r.width, r.height};
}

Rect displayLocalFromGlobal(const Rect& global, const Rect& displayFrame)
{
    const Rect r = global.standardized();
    return {r.x - displayFrame.x, r.y - displayFrame.y, r.width, r.height};
}

}  // namespace velmora::screen
