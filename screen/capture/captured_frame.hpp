// One still of a region capture: its status, the image of a complete frame, the region epoch it was
// captured for and when it was delivered.
#pragma once

#include "platform/image/image.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::screen {

// The statuses a frame may carry; a frame keeps its raw number even when it is none of these.
enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct CapturedFrame {
    std::optional<platform::image::Image> image;  // only for a complete frame
    std::int64_t status = static_cast<std::int64_t>(FrameStatus::complete);
    std::int64_t regionEpoch = 0;
    std::chrono::system_clock::time_point capturedAt;

    bool is(FrameStatus s) const { return status == static_cast<std::int64_t>(s); }
};

}  // namespace velmora::screen
