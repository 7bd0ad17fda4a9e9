// What the capture service needs of the platform: a display's filter prepared for a set of windows
// to leave out, and streams that capture a region through such a filter into a FrameOutput. The
// service's logic (fencing, time limits, exclusion refreshes) sits on top and does not care how the
// platform does it; tests give it a fake with controllable latency.
#pragma once

#include "runtime/cancellation.hpp"
#include "screen/capture/frame_output.hpp"
#include "screen/region/geometry.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

namespace velmora::screen {

using WindowIDs = std::set<std::uint32_t>;

// A display with the windows to leave out of it, and its pixels per point.
struct PreparedCaptureFilter {
    std::uint32_t displayID = 0;
    WindowIDs excludedWindowIDs;
    double pixelScale = 1.0;
    friend bool operator==(const PreparedCaptureFilter&, const PreparedCaptureFilter&) = default;
};

struct StreamConfiguration {
    Rect sourceRect;  // points relative to the display
    double scale = 1.0;  // output pixels per point: the pixel scale, at least 1
    std::int64_t width = 0;  // output pixels
    std::int64_t height = 0;
    bool showsCursor = false;
    int queueDepth = 3;
    std::chrono::milliseconds minimumFrameInterval{200};  // at most five frames a second
    bool capturesAudio = false;
    friend bool operator==(const StreamConfiguration&, const StreamConfiguration&) = default;
};

// The configuration of a stream of `rect` on a display of `pixelScale`: output sizes are the scale
// times the rectangle's, rounded half away from zero; a scale of at most 1 counts as 1.
StreamConfiguration makeStreamConfiguration(const Rect& rect, double pixelScale);

class ScreenCaptureStream {
public:
    virtual ~ScreenCaptureStream() = default;
    // True once frames flow; false when the start failed.
    virtual runtime::Awaitable<bool> start() = 0;
    virtual runtime::Awaitable<void> stop() = 0;
    // Leaves out another set of windows from now on, without restarting.
    virtual runtime::Awaitable<void> updateFilter(PreparedCaptureFilter filter) = 0;
};

class ScreenCaptureBackend {
public:
    virtual ~ScreenCaptureBackend() = default;
    // Throws ScreenCaptureError: permissionDenied when the screen cannot be read at all,
    // displayUnavailable when the display is not listed.
    virtual runtime::Awaitable<PreparedCaptureFilter> prepare(std::uint32_t displayID, WindowIDs excluded) = 0;
    // A stream not yet started that delivers into `output`; throws ScreenCaptureError
    // (streamUnavailable) when the output cannot be attached.
    virtual std::shared_ptr<ScreenCaptureStream> makeStream(const PreparedCaptureFilter& filter,
                                                            const StreamConfiguration& configuration,
                                                            std::shared_ptr<FrameOutput> output) = 0;
};

}  // namespace velmora::screen
