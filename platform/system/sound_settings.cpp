#include "platform/system/sound_settings.hpp"

#include "platform/system/child_process.hpp"
#include "platform/system/mail_draft.hpp"

#include <cstdlib>
#include <map>
#include <thread>

namespace velmora::platform::system {

namespace {

bool namesDesktop(std::string_view list, std::string_view wanted)
{
    while (true) {
        const auto colon = list.find(':');
        if (list.substr(0, colon) == wanted)
            return true;
        if (colon == std::string_view::npos)
            return false;
        list.remove_prefix(colon + 1);
    }
}

class DesktopSoundSettings final : public SoundSettingsOpening {
public:
    DesktopSoundSettings()
    {
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        for (const auto page : {SoundSettingsPage::input, SoundSettingsPage::output})
            if (auto pane = soundSettingsPane(page, desktop ? desktop : "", &findOnPath))
                panes_.emplace(page, std::move(*pane));
    }

    std::optional<std::string> title(SoundSettingsPage page) const override
    {
        const auto found = panes_.find(page);
        return found == panes_.end() ? std::nullopt : std::optional(found->second.title);
    }

    bool open(SoundSettingsPage page) override
    {
        const auto found = panes_.find(page);
        if (found == panes_.end())
            return false;
        // The settings program runs as long as the person keeps it open: its own thread waits
        // for it, so that it never lingers as a zombie.
        try {
            std::thread([pane = found->second] { (void)runChild(pane.program, pane.arguments, false); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    std::map<SoundSettingsPage, SoundSettingsPane> panes_;
};

}  // namespace

std::optional<SoundSettingsPane> soundSettingsPane(SoundSettingsPage page, std::string_view currentDesktop,
                                                   const ExecutableLookup& find)
{
    const bool input = page == SoundSettingsPage::input;
    if (namesDesktop(currentDesktop, "GNOME") || namesDesktop(currentDesktop, "Unity") ||
        namesDesktop(currentDesktop, "Budgie")) {
        if (auto program = find("gnome-control-center"))
            return SoundSettingsPane{"前往「音效」設定", *program, {"sound"}};
    }
    if (namesDesktop(currentDesktop, "KDE")) {
        for (const char* name : {"systemsettings", "systemsettings5"})
            if (auto program = find(name))
                return SoundSettingsPane{"前往「音訊」設定", *program, {"kcm_pulseaudio"}};
    }
    // The volume control's tabs: 3 lists the output devices, 4 the input devices.
    if (auto program = find("pavucontrol"))
        return SoundSettingsPane{"開啟「PulseAudio 音量控制」", *program, {input ? "--tab=4" : "--tab=3"}};
    return std::nullopt;
}

std::shared_ptr<SoundSettingsOpening> makeDesktopSoundSettings() { return std::make_shared<DesktopSoundSettings>(); }

}  // namespace velmora::platform::system
