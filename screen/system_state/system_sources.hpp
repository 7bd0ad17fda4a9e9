// The observer's sources on Linux: logind, the screen savers and DPMS (platform/system), started
// when the observer starts and stopped with it.
#pragma once

#include "platform/system/system_state_sources.hpp"
#include "screen/system_state/screen_system_state_observer.hpp"

namespace velmora::screen {

ScreenSystemStateObserver::SourceStarter systemStateSources(runtime::Executor main,
                                                            platform::system::SystemStateSources::Options options = {});

}  // namespace velmora::screen
