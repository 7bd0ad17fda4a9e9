// The running desktop's sound settings: which program shows them, what a button that opens them
// says, and opening them. Pulse grants audio without asking, so these are the nearest place a
// person can set a device or stream right again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::system {

enum class SoundSettingsPage { input, output };

struct SoundSettingsPane {
    std::string title;  // the button's text, naming the page as that desktop does
    std::filesystem::path program;
    std::vector<std::string> arguments;
    friend bool operator==(const SoundSettingsPane&, const SoundSettingsPane&) = default;
};

using ExecutableLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

// GNOME's settings on GNOME (and the desktops built on it), Plasma's on KDE, else PulseAudio's
// volume control where installed; nothing when none of them is. `currentDesktop` is the value of
// XDG_CURRENT_DESKTOP (colon-separated names).
std::optional<SoundSettingsPane> soundSettingsPane(SoundSettingsPage page, std::string_view currentDesktop,
                                                   const ExecutableLookup& find);

class SoundSettingsOpening {
public:
    virtual ~SoundSettingsOpening() = default;
    // Nothing when this desktop has no such page: then nothing offers to open it.
    virtual std::optional<std::string> title(SoundSettingsPage page) const = 0;
    // Starts the page's program without waiting for it: false only when there is none or no thread
    // could be made to start it. A program that then fails to start is not told; the person sees no
    // window and may press again.
    virtual bool open(SoundSettingsPage page) = 0;
};

// The panes of this session's desktop, looked up once on the PATH.
std::shared_ptr<SoundSettingsOpening> makeDesktopSoundSettings();

}  // namespace velmora::platform::system
