// Where the subtitle panel opens, which part of its card resizes it and how a resize changes its
// frame. Geometry is in logical pixels with the origin at the top left and y growing downwards.
#pragma once

#include "core/preferences/persisted_preferences.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace velmora::state::overlay {

using Rect = core::OverlayFrame;

inline constexpr double minimumPanelWidth = 240;
inline constexpr double minimumPanelHeight = 120;
inline constexpr double defaultPanelHeight = 150;
inline constexpr double maximumDefaultPanelWidth = 960;
// The space kept between the panel's bottom and the available area's bottom, panel included.
inline constexpr double defaultBottomOffset = 220;
// A saved frame must overlap one screen's available area by at least this much to be reused.
inline constexpr double minimumVisibleWidth = 100;
inline constexpr double minimumVisibleHeight = 40;
// X11 window geometry is 16-bit.
inline constexpr double largestCoordinate = 32767;

inline constexpr Rect screenlessArea{0, 0, 1440, 900};

bool isEmpty(const Rect& rect);
bool contains(const Rect& rect, double x, double y);

// A stored frame that an X11 window can take, or none: a coordinate outside ±32767, a size below 1
// or beyond 32767, or a non-finite number counts as no saved frame.
std::optional<Rect> usableSavedFrame(const std::optional<Rect>& saved);

// Centred near the bottom of `primaryAvailable` (the screenless area without a screen).
Rect defaultPanelFrame(const std::optional<Rect>& primaryAvailable);

// The saved frame, unchanged, when it overlaps one screen's available area by at least 100 × 40;
// otherwise the default frame on the primary screen.
Rect initialPanelFrame(const std::optional<Rect>& saved, std::span<const Rect> availableAreas,
                       const std::optional<Rect>& primaryAvailable);

enum class ResizeZone { left, right, top, bottom, topLeft, topRight, bottomLeft, bottomRight };

std::string_view zoneName(ResizeZone zone);

inline constexpr double cornerHandleSize = 36;
inline constexpr double edgeHandleSize = 24;

// What of the panel a person sees as the card, and so where a press on its edge lands: the card
// alone (a window cut to it without a compositor), the card and the shadow in the inset around it,
// or the whole panel (the opaque backplate fills it black).
enum class VisiblePlate { card, cardAndShadow, wholePanel };

// The part of the panel the handles reach over: the card; with its shadow also the inset beside
// and below it, out to the panel's left, right and bottom edges; with the opaque backplate the
// whole panel. Empty while the card is.
Rect handleReach(const Rect& card, double panelWidth, double panelHeight, VisiblePlate plate);

// The handle under a point of the panel, given the card's rectangle and the handles' reach in the
// same coordinates. Only the left, right and bottom edges and the two bottom corners are handles,
// their strips and squares measured inwards from the card's edges and taking in everything of the
// reach beyond those edges; the first match of corner, left, right, bottom wins; all bounds are
// inclusive.
std::optional<ResizeZone> zoneAt(const Rect& card, const Rect& reach, double x, double y);

// One handle drag: the zone grabbed and the frame and pointer at the press.
struct ResizeSession {
    ResizeZone zone = ResizeZone::bottomRight;
    Rect startFrame;
    double startX = 0;
    double startY = 0;
};

// The frame for the pointer at (x, y): deltas are taken from the session's start; the edge opposite
// the dragged one stays put, also when the minimum size stops the drag. No maximum, no clamping.
Rect resizedFrame(const ResizeSession& session, double x, double y, double minimumWidth = minimumPanelWidth,
                  double minimumHeight = minimumPanelHeight);

}  // namespace velmora::state::overlay
