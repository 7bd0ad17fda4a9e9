// What this library's files share of plain XCB: owned replies, atoms by name and root windows.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace velmora::platform::x11::detail {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

inline xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name)
{
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The root window of screen number `screen`; none past the last screen.
inline xcb_window_t rootOf(xcb_connection_t* connection, int screen)
{
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen && iterator.rem > 0; ++i)
        xcb_screen_next(&iterator);
    return iterator.rem > 0 ? iterator.data->root : xcb_window_t{XCB_NONE};
}

}  // namespace velmora::platform::x11::detail
