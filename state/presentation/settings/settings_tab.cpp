#include "state/presentation/settings/settings_tab.hpp"

namespace velmora::state {

std::span<const SettingsTabLabel> settingsTabs(bool withUpdates)
{
    static constexpr SettingsTabLabel tabs[] = {
        {SettingsTab::display, "字幕顯示", "captions.bubble", "設定分頁：字幕顯示"},
        {SettingsTab::language, "語言", "character.bubble", "設定分頁：語言"},
        {SettingsTab::usage, "使用量與價格", "chart.bar.doc.horizontal", "設定分頁：使用量與價格"},
        {SettingsTab::updates, "更新", "arrow.triangle.2.circlepath", "設定分頁：更新"},
    };
    return std::span<const SettingsTabLabel>(tabs, withUpdates ? 4 : 3);
}

}  // namespace velmora::state
