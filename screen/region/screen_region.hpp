// What screen translation looks at: a rectangle of one display with the epoch of its framing, and
// the form in which the last framing is remembered across launches.
#pragma once

#include "screen/region/geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::screen {

struct ScreenRegion {
    std::uint32_t displayID = 0;  // the display's output identifier
    Rect rect;  // in points, relative to the display's top-left corner
    std::int64_t epoch = 0;  // changed by the region's owner with every new rectangle

    friend bool operator==(const ScreenRegion&, const ScreenRegion&) = default;

    // The rectangle fitted into `bounds`: at least 240 × 120 points unless the bounds are
    // smaller, never larger than the bounds and always inside them; a rectangle that fits
    // already comes back as it was, standardized.
    static Rect clampedRect(const Rect& rect, const Rect& bounds);
};

struct PersistedRegion {
    std::string displayUUID;  // upper-case 8-4-4-4-12 text of the display's UUID
    Rect rect;

    friend bool operator==(const PersistedRegion&, const PersistedRegion&) = default;
};

// {"displayUUID": "...", "rect": [[x, y], [width, height]]}; keys in no particular order.
std::string encodePersistedRegion(const PersistedRegion& region);
// Other keys are ignored; a missing key, a value of the wrong kind or text that is not JSON gives
// nothing.
std::optional<PersistedRegion> decodePersistedRegion(std::string_view json);

}  // namespace velmora::screen

template <>
struct std::hash<velmora::screen::ScreenRegion> {
    std::size_t operator()(const velmora::screen::ScreenRegion& region) const noexcept;
};

template <>
struct std::hash<velmora::screen::PersistedRegion> {
    std::size_t operator()(const velmora::screen::PersistedRegion& region) const noexcept;
};
