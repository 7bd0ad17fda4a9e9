// A frame reduced to a 16 × 16 grey thumbnail, compared by the mean difference of its cells.
#pragma once

#include "platform/image/image.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::screen {

struct ScreenContentFingerprint {
    std::vector<std::uint8_t> cells;  // 256 grey levels, row by row from the top; 0 black, 255 white

    // Each cell is the area average of Rec. 601 luma over the part of the image it covers, every
    // pixel counted with the share of it that falls in the cell, rounded to 8 bits. None for an
    // empty image.
    static std::optional<ScreenContentFingerprint> make(const platform::image::Image& image);

    // Mean absolute difference of the cells, 0 to 255; 255 when they cannot be compared.
    double distance(const ScreenContentFingerprint& to) const;

    friend bool operator==(const ScreenContentFingerprint&, const ScreenContentFingerprint&) = default;
};

}  // namespace velmora::screen
