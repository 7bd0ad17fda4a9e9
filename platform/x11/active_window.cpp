#include "platform/x11/active_window.hpp"
#include "platform/x11/xcb_replies.hpp"

#include <xcb/xcb.h>

#include <cstring>

namespace velmora::platform::x11 {

using detail::rootOf;

std::optional<std::uint32_t> activeWindow(xcb_connection_t* connection, int screen)
{
    if (!connection)
        return std::nullopt;
    const auto root = rootOf(connection, screen);
    const auto atom = detail::internAtom(connection, "_NET_ACTIVE_WINDOW");
    if (root == XCB_NONE || atom == XCB_ATOM_NONE)
        return std::nullopt;
    detail::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    std::uint32_t window = 0;
    std::memcpy(&window, xcb_get_property_value(reply.get()), sizeof window);
    if (window == XCB_NONE)
        return std::nullopt;
    return window;
}

void requestActivation(xcb_connection_t* connection, int screen, std::uint32_t window)
{
    if (!connection || window == XCB_NONE)
        return;
    const auto root = rootOf(connection, screen);
    const auto atom = detail::internAtom(connection, "_NET_ACTIVE_WINDOW");
    if (root == XCB_NONE || atom == XCB_ATOM_NONE)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom;
    message.data.data32[0] = 2;  // source: a pager, on the user's behalf
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_NONE;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

}  // namespace velmora::platform::x11
