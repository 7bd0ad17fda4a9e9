#include "platform/system/xsettings.hpp"

#include <xcb/xcb.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace velmora::platform::system {

namespace {

// Reads the block's integers in the byte order its first byte names (0 LSB first, 1 MSB first).
class XSettingsReader {
public:
    XSettingsReader(std::span<const std::uint8_t> data, bool msbFirst) : data_(data), msbFirst_(msbFirst) { }

    bool skip(std::size_t count)
    {
        if (data_.size() - at_ < count)
            return false;
        at_ += count;
        return true;
    }
    std::optional<std::uint32_t> read(std::size_t width)
    {
        if (data_.size() - at_ < width)
            return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::uint32_t byte = data_[at_ + (msbFirst_ ? i : width - 1 - i)];
            value = (value << 8) | byte;
        }
        at_ += width;
        return value;
    }
    // A string of `length` bytes, then padding to a multiple of four.
    std::optional<std::string> text(std::size_t length)
    {
        const std::size_t padded = (length + 3) / 4 * 4;
        if (padded < length || data_.size() - at_ < padded)
            return std::nullopt;
        std::string value(reinterpret_cast<const char*>(data_.data() + at_), length);
        at_ += padded;
        return value;
    }

private:
    std::span<const std::uint8_t> data_;
    bool msbFirst_;
    std::size_t at_ = 0;
};

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

std::optional<XSettings> parseXSettings(std::span<const std::uint8_t> data)
{
    if (data.empty() || data[0] > 1)
        return std::nullopt;
    XSettingsReader in(data, data[0] == 1);
    // The byte-order byte and its padding, then the manager's serial.
    if (!in.skip(4) || !in.skip(4))
        return std::nullopt;
    const auto count = in.read(4);
    if (!count)
        return std::nullopt;
    XSettings settings;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto type = in.read(1);
        const auto nameLength = (type && in.skip(1)) ? in.read(2) : std::nullopt;
        if (!nameLength)
            return std::nullopt;
        auto name = in.text(*nameLength);
        if (!name || !in.skip(4))  // the serial of the setting's last change
            return std::nullopt;
        XSettingValue value;
        switch (*type) {
        case 0: {
            const auto number = in.read(4);
            if (!number)
                return std::nullopt;
            value = std::bit_cast<std::int32_t>(*number);
            break;
        }
        case 1: {
            const auto length = in.read(4);
            auto string = length ? in.text(*length) : std::nullopt;
            if (!string)
                return std::nullopt;
            value = std::move(*string);
            break;
        }
        case 2: {
            XSettingColor color;
            // The protocol's order: red, blue, green, alpha.
            for (std::uint16_t* channel : {&color.red, &color.blue, &color.green, &color.alpha}) {
                const auto part = in.read(2);
                if (!part)
                    return std::nullopt;
                *channel = static_cast<std::uint16_t>(*part);
            }
            value = color;
            break;
        }
        default: return std::nullopt;
        }
        settings.insert_or_assign(std::move(*name), std::move(value));
    }
    return settings;
}

std::optional<bool> animationsEnabled(const XSettings& settings)
{
    const auto found = settings.find("Gtk/EnableAnimations");
    if (found == settings.end())
        return std::nullopt;
    if (const auto* number = std::get_if<std::int32_t>(&found->second))
        return *number != 0;
    return std::nullopt;
}

std::optional<bool> desktopAnimationsEnabled(const std::string& displayName)
{
    return DesktopAnimationsWatch(displayName).enabled();
}

struct DesktopAnimationsWatch::Connection {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> handle{nullptr, &xcb_disconnect};
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t manager = XCB_ATOM_NONE;
    xcb_window_t owner = XCB_WINDOW_NONE;

    xcb_connection_t* get() const { return handle.get(); }
    void listen(xcb_window_t window, std::uint32_t mask) const
    {
        xcb_change_window_attributes(get(), window, XCB_CW_EVENT_MASK, &mask);
    }
};

DesktopAnimationsWatch::DesktopAnimationsWatch(const std::string& displayName) : connection_(new Connection)
{
    int screen = 0;
    auto& c = *connection_;
    c.handle.reset(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screen));
    if (xcb_connection_has_error(c.get())) {
        connection_.reset();
        return;
    }
    const auto atom = [&](std::string_view name) -> xcb_atom_t {
        const auto cookie = xcb_intern_atom(c.get(), 0, static_cast<std::uint16_t>(name.size()), name.data());
        std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(xcb_intern_atom_reply(c.get(), cookie, nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    c.selection = atom("_XSETTINGS_S" + std::to_string(screen));
    c.property = atom("_XSETTINGS_SETTINGS");
    c.manager = atom("MANAGER");
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screen && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem > 0) {
        c.root = screens.data->root;
        // A new manager announces itself to the root window's structure listeners.
        c.listen(c.root, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    }
    read();
}

DesktopAnimationsWatch::~DesktopAnimationsWatch() = default;

int DesktopAnimationsWatch::fd() const { return connection_ ? xcb_get_file_descriptor(connection_->get()) : -1; }

void DesktopAnimationsWatch::read()
{
    enabled_.reset();
    auto& c = *connection_;
    if (c.selection == XCB_ATOM_NONE || c.property == XCB_ATOM_NONE)
        return;
    std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> owner(
        xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), c.selection), nullptr));
    c.owner = owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
    if (c.owner == XCB_WINDOW_NONE)
        return;
    // Listen before reading, so a change made meanwhile is not missed.
    c.listen(c.owner, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    // A settings block is a few kilobytes; a megabyte bounds a hostile one.
    constexpr std::uint32_t mostWords = 256 * 1024;
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> value(xcb_get_property_reply(
        c.get(), xcb_get_property(c.get(), 0, c.owner, c.property, c.property, 0, mostWords), nullptr));
    if (!value || value->format != 8)
        return;
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(value.get()));
    const auto parsed = parseXSettings({bytes, static_cast<std::size_t>(xcb_get_property_value_length(value.get()))});
    enabled_ = parsed ? animationsEnabled(*parsed) : std::nullopt;
}

bool DesktopAnimationsWatch::update()
{
    if (!connection_)
        return false;
    auto& c = *connection_;
    const auto before = enabled_;
    // Reading replies may queue further events: handle until none is left.
    for (bool first = true;; first = false) {
        bool stale = false;
        while (std::unique_ptr<xcb_generic_event_t, FreeReply> event{first ? xcb_poll_for_event(c.get())
                                                                           : xcb_poll_for_queued_event(c.get())}) {
            switch (event->response_type & 0x7f) {
            case XCB_PROPERTY_NOTIFY: {
                const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
                stale |= notify->window == c.owner && notify->atom == c.property;
                break;
            }
            case XCB_DESTROY_NOTIFY:
                stale |= reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window == c.owner;
                break;
            case XCB_CLIENT_MESSAGE: {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
                stale |= message->type == c.manager && message->format == 32 && message->data.data32[1] == c.selection;
                break;
            }
            default: break;
            }
        }
        if (xcb_connection_has_error(c.get())) {
            // The server went away: nothing more will arrive.
            connection_.reset();
            enabled_.reset();
            break;
        }
        if (!stale)
            break;
        read();
    }
    return enabled_ != before;
}

}  // namespace velmora::platform::system
