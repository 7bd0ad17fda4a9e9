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
    int screen = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screen), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()))
        return std::nullopt;
    const auto atom = [&](std::string_view name) -> xcb_atom_t {
        const auto cookie = xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(name.size()), name.data());
        std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(
            xcb_intern_atom_reply(connection.get(), cookie, nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    const xcb_atom_t selection = atom("_XSETTINGS_S" + std::to_string(screen));
    const xcb_atom_t property = atom("_XSETTINGS_SETTINGS");
    if (selection == XCB_ATOM_NONE || property == XCB_ATOM_NONE)
        return std::nullopt;
    std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> owner(
        xcb_get_selection_owner_reply(connection.get(), xcb_get_selection_owner(connection.get(), selection), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE)
        return std::nullopt;
    // A settings block is a few kilobytes; a megabyte bounds a hostile one.
    constexpr std::uint32_t mostWords = 256 * 1024;
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> value(xcb_get_property_reply(
        connection.get(), xcb_get_property(connection.get(), 0, owner->owner, property, property, 0, mostWords),
        nullptr));
    if (!value || value->format != 8)
        return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(value.get()));
    const auto parsed = parseXSettings({bytes, static_cast<std::size_t>(xcb_get_property_value_length(value.get()))});
    return parsed ? animationsEnabled(*parsed) : std::nullopt;
}

}  // namespace velmora::platform::system
