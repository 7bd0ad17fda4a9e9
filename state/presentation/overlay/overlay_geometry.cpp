#include "state/presentation/overlay/overlay_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::state::overlay {

bool isEmpty(const Rect& rect) { return !(rect.width > 0) || !(rect.height > 0); }

bool contains(const Rect& rect, double x, double y)
{
    return !isEmpty(rect) && x >= rect.x && x <= rect.x + rect.width && y >= rect.y && y <= rect.y + rect.height;
}

std::optional<Rect> usableSavedFrame(const std::optional<Rect>& saved)
{
    if (!saved)
        return std::nullopt;
    const auto coordinate = [](double value) { return std::isfinite(value) && std::abs(value) <= largestCoordinate; };
    const auto size = [](double value) { return std::isfinite(value) && value >= 1 && value <= largestCoordinate; };
    if (!coordinate(saved->x) || !coordinate(saved->y) || !size(saved->width) || !size(saved->height))
        return std::nullopt;
    return saved;
}

Rect defaultPanelFrame(const std::optional<Rect>& primaryAvailable)
{
    const Rect area = primaryAvailable.value_or(screenlessArea);
    const double width = std::min(0.7 * area.width, maximumDefaultPanelWidth);
    return {area.x + area.width / 2 - width / 2, area.y + area.height - defaultBottomOffset, width, defaultPanelHeight};
}

Rect initialPanelFrame(const std::optional<Rect>& saved, std::span<const Rect> availableAreas,
                       const std::optional<Rect>& primaryAvailable)
{
    if (const auto frame = usableSavedFrame(saved)) {
        for (const auto& area : availableAreas) {
            const double overlapWidth =
                std::min(frame->x + frame->width, area.x + area.width) - std::max(frame->x, area.x);
            const double overlapHeight =
                std::min(frame->y + frame->height, area.y + area.height) - std::max(frame->y, area.y);
            if (overlapWidth >= minimumVisibleWidth && overlapHeight >= minimumVisibleHeight)
                return *frame;
        }
    }
    return defaultPanelFrame(primaryAvailable);
}

std::string_view zoneName(ResizeZone zone)
{
    switch (zone) {
    case ResizeZone::left: return "left";
    case ResizeZone::right: return "right";
    case ResizeZone::top: return "top";
    case ResizeZone::bottom: return "bottom";
    case ResizeZone::topLeft: return "topLeft";
    case ResizeZone::topRight: return "topRight";
    case ResizeZone::bottomLeft: return "bottomLeft";
    case ResizeZone::bottomRight: return "bottomRight";
    }
    return "bottomRight";
}

Rect handleReach(const Rect& card, double panelWidth, double panelHeight, VisiblePlate plate)
{
    if (isEmpty(card) || plate == VisiblePlate::card)
        return isEmpty(card) ? Rect{} : card;
    const double left = std::min(card.x, 0.0), right = std::max(card.x + card.width, panelWidth);
    const double top = plate == VisiblePlate::wholePanel ? std::min(card.y, 0.0) : card.y;
    const double bottom = std::max(card.y + card.height, panelHeight);
    return {left, top, right - left, bottom - top};
}

std::optional<ResizeZone> zoneAt(const Rect& card, const Rect& reach, double x, double y)
{
    if (isEmpty(card) || !contains(reach, x, y))
        return std::nullopt;
    const double minX = card.x, maxX = card.x + card.width, maxY = card.y + card.height;
    const bool nearBottomCorner = y >= maxY - cornerHandleSize;
    if (x <= minX + cornerHandleSize && nearBottomCorner)
        return ResizeZone::bottomLeft;
    if (x >= maxX - cornerHandleSize && nearBottomCorner)
        return ResizeZone::bottomRight;
    if (x <= minX + edgeHandleSize)
        return ResizeZone::left;
    if (x >= maxX - edgeHandleSize)
        return ResizeZone::right;
    if (y >= maxY - edgeHandleSize)
        return ResizeZone::bottom;
    return std::nullopt;
}

Rect resizedFrame(const ResizeSession& session, double x, double y, double minimumWidth, double minimumHeight)
{
    const Rect& start = session.startFrame;
    const double dx = x - session.startX;
    const double dy = y - session.startY;
    Rect frame = start;
    switch (session.zone) {
    case ResizeZone::left:
    case ResizeZone::topLeft:
    case ResizeZone::bottomLeft:
        frame.width = std::max(start.width - dx, minimumWidth);
        frame.x = start.x + start.width - frame.width;
        break;
    case ResizeZone::right:
    case ResizeZone::topRight:
    case ResizeZone::bottomRight: frame.width = std::max(start.width + dx, minimumWidth); break;
    case ResizeZone::top:
    case ResizeZone::bottom: break;
    }
    switch (session.zone) {
    case ResizeZone::top:
    case ResizeZone::topLeft:
    case ResizeZone::topRight:
        frame.height = std::max(start.height - dy, minimumHeight);
        frame.y = start.y + start.height - frame.height;
        break;
    case ResizeZone::bottom:
    case ResizeZone::bottomLeft:
    case ResizeZone::bottomRight: frame.height = std::max(start.height + dy, minimumHeight); break;
    case ResizeZone::left:
    case ResizeZone::right: break;
    }
    return frame;
}

}  // namespace velmora::state::overlay
