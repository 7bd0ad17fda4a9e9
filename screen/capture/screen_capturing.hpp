// The region capture contract the screen pipeline holds, its errors and the frame stream it gives.
#pragma once

#include "runtime/cancellation.hpp"
#include "screen/capture/captured_frame.hpp"
#include "screen/capture/frame_mailbox.hpp"
#include "screen/region/screen_region.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velmora::screen {

enum class ScreenCaptureErrorCode {
    displayUnavailable,  // the region's display is not listed
    permissionDenied,  // the screen cannot be read here (no X11 display, Xwayland, missing extensions)
    startTimedOut,  // preparing or starting the capture took longer than its limit
    streamUnavailable,  // a later start or stop overtook the start, or the capture could not be set up
};

class ScreenCaptureError : public std::runtime_error {
public:
    explicit ScreenCaptureError(ScreenCaptureErrorCode code);
    ScreenCaptureErrorCode code() const noexcept { return code_; }

private:
    ScreenCaptureErrorCode code_;
};

class ScreenCapturing {
public:
    virtual ~ScreenCapturing() = default;
    // Ends a running capture first, then captures `region` without the listed windows. Throws
    // ScreenCaptureError.
    virtual runtime::Awaitable<FrameStream> start(ScreenRegion region,
                                                  std::vector<std::uint32_t> excludingWindowIDs) = 0;
    // Changes the windows left out of the running capture; order and duplicates do not matter.
    virtual runtime::Awaitable<void> updateExclusions(std::vector<std::uint32_t> windowIDs) = 0;
    // Ends the capture, if any; its frame stream finishes. Never fails.
    virtual runtime::Awaitable<void> stop() = 0;
};

}  // namespace velmora::screen
