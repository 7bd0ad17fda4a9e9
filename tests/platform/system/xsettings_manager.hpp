// A settings block written the way XSETTINGS managers write it, and a manager of the test's own
// on the X server: it owns the screen's selection and publishes a block on its window.
#pragma once

#include "platform/system/xsettings.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform::system {

// Writes a settings block the way a manager does.
class XSettingsBlock {
public:
    explicit XSettingsBlock(bool msbFirst, std::uint32_t count) : msb_(msbFirst)
    {
        bytes.push_back(msbFirst ? 1 : 0);
        pad(3);
        number(7, 4);  // serial
        number(count, 4);
    }
    XSettingsBlock& integer(const std::string& name, std::int32_t value)
    {
        head(0, name);
        number(static_cast<std::uint32_t>(value), 4);
        return *this;
    }
    XSettingsBlock& string(const std::string& name, const std::string& value)
    {
        head(1, name);
        number(static_cast<std::uint32_t>(value.size()), 4);
        text(value);
        return *this;
    }
    XSettingsBlock& color(const std::string& name, XSettingColor value)
    {
        head(2, name);
        for (auto channel : {value.red, value.blue, value.green, value.alpha})  // the protocol's order
            number(channel, 2);
        return *this;
    }
    std::vector<std::uint8_t> bytes;

private:
    void head(std::uint8_t type, const std::string& name)
    {
        bytes.push_back(type);
        pad(1);
        number(static_cast<std::uint32_t>(name.size()), 2);
        text(name);
        number(3, 4);  // last-change serial
    }
    void number(std::uint32_t value, int width)
    {
        for (int i = 0; i < width; ++i) {
            const int shift = msb_ ? (width - 1 - i) * 8 : i * 8;
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void text(const std::string& value)
    {
        bytes.insert(bytes.end(), value.begin(), value.end());
        pad((4 - value.size() % 4) % 4);
    }
    void pad(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
    bool msb_;
};

class XSettingsManager {
public:
    XSettingsManager() : connection_(xcb_connect(nullptr, &screen_), &xcb_disconnect)
    {
        if (xcb_connection_has_error(connection_.get()))
            return;
        selection_ = intern("_XSETTINGS_S" + std::to_string(screen_));
        property_ = intern("_XSETTINGS_SETTINGS");
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
        for (int i = 0; i < screen_; ++i)
            xcb_screen_next(&screens);
        root_ = screens.data->root;
        window_ = xcb_generate_id(connection_.get());
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        sync();
    }
    ~XSettingsManager()
    {
        if (window_ != XCB_WINDOW_NONE) {
            xcb_destroy_window(connection_.get(), window_);
            sync();
        }
    }
    XSettingsManager(const XSettingsManager&) = delete;
    XSettingsManager& operator=(const XSettingsManager&) = delete;

    // Another client owns the selection (a desktop's manager): the test cannot stand in for it.
    bool othersRun()
    {
        if (window_ == XCB_WINDOW_NONE)
            return true;
        auto* reply = xcb_get_selection_owner_reply(connection_.get(),
                                                    xcb_get_selection_owner(connection_.get(), selection_), nullptr);
        const bool other = reply == nullptr || (reply->owner != XCB_WINDOW_NONE && reply->owner != window_);
        std::free(reply);
        return other;
    }
    void publish(const std::vector<std::uint8_t>& bytes)
    {
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window_, property_, property_, 8,
                            static_cast<std::uint32_t>(bytes.size()), bytes.data());
        xcb_set_selection_owner(connection_.get(), window_, selection_, XCB_CURRENT_TIME);
        // As managers do, tell the root window's listeners that this one now owns the selection.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = root_;
        message.type = intern("MANAGER");
        message.data.data32[0] = XCB_CURRENT_TIME;
        message.data.data32[1] = selection_;
        message.data.data32[2] = window_;
        xcb_send_event(connection_.get(), 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        sync();
    }

private:
    xcb_atom_t intern(const std::string& name)
    {
        auto* reply = xcb_intern_atom_reply(
            connection_.get(),
            xcb_intern_atom(connection_.get(), 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }
    void sync()
    {
        std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
    }

    int screen_ = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

}  // namespace velmora::platform::system
