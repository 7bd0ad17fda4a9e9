#include "screen/support/test_windows.hpp"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace velmora::testing {

namespace {

template <class T>
struct Freed {
    T* value;
    ~Freed() { std::free(value); }
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

}  // namespace

platform::image::Image solidImage(int width, int height, Colour colour)
{
    std::vector<std::uint8_t> pixels;
    pixels.reserve(4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const auto premultiply = [&](std::uint8_t value) {
        return static_cast<std::uint8_t>((value * colour.alpha + 127) / 255);
    };
    for (int i = 0; i < width * height; ++i)
        pixels.insert(pixels.end(),
                      {premultiply(colour.red), premultiply(colour.green), premultiply(colour.blue), colour.alpha});
    return platform::image::Image(width, height, std::move(pixels));
}

platform::image::Image patternImage(int width, int height, std::uint8_t seed)
{
    std::vector<std::uint8_t> pixels;
    pixels.reserve(4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.insert(pixels.end(),
                          {static_cast<std::uint8_t>(x * 7 + seed), static_cast<std::uint8_t>(y * 11 + seed),
                           static_cast<std::uint8_t>((x ^ y) + 3 * seed), 255});
    return platform::image::Image(width, height, std::move(pixels));
}

struct TestDisplay::Impl {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_visualid_t argbVisual = 0;
    xcb_colormap_t argbColormap = XCB_NONE;

    void putImage(xcb_drawable_t window, std::uint8_t depth, const platform::image::Image& content)
    {
        // The bands go to a pixmap first and reach the window in one copy, so that a capture running
        // meanwhile sees the old content or the new one, never half of each.
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, depth, pixmap, window, static_cast<std::uint16_t>(content.width()),
                          static_cast<std::uint16_t>(content.height()));
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pixmap, 0, nullptr);
        // Bands small enough for any request size limit; BGRA in memory is the server's order here.
        const int rowsPerBand = std::max(1, 60000 / (4 * content.width()));
        std::vector<std::uint8_t> band;
        for (int top = 0; top < content.height(); top += rowsPerBand) {
            const int rows = std::min(rowsPerBand, content.height() - top);
            band.clear();
            for (int y = top; y < top + rows; ++y) {
                const std::uint8_t* row = content.row(y);
                for (int x = 0; x < content.width(); ++x)
                    band.insert(band.end(), {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]});
            }
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(content.width()),
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, depth,
                          static_cast<std::uint32_t>(band.size()), band.data());
        }
        xcb_copy_area(c, pixmap, window, gc, 0, 0, 0, 0, static_cast<std::uint16_t>(content.width()),
                      static_cast<std::uint16_t>(content.height()));
        xcb_free_gc(c, gc);
        xcb_free_pixmap(c, pixmap);
    }
};

TestDisplay::TestDisplay(const std::string& displayName) : impl_(std::make_unique<Impl>())
{
    int screenNumber = 0;
    impl_->c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(impl_->c))
        throw std::runtime_error("no X display");
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(impl_->c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&roots);
    impl_->screen = roots.data;
    for (auto depths = xcb_screen_allowed_depths_iterator(impl_->screen); depths.rem > 0; xcb_depth_next(&depths)) {
        if (depths.data->depth != 32)
            continue;
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
            if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                impl_->argbVisual = visuals.data->visual_id;
                break;
            }
        }
    }
    if (impl_->argbVisual != 0) {
        impl_->argbColormap = xcb_generate_id(impl_->c);
        xcb_create_colormap(impl_->c, XCB_COLORMAP_ALLOC_NONE, impl_->argbColormap, impl_->screen->root,
                            impl_->argbVisual);
    }
}

TestDisplay::~TestDisplay() { xcb_disconnect(impl_->c); }

std::uint32_t TestDisplay::root() const { return impl_->screen->root; }

std::uint32_t TestDisplay::firstOutput() const
{
    Freed<xcb_randr_get_screen_resources_current_reply_t> resources{xcb_randr_get_screen_resources_current_reply(
        impl_->c, xcb_randr_get_screen_resources_current(impl_->c, impl_->screen->root), nullptr)};
    if (!resources)
        return 0;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.value);
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.value); ++i) {
        Freed<xcb_randr_get_output_info_reply_t> info{xcb_randr_get_output_info_reply(
            impl_->c, xcb_randr_get_output_info(impl_->c, outputs[i], resources->config_timestamp), nullptr)};
        if (info && info->crtc != XCB_NONE)
            return outputs[i];
    }
    return 0;
}

std::uint32_t TestDisplay::createWindow(int x, int y, const platform::image::Image& content, std::uint32_t parent,
                                        bool translucent, bool mapped)
{
    xcb_connection_t* c = impl_->c;
    const xcb_window_t window = xcb_generate_id(c);
    if (parent == 0)
        parent = impl_->screen->root;
    if (translucent) {
        if (impl_->argbVisual == 0)
            throw std::runtime_error("no 32-bit visual");
        const std::uint32_t values[] = {0, 0, 1,
                                        impl_->argbColormap};  // background pixel, border pixel, override, colormap
        xcb_create_window(c, 32, window, parent, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(content.width()), static_cast<std::uint16_t>(content.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, impl_->argbVisual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
    } else {
        const std::uint32_t values[] = {1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, parent, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(content.width()),
                          static_cast<std::uint16_t>(content.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    }
    if (mapped)
        xcb_map_window(c, window);
    impl_->putImage(window, translucent ? 32 : impl_->screen->root_depth, content);
    sync();
    return window;
}

void TestDisplay::paint(std::uint32_t window, const platform::image::Image& content)
{
    Freed<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(impl_->c, xcb_get_geometry(impl_->c, window), nullptr)};
    impl_->putImage(window, geometry ? geometry->depth : impl_->screen->root_depth, content);
    sync();
}

void TestDisplay::map(std::uint32_t window)
{
    xcb_map_window(impl_->c, window);
    sync();
}

void TestDisplay::unmap(std::uint32_t window)
{
    xcb_unmap_window(impl_->c, window);
    sync();
}

void TestDisplay::move(std::uint32_t window, int x, int y)
{
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(impl_->c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
}

void TestDisplay::destroy(std::uint32_t window)
{
    xcb_destroy_window(impl_->c, window);
    sync();
}

void TestDisplay::redirectAutomatically()
{
    Freed<xcb_composite_query_version_reply_t> version{
        xcb_composite_query_version_reply(impl_->c, xcb_composite_query_version(impl_->c, 0, 4), nullptr)};
    xcb_composite_redirect_subwindows(impl_->c, impl_->screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    sync();
}

bool TestDisplay::disableOutput(std::uint32_t output)
{
    Freed<xcb_randr_get_output_info_reply_t> info{xcb_randr_get_output_info_reply(
        impl_->c, xcb_randr_get_output_info(impl_->c, output, XCB_CURRENT_TIME), nullptr)};
    if (!info || info->crtc == XCB_NONE)
        return false;
    Freed<xcb_randr_set_crtc_config_reply_t> reply{xcb_randr_set_crtc_config_reply(
        impl_->c,
        xcb_randr_set_crtc_config(impl_->c, info->crtc, XCB_CURRENT_TIME, XCB_CURRENT_TIME, 0, 0, XCB_NONE,
                                  XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr)};
    sync();
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

void TestDisplay::sync()
{
    Freed<xcb_get_input_focus_reply_t> reply{
        xcb_get_input_focus_reply(impl_->c, xcb_get_input_focus(impl_->c), nullptr)};
}

}  // namespace velmora::testing
