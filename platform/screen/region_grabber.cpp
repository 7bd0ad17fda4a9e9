#include "platform/screen/region_grabber.hpp"

#include "platform/screen/detail/xcb_session.hpp"

#include <xcb/shape.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora::platform::screen {

using detail::FormatInfo;
using detail::Reply;
using detail::XcbSession;

namespace {

// How deep a left-out window may sit below the root before it is given up on.
constexpr int deepestAncestry = 32;

struct Window {
    xcb_window_t id = XCB_NONE;
    const FormatInfo* format = nullptr;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;  // outer, borders included
    std::int32_t height = 0;
    std::int32_t border = 0;
};

bool intersects(const Window& window, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height)
{
    return window.x < x + width && x < window.x + window.width && window.y < y + height && y < window.y + window.height;
}

xcb_render_fixed_t fixed(double value) { return static_cast<xcb_render_fixed_t>(value * 65536.0); }

}  // namespace

struct RegionGrabber::Impl {
    Impl(std::uint32_t outputID, GrabberOptions options) : session(options.displayName), output(outputID)
    {
        bounds = session.outputBounds(output);
        if (!bounds)
            throw ScreenPlatformError(ScreenPlatformErrorCode::outputNotListed);
        xcb_connection_t* c = session.connection();
        const std::uint8_t depth = session.screen()->root_depth;
        destinationFormat = session.formatOfVisual(session.screen()->root_visual);
        int bitsPerPixel = 0;
        for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); it.rem > 0; xcb_format_next(&it)) {
            if (it.data->depth == depth)
                bitsPerPixel = it.data->bits_per_pixel;
        }
        if (destinationFormat == nullptr || bitsPerPixel != 32 || destinationFormat->direct.red_mask != 0xff ||
            destinationFormat->direct.green_mask != 0xff || destinationFormat->direct.blue_mask != 0xff)
            throw ScreenPlatformError(ScreenPlatformErrorCode::setupFailed);
        leastSignificantFirst = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;

        auto redirect = xcb_composite_redirect_subwindows_checked(c, session.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        if (Reply<xcb_generic_error_t> error{xcb_request_check(c, redirect)})
            throw ScreenPlatformError(ScreenPlatformErrorCode::setupFailed);
        xcb_randr_select_input(c, session.root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        rootPixmapAtom = session.atom("_XROOTPMAP_ID");
        useSharedMemory = options.useSharedMemory && session.hasSharedMemory();
        xcb_flush(c);
    }

    ~Impl()
    {
        releaseSharedMemory();
        xcb_connection_t* c = session.connection();
        for (auto [picture, pixmap] :
             {std::pair{composedPicture, composedPixmap}, std::pair{scaledPicture, scaledPixmap}}) {
            if (picture != XCB_NONE)
                xcb_render_free_picture(c, picture);
            if (pixmap != XCB_NONE)
                xcb_free_pixmap(c, pixmap);
        }
        xcb_flush(c);
    }

    // A pixmap and picture of the root's depth, made again only when the size changes.
    void ensureTarget(xcb_pixmap_t& pixmap, xcb_render_picture_t& picture, std::int32_t& width, std::int32_t& height,
                      std::int32_t wantedWidth, std::int32_t wantedHeight)
    {
        if (pixmap != XCB_NONE && width == wantedWidth && height == wantedHeight)
            return;
        xcb_connection_t* c = session.connection();
        if (picture != XCB_NONE)
            xcb_render_free_picture(c, picture);
        if (pixmap != XCB_NONE)
            xcb_free_pixmap(c, pixmap);
        pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, session.screen()->root_depth, pixmap, session.root(),
                          static_cast<std::uint16_t>(wantedWidth), static_cast<std::uint16_t>(wantedHeight));
        picture = xcb_generate_id(c);
        // Edge pixels repeat outwards, so that scaling does not blend black into the borders.
        const std::uint32_t repeat = XCB_RENDER_REPEAT_PAD;
        xcb_render_create_picture(c, picture, pixmap, destinationFormat->id, XCB_RENDER_CP_REPEAT, &repeat);
        width = wantedWidth;
        height = wantedHeight;
    }

    // The viewable top-level windows, bottom to top.
    std::vector<Window> topLevelWindows()
    {
        xcb_connection_t* c = session.connection();
        std::vector<Window> windows;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, session.root()), nullptr));
        if (!tree)
            return windows;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> attributes(static_cast<std::size_t>(count));
        std::vector<xcb_get_geometry_cookie_t> geometries(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            attributes[static_cast<std::size_t>(i)] = xcb_get_window_attributes(c, children[i]);
            geometries[static_cast<std::size_t>(i)] = xcb_get_geometry(c, children[i]);
        }
        for (int i = 0; i < count; ++i) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_window_attributes_reply_t> attribute(
                xcb_get_window_attributes_reply(c, attributes[static_cast<std::size_t>(i)], &error));
            std::free(error);
            error = nullptr;
            Reply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c, geometries[static_cast<std::size_t>(i)], &error));
            std::free(error);
            // A window that vanished meanwhile has no replies and is skipped.
            if (!attribute || !geometry || attribute->map_state != XCB_MAP_STATE_VIEWABLE ||
                attribute->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
                continue;
            const FormatInfo* format = session.formatOfVisual(attribute->visual);
            if (format == nullptr)
                continue;
            const std::int32_t border = geometry->border_width;
            windows.push_back(Window{children[i], format, geometry->x, geometry->y, geometry->width + 2 * border,
                                     geometry->height + 2 * border, border});
        }
        return windows;
    }

    // The children of the root that hold each of `excluded`, or are one.
    std::set<xcb_window_t> excludedTopLevels(const std::set<std::uint32_t>& excluded)
    {
        xcb_connection_t* c = session.connection();
        std::set<xcb_window_t> result;
        std::vector<xcb_window_t> current;
        for (const auto window : excluded) {
            if (window != XCB_NONE && window != session.root())
                current.push_back(window);
        }
        for (int depth = 0; depth < deepestAncestry && !current.empty(); ++depth) {
            std::vector<xcb_query_tree_cookie_t> cookies;
            cookies.reserve(current.size());
            for (const auto window : current)
                cookies.push_back(xcb_query_tree(c, window));
            std::vector<xcb_window_t> parents;
            for (std::size_t i = 0; i < current.size(); ++i) {
                xcb_generic_error_t* error = nullptr;
                Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, cookies[i], &error));
                std::free(error);
                if (!tree || tree->parent == XCB_NONE)
                    continue;
                if (tree->parent == session.root())
                    result.insert(current[i]);
                else
                    parents.push_back(tree->parent);
            }
            current = std::move(parents);
        }
        return result;
    }

    void drawBackground(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height)
    {
        xcb_connection_t* c = session.connection();
        xcb_pixmap_t background = XCB_NONE;
        if (rootPixmapAtom != XCB_ATOM_NONE) {
            Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
                c, xcb_get_property(c, 0, session.root(), rootPixmapAtom, XCB_ATOM_PIXMAP, 0, 1), nullptr));
            if (property && property->format == 32 && xcb_get_property_value_length(property.get()) >= 4)
                std::memcpy(&background, xcb_get_property_value(property.get()), sizeof background);
        }
        const FormatInfo* format = nullptr;
        if (background != XCB_NONE) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, background), &error));
            std::free(error);
            if (geometry)
                format = session.formatOfDepth(geometry->depth);
        }
        const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, composedPicture, xcb_render_color_t{0, 0, 0, 0xffff}, 1,
                                   &all);
        if (format == nullptr)
            return;
        const xcb_render_picture_t picture = xcb_generate_id(c);
        const std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
        xcb_render_create_picture(c, picture, background, format->id, XCB_RENDER_CP_REPEAT, &repeat);
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, XCB_NONE, composedPicture,
                             static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0, 0, 0, 0,
                             static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
        xcb_render_free_picture(c, picture);
    }

    void drawWindow(const Window& window, std::int32_t x, std::int32_t y)
    {
        xcb_connection_t* c = session.connection();
        // Requests about a window that vanishes meanwhile fail one by one and draw nothing; their
        // errors are dropped with the events.
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, window.id, pixmap);
        const xcb_render_picture_t picture = xcb_generate_id(c);
        xcb_render_create_picture(c, picture, pixmap, window.format->id, 0, nullptr);
        const xcb_xfixes_region_t shape = xcb_generate_id(c);
        xcb_xfixes_create_region_from_window(c, shape, window.id, XCB_SHAPE_SK_BOUNDING);
        xcb_xfixes_set_picture_clip_region(c, composedPicture, shape,
                                           static_cast<std::int16_t>(window.x + window.border - x),
                                           static_cast<std::int16_t>(window.y + window.border - y));
        const std::uint8_t op = window.format->hasAlpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
        xcb_render_composite(c, op, picture, XCB_NONE, composedPicture, 0, 0, 0, 0,
                             static_cast<std::int16_t>(window.x - x), static_cast<std::int16_t>(window.y - y),
                             static_cast<std::uint16_t>(window.width), static_cast<std::uint16_t>(window.height));
        xcb_xfixes_set_picture_clip_region(c, composedPicture, XCB_NONE, 0, 0);
        xcb_xfixes_destroy_region(c, shape);
        xcb_render_free_picture(c, picture);
        xcb_free_pixmap(c, pixmap);
    }

    void scaleInto(std::int32_t width, std::int32_t height, const GrabRequest& request)
    {
        xcb_connection_t* c = session.connection();
        ensureTarget(scaledPixmap, scaledPicture, scaledWidth, scaledHeight, request.outputWidth, request.outputHeight);
        const xcb_render_transform_t transform{fixed(static_cast<double>(width) / request.outputWidth),
                                               0,
                                               0,
                                               0,
                                               fixed(static_cast<double>(height) / request.outputHeight),
                                               0,
                                               0,
                                               0,
                                               fixed(1)};
        xcb_render_set_picture_transform(c, composedPicture, transform);
        static constexpr char bilinear[] = "bilinear";
        xcb_render_set_picture_filter(c, composedPicture, sizeof bilinear - 1, bilinear, 0, nullptr);
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, composedPicture, XCB_NONE, scaledPicture, 0, 0, 0, 0, 0, 0,
                             static_cast<std::uint16_t>(request.outputWidth),
                             static_cast<std::uint16_t>(request.outputHeight));
        const xcb_render_transform_t identity{fixed(1), 0, 0, 0, fixed(1), 0, 0, 0, fixed(1)};
        xcb_render_set_picture_transform(c, composedPicture, identity);
    }

    bool ensureSharedMemory(std::size_t bytes)
    {
        if (shmAddress != nullptr && shmSize >= bytes)
            return true;
        releaseSharedMemory();
        xcb_connection_t* c = session.connection();
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(c);
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0)));
        // Marked for removal at once: it goes away when both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            shmdt(address);
            return false;
        }
        shmSegment = segment;
        shmAddress = static_cast<std::uint8_t*>(address);
        shmSize = bytes;
        return true;
    }

    void releaseSharedMemory()
    {
        if (shmAddress == nullptr)
            return;
        xcb_shm_detach(session.connection(), shmSegment);
        shmdt(shmAddress);
        shmAddress = nullptr;
        shmSize = 0;
    }

    bool readBack(xcb_pixmap_t pixmap, std::int32_t width, std::int32_t height)
    {
        xcb_connection_t* c = session.connection();
        const std::size_t bytes = 4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        if (useSharedMemory && !ensureSharedMemory(bytes))
            useSharedMemory = false;
        if (useSharedMemory) {
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, pixmap, 0, 0, static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment, 0),
                nullptr));
            if (!reply)
                return false;
            pixels.assign(shmAddress, shmAddress + bytes);
        } else {
            Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
                c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, static_cast<std::uint16_t>(width),
                              static_cast<std::uint16_t>(height), ~0u),
                nullptr));
            if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes)
                return false;
            const std::uint8_t* data = xcb_get_image_data(reply.get());
            pixels.assign(data, data + bytes);
        }
        pixelsWidth = width;
        pixelsHeight = height;
        return true;
    }

    bool grab(const GrabRequest& request, const std::set<std::uint32_t>& excluded)
    {
        if (!bounds || request.width <= 0 || request.height <= 0 || request.outputWidth <= 0 ||
            request.outputHeight <= 0 || request.width > 32767 || request.height > 32767 ||
            request.outputWidth > 32767 || request.outputHeight > 32767)
            return false;
        const std::int32_t x = bounds->x + request.x;
        const std::int32_t y = bounds->y + request.y;
        ensureTarget(composedPixmap, composedPicture, composedWidth, composedHeight, request.width, request.height);
        const auto leftOut = excludedTopLevels(excluded);
        const auto windows = topLevelWindows();
        drawBackground(x, y, request.width, request.height);
        for (const auto& window : windows) {
            if (!leftOut.contains(window.id) && intersects(window, x, y, request.width, request.height))
                drawWindow(window, x, y);
        }
        xcb_pixmap_t source = composedPixmap;
        if (request.outputWidth != request.width || request.outputHeight != request.height) {
            scaleInto(request.width, request.height, request);
            source = scaledPixmap;
        }
        return readBack(source, request.outputWidth, request.outputHeight);
    }

    image::Image toImage() const
    {
        if (pixels.empty())
            return {};
        std::vector<std::uint8_t> rgba(pixels.size());
        const auto& direct = destinationFormat->direct;
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            std::uint32_t value;
            if (leastSignificantFirst) {
                value = std::uint32_t{pixels[i]} | std::uint32_t{pixels[i + 1]} << 8 |
                    std::uint32_t{pixels[i + 2]} << 16 | std::uint32_t{pixels[i + 3]} << 24;
            } else {
                value = std::uint32_t{pixels[i + 3]} | std::uint32_t{pixels[i + 2]} << 8 |
                    std::uint32_t{pixels[i + 1]} << 16 | std::uint32_t{pixels[i]} << 24;
            }
            rgba[i] = static_cast<std::uint8_t>(value >> direct.red_shift);
            rgba[i + 1] = static_cast<std::uint8_t>(value >> direct.green_shift);
            rgba[i + 2] = static_cast<std::uint8_t>(value >> direct.blue_shift);
            rgba[i + 3] = 255;
        }
        return image::Image(pixelsWidth, pixelsHeight, std::move(rgba));
    }

    RegionGrabber::EventOutcome processEvents()
    {
        xcb_connection_t* c = session.connection();
        bool randrChanged = false;
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == session.randrFirstEvent() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                type == session.randrFirstEvent() + XCB_RANDR_NOTIFY)
                randrChanged = true;
            // Errors (type 0) concern windows that vanished during a grab: that window only.
        }
        if (xcb_connection_has_error(c))
            return EventOutcome::connectionLost;
        if (randrChanged) {
            bounds = session.outputBounds(output);
            if (!bounds)
                return EventOutcome::outputGone;
        }
        return xcb_connection_has_error(c) ? EventOutcome::connectionLost : EventOutcome::ok;
    }

    XcbSession session;
    const xcb_randr_output_t output;
    std::optional<PixelRect> bounds;
    const FormatInfo* destinationFormat = nullptr;
    bool leastSignificantFirst = true;
    xcb_atom_t rootPixmapAtom = XCB_ATOM_NONE;
    bool useSharedMemory = false;

    xcb_pixmap_t composedPixmap = XCB_NONE;
    xcb_render_picture_t composedPicture = XCB_NONE;
    std::int32_t composedWidth = 0;
    std::int32_t composedHeight = 0;
    xcb_pixmap_t scaledPixmap = XCB_NONE;
    xcb_render_picture_t scaledPicture = XCB_NONE;
    std::int32_t scaledWidth = 0;
    std::int32_t scaledHeight = 0;

    xcb_shm_seg_t shmSegment = 0;
    std::uint8_t* shmAddress = nullptr;
    std::size_t shmSize = 0;

    std::vector<std::uint8_t> pixels;
    std::int32_t pixelsWidth = 0;
    std::int32_t pixelsHeight = 0;
};

RegionGrabber::RegionGrabber(std::uint32_t outputID, GrabberOptions options)
    : impl_(std::make_unique<Impl>(outputID, std::move(options)))
{
}

RegionGrabber::~RegionGrabber() = default;

const std::optional<PixelRect>& RegionGrabber::outputBounds() const { return impl_->bounds; }

bool RegionGrabber::grab(const GrabRequest& request, const std::set<std::uint32_t>& excluded)
{
    return impl_->grab(request, excluded);
}

std::span<const std::uint8_t> RegionGrabber::pixels() const { return impl_->pixels; }

image::Image RegionGrabber::image() const { return impl_->toImage(); }

RegionGrabber::EventOutcome RegionGrabber::processEvents() { return impl_->processEvents(); }

int RegionGrabber::fileDescriptor() const { return xcb_get_file_descriptor(impl_->session.connection()); }

bool RegionGrabber::usesSharedMemory() const { return impl_->useSharedMemory; }

}  // namespace velmora::platform::screen
