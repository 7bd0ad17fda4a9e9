#include "platform/x11/floating_window.hpp"
#include "platform/x11/xcb_replies.hpp"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmora::platform::x11 {

namespace {

using detail::internAtom;
using detail::Reply;
using detail::rootOf;

std::vector<xcb_rectangle_t> toXcb(std::span<const ShapeRect> rects)
{
    std::vector<xcb_rectangle_t> out;
    out.reserve(rects.size());
    for (const auto& rect : rects)
        out.push_back({rect.x, rect.y, rect.width, rect.height});
    return out;
}

void setShape(xcb_connection_t* connection, std::uint32_t window, xcb_shape_kind_t kind,
              std::span<const ShapeRect> rects)
{
    const auto list = toXcb(rects);
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                         static_cast<std::uint32_t>(list.size()), list.data());
    xcb_flush(connection);
}

void resetShape(xcb_connection_t* connection, std::uint32_t window, xcb_shape_kind_t kind)
{
    xcb_shape_mask(connection, XCB_SHAPE_SO_SET, kind, window, 0, 0, XCB_NONE);
    xcb_flush(connection);
}

}  // namespace

int screenOfDisplay(const char* display)
{
    if (!display)
        return 0;
    const char* colon = std::strrchr(display, ':');
    const char* dot = colon ? std::strchr(colon, '.') : nullptr;
    return dot ? std::max(0, std::atoi(dot + 1)) : 0;
}

bool compositorRunning(xcb_connection_t* connection, int screen)
{
    if (!connection)
        return false;
    const auto atom = internAtom(connection, "_NET_WM_CM_S" + std::to_string(screen));
    if (atom == XCB_ATOM_NONE)
        return false;
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr));
    return reply && reply->owner != XCB_NONE;
}

void markOnEveryDesktopUnlisted(xcb_connection_t* connection, std::uint32_t window)
{
    if (!connection || window == 0)
        return;
    const auto stateAtom = internAtom(connection, "_NET_WM_STATE");
    std::vector<xcb_atom_t> states;
    Reply<xcb_get_property_reply_t> current(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, stateAtom, XCB_ATOM_ATOM, 0, 1024), nullptr));
    if (current && current->type == XCB_ATOM_ATOM && current->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        states.assign(values, values + xcb_get_property_value_length(current.get()) / 4);
    }
    for (const char* name : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        const auto atom = internAtom(connection, name);
        if (atom != XCB_ATOM_NONE && std::find(states.begin(), states.end(), atom) == states.end())
            states.push_back(atom);
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, stateAtom, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    const std::uint32_t everyDesktop = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, internAtom(connection, "_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
    xcb_flush(connection);
}

bool leftButtonDown(xcb_connection_t* connection, std::uint32_t window)
{
    if (!connection || window == 0)
        return false;
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, window), nullptr));
    return reply && (reply->mask & XCB_BUTTON_MASK_1) != 0;
}

void cancelWindowManagerMove(xcb_connection_t* connection, std::uint32_t window)
{
    if (!connection || window == 0)
        return;
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, window), nullptr));
    if (!pointer)
        return;
    constexpr std::uint32_t cancel = 11;  // _NET_WM_MOVERESIZE_CANCEL
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = internAtom(connection, "_NET_WM_MOVERESIZE");
    message.data.data32[0] = static_cast<std::uint32_t>(pointer->root_x);
    message.data.data32[1] = static_cast<std::uint32_t>(pointer->root_y);
    message.data.data32[2] = cancel;
    message.data.data32[3] = XCB_BUTTON_INDEX_1;
    message.data.data32[4] = 1;  // a normal application
    xcb_send_event(connection, 0, pointer->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

void setInputShape(xcb_connection_t* connection, std::uint32_t window, std::span<const ShapeRect> rects)
{
    if (connection && window != 0)
        setShape(connection, window, XCB_SHAPE_SK_INPUT, rects);
}

void setBoundingShape(xcb_connection_t* connection, std::uint32_t window, std::span<const ShapeRect> rects)
{
    if (connection && window != 0)
        setShape(connection, window, XCB_SHAPE_SK_BOUNDING, rects);
}

void resetInputShape(xcb_connection_t* connection, std::uint32_t window)
{
    if (connection && window != 0)
        resetShape(connection, window, XCB_SHAPE_SK_INPUT);
}

void resetBoundingShape(xcb_connection_t* connection, std::uint32_t window)
{
    if (connection && window != 0)
        resetShape(connection, window, XCB_SHAPE_SK_BOUNDING);
}

bool desktopShown(xcb_connection_t* connection, int screen)
{
    if (!connection)
        return false;
    const auto atom = internAtom(connection, "_NET_SHOWING_DESKTOP");
    const auto root = rootOf(connection, screen);
    if (atom == XCB_ATOM_NONE || root == XCB_NONE)
        return false;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    return reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4 &&
        *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())) != 0;
}

std::uint32_t watchDesktopShowing(xcb_connection_t* connection, int screen)
{
    if (!connection)
        return XCB_ATOM_NONE;
    const auto root = rootOf(connection, screen);
    if (root == XCB_NONE)
        return XCB_ATOM_NONE;
    // An event mask is per client: setting one replaces this connection's, so it keeps what was there.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, root), nullptr));
    const std::uint32_t mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    return internAtom(connection, "_NET_SHOWING_DESKTOP");
}

std::optional<FramePlace> framePlace(xcb_connection_t* connection, std::uint32_t window)
{
    if (!connection || window == XCB_NONE)
        return std::nullopt;
    const auto atom = internAtom(connection, "_NET_FRAME_EXTENTS");
    const auto extentsCookie = xcb_get_property(connection, 0, window, atom, XCB_ATOM_CARDINAL, 0, 4);
    const auto geometryCookie = xcb_get_geometry(connection, window);
    Reply<xcb_get_property_reply_t> extents(xcb_get_property_reply(connection, extentsCookie, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    if (!extents || !geometry || extents->format != 32 || xcb_get_property_value_length(extents.get()) < 16)
        return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, geometry->root, 0, 0), nullptr));
    if (!place)
        return std::nullopt;
    // left, right, top, bottom
    const auto* sides = static_cast<const std::uint32_t*>(xcb_get_property_value(extents.get()));
    const int left = static_cast<int>(sides[0]);
    const int top = static_cast<int>(sides[2]);
    return FramePlace{place->dst_x - left, place->dst_y - top, left, top};
}

std::vector<ShapeRect> shapeRectangles(xcb_connection_t* connection, std::uint32_t window, ShapeKind kind)
{
    std::vector<ShapeRect> rects;
    if (!connection || window == 0)
        return rects;
    Reply<xcb_shape_get_rectangles_reply_t> reply(xcb_shape_get_rectangles_reply(
        connection,
        xcb_shape_get_rectangles(connection, window,
                                 kind == ShapeKind::input ? XCB_SHAPE_SK_INPUT : XCB_SHAPE_SK_BOUNDING),
        nullptr));
    if (!reply)
        return rects;
    const auto* list = xcb_shape_get_rectangles_rectangles(reply.get());
    const int count = xcb_shape_get_rectangles_rectangles_length(reply.get());
    for (int i = 0; i < count; ++i)
        rects.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
    return rects;
}

}  // namespace velmora::platform::x11
