#include "screen/system_state/system_sources.hpp"

namespace velmora::screen {

namespace {

ScreenSystemSuspensionCause causeOf(platform::system::SystemStateCause cause)
{
    switch (cause) {
    case platform::system::SystemStateCause::screenLocked: return ScreenSystemSuspensionCause::screenLocked;
    case platform::system::SystemStateCause::screenSaver: return ScreenSystemSuspensionCause::screenSaver;
    case platform::system::SystemStateCause::displaysAsleep: return ScreenSystemSuspensionCause::displaysAsleep;
    case platform::system::SystemStateCause::systemSleep: return ScreenSystemSuspensionCause::systemSleep;
    }
    return ScreenSystemSuspensionCause::systemSleep;
}

}  // namespace

ScreenSystemStateObserver::SourceStarter systemStateSources(runtime::Executor main,
                                                            platform::system::SystemStateSources::Options options)
{
    return [main, options](ScreenSystemStateObserver::EventHandler handler) -> std::shared_ptr<void> {
        return std::make_shared<platform::system::SystemStateSources>(
            main, [handler](platform::system::SystemStateCause cause, bool active) { handler(causeOf(cause), active); },
            options);
    };
}

}  // namespace velmora::screen
