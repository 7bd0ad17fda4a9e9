// The desktop settings an XSETTINGS manager publishes (GTK's animation switch among them), read
// from the owner of the screen's _XSETTINGS_S<n> selection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace velmora::platform::system {

struct XSettingColor {
    std::uint16_t red = 0;
    std::uint16_t green = 0;
    std::uint16_t blue = 0;
    std::uint16_t alpha = 0;
    friend bool operator==(const XSettingColor&, const XSettingColor&) = default;
};

using XSettingValue = std::variant<std::int32_t, std::string, XSettingColor>;
using XSettings = std::map<std::string, XSettingValue>;

// The settings of one _XSETTINGS_SETTINGS property value; nothing when the block is not well
// formed (short, an unknown byte order or value type, a length past the end).
std::optional<XSettings> parseXSettings(std::span<const std::uint8_t> data);

// Whether animations are on for a parsed block: its integer "Gtk/EnableAnimations", when present.
std::optional<bool> animationsEnabled(const XSettings& settings);

// The same from the X display named (empty: $DISPLAY): nothing when the display cannot be reached,
// no settings manager runs, or it publishes no such value.
std::optional<bool> desktopAnimationsEnabled(const std::string& displayName = {});

// Follows the desktop's animation switch on a connection of its own: read once when made, then
// again only when the settings manager publishes new settings, goes away or another takes over.
// The owner watches fd() and calls update() when it is readable. Not thread-safe.
class DesktopAnimationsWatch {
public:
    explicit DesktopAnimationsWatch(const std::string& displayName = {});
    ~DesktopAnimationsWatch();
    DesktopAnimationsWatch(const DesktopAnimationsWatch&) = delete;
    DesktopAnimationsWatch& operator=(const DesktopAnimationsWatch&) = delete;

    // As desktopAnimationsEnabled(), as last read.
    std::optional<bool> enabled() const { return enabled_; }
    // The connection's descriptor; -1 when the display cannot be reached or was lost.
    int fd() const;
    // Handles the events that arrived; true when the switch changed.
    bool update();

private:
    struct Connection;
    void read();

    std::unique_ptr<Connection> connection_;
    std::optional<bool> enabled_;
};

}  // namespace velmora::platform::system
