// Status texts and small rules shared by the coordinator's source files.
#pragma once

#include "runtime/clock.hpp"
#include "screen/coordinator/screen_pipeline_control.hpp"
#include "state/capture/screen_translation_panel.hpp"

#include <memory>
#include <string>

namespace velmora::screen::detail {

inline constexpr double boundedStopSeconds = 2.0;

// Stops `pipeline` (and retires its engine when asked), waiting at most `boundedStopSeconds` on
// `clock`: every wait of the operation chain must end even when the capture never stops.
runtime::Awaitable<void> boundedPipelineStop(std::shared_ptr<runtime::Clock> clock,
                                             std::shared_ptr<ScreenPipelineControl> pipeline,
                                             ScreenPipelineControl::StopOptions options, bool retire);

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
