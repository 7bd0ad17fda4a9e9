// Status texts and small rules shared by the coordinator's source files.
#pragma once

#include "state/capture/screen_translation_panel.hpp"

#include <string>

namespace velmora::screen::detail {

inline constexpr double boundedStopSeconds = 2.0;

inline const std::string& usageLimitText()
{
    static const std::string text = "雲端畫面翻譯已達用量上限，請選擇繼續或改用地端模型。";
    return text;
}

inline const std::string& displayGoneText()
{
    static const std::string text = "選取框所在的螢幕已不存在，請重新框選。";
    return text;
}

inline bool isPausedOrActive(const state::ScreenTranslationState& state)
{
    using Kind = state::ScreenTranslationState::Kind;
    return state.kind == Kind::paused || state.kind == Kind::active;
}

}  // namespace velmora::screen::detail
