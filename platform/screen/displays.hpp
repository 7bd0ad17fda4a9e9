// The displays of the X11 screen as RandR lists them, and whether the screen can be captured here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::screen {

enum class ScreenPlatformErrorCode {
    noDisplay,  // no X display named, or none reachable
    xwayland,  // the X server is Xwayland: its root holds only X11 clients
    missingExtension,  // Composite 0.2, RENDER, XFIXES 2 or RandR 1.3 is missing
    outputNotListed,  // the output is gone or has no enabled CRTC
    noPixels,  // the pixels could not be read back
    setupFailed,  // anything else while setting a capture up
};

std::string_view toString(ScreenPlatformErrorCode code);

class ScreenPlatformError : public std::runtime_error {
public:
    explicit ScreenPlatformError(ScreenPlatformErrorCode code);
    ScreenPlatformErrorCode code() const noexcept { return code_; }

private:
    ScreenPlatformErrorCode code_;
};

// A rectangle of whole pixels.
struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct DisplayInfo {
    std::uint32_t id = 0;  // the RandR output's XID
    std::string connector;  // the output's name ("HDMI-1"; Xvfb's is "screen")
    std::string uuid;  // upper-case 8-4-4-4-12 text, stable across sessions
    PixelRect bounds;  // the CRTC's rectangle in root pixels
};

// Outputs with an enabled CRTC, in RandR's order. Throws ScreenPlatformError when the screen
// cannot be captured at all. An empty name means $DISPLAY.
std::vector<DisplayInfo> listDisplays(const std::string& displayName = {});

// Why capture cannot work on this display server, or nothing when it can.
std::optional<ScreenPlatformErrorCode> captureRefusal(const std::string& displayName = {});

// The name-based (SHA-1) UUID of a display: of its EDID when it has one, else of its connector name.
std::string displayUUID(std::span<const std::uint8_t> edid, std::string_view connector);

}  // namespace velmora::platform::screen
