// Private to platform/screen's sources: an XCB connection checked for what capture needs. Nothing
// outside this folder includes XCB.
#pragma once

#include "platform/screen/displays.hpp"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

namespace velmora::platform::screen::detail {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct FormatInfo {
    xcb_render_pictformat_t id = 0;
    std::uint8_t depth = 0;
    bool hasAlpha = false;
    xcb_render_directformat_t direct{};
};

class XcbSession {
public:
    // Connects and checks the extensions; throws ScreenPlatformError.
    explicit XcbSession(const std::string& displayName);
    ~XcbSession();
    XcbSession(const XcbSession&) = delete;
    XcbSession& operator=(const XcbSession&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }
    xcb_screen_t* screen() const { return screen_; }
    std::uint8_t randrFirstEvent() const { return randrFirstEvent_; }
    bool hasSharedMemory() const { return hasSharedMemory_; }

    const FormatInfo* formatOfVisual(xcb_visualid_t visual) const;
    // A plain format of `depth` (no alpha below 32), for pixmaps that have no visual.
    const FormatInfo* formatOfDepth(std::uint8_t depth) const;

    std::vector<DisplayInfo> displays() const;
    // The output's CRTC rectangle; nothing when the output is gone or disabled.
    std::optional<PixelRect> outputBounds(xcb_randr_output_t output) const;

    xcb_atom_t atom(const char* name) const;

private:
    void loadFormats();

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::uint8_t randrFirstEvent_ = 0;
    bool hasSharedMemory_ = false;
    std::unordered_map<xcb_visualid_t, FormatInfo> visualFormats_;
    std::unordered_map<xcb_render_pictformat_t, FormatInfo> formats_;
};

}  // namespace velmora::platform::screen::detail
