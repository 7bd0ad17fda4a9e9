// Reads a region of one display as the other windows draw it, leaving out given windows, without
// hiding them or touching what is on screen: with the root's subwindows redirected (Composite,
// automatic), each window's own pixmap is composed bottom to top with RENDER over the root
// background, so the pixels beneath a left-out window are those of the windows under it. Holds its
// own X connection; the server drops the redirection when it closes. One thread at a time.
#pragma once

#include "platform/image/image.hpp"
#include "platform/screen/displays.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace velmora::platform::screen {

struct GrabberOptions {
    std::string displayName;  // empty: $DISPLAY
    bool useSharedMemory = true;  // MIT-SHM read-back where the server offers it, else GetImage
};

// A region of the output in pixels relative to its top-left corner, and the size of the image it
// becomes (scaled when the sizes differ).
struct GrabRequest {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t outputWidth = 0;
    std::int32_t outputHeight = 0;
};

class RegionGrabber {
public:
    // Connects, checks the extensions and the output, and redirects the root's subwindows.
    // Throws ScreenPlatformError.
    explicit RegionGrabber(std::uint32_t outputID, GrabberOptions options = {});
    ~RegionGrabber();
    RegionGrabber(const RegionGrabber&) = delete;
    RegionGrabber& operator=(const RegionGrabber&) = delete;

    // The output's rectangle in root pixels as last seen; nothing once it is gone or disabled.
    const std::optional<PixelRect>& outputBounds() const;

    // Composes the region without the top-level ancestors of `excluded` (resolved now, so a window
    // manager's frame around one, or one mapped since, stays out) and reads it back. False when
    // nothing could be read.
    bool grab(const GrabRequest& request, const std::set<std::uint32_t>& excluded);
    // The last grab's pixels as the server stores them (4 bytes a pixel, rows packed), and as an
    // image.
    std::span<const std::uint8_t> pixels() const;
    image::Image image() const;

    enum class EventOutcome { ok, outputGone, connectionLost };
    // Handles what the server sent: X errors about windows that vanished are dropped; a RandR
    // change refreshes the output's rectangle.
    EventOutcome processEvents();
    int fileDescriptor() const;
    bool usesSharedMemory() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform::screen
