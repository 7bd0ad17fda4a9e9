#pragma once
// Plain XCB windows with known pixels at exact positions (override-redirect, so no window manager
// moves them), for screen capture tests.

#include "platform/image/image.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace velmora::testing {

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
};

// An opaque image of one colour, or premultiplied for a translucent one.
platform::image::Image solidImage(int width, int height, Colour colour);
// Distinct colours everywhere, so that any shift or mix-up shows.
platform::image::Image patternImage(int width, int height, std::uint8_t seed);

class TestDisplay {
public:
    // Connects to `displayName` (empty: $DISPLAY); throws std::runtime_error.
    explicit TestDisplay(const std::string& displayName = {});
    ~TestDisplay();
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    std::uint32_t root() const;
    // The first RandR output that has a CRTC.
    std::uint32_t firstOutput() const;

    // A mapped window showing `content` at (x, y) of `parent` (0: the root). With `translucent`,
    // a 32-bit ARGB window whose premultiplied pixels are `content`.
    std::uint32_t createWindow(int x, int y, const platform::image::Image& content, std::uint32_t parent = 0,
                               bool translucent = false, bool mapped = true);
    void paint(std::uint32_t window, const platform::image::Image& content);
    void map(std::uint32_t window);
    void unmap(std::uint32_t window);
    void move(std::uint32_t window, int x, int y);
    void destroy(std::uint32_t window);
    // Keeps every window's pixels in a pixmap of its own from now on, as a compositing manager
    // would, so that covered parts are never lost.
    void redirectAutomatically();
    // Switches the output's CRTC off, as unplugging a monitor would; false when the server refuses.
    bool disableOutput(std::uint32_t output);
    // Returns once the server has handled every request sent so far.
    void sync();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
