#include "screen/system_state/screen_system_state_observer.hpp"

namespace velmora::screen {

std::string_view rawValue(ScreenSystemSuspensionCause cause)
{
    switch (cause) {
    case ScreenSystemSuspensionCause::screenLocked: return "screenLocked";
    case ScreenSystemSuspensionCause::screenSaver: return "screenSaver";
    case ScreenSystemSuspensionCause::displaysAsleep: return "displaysAsleep";
    case ScreenSystemSuspensionCause::systemSleep: return "systemSleep";
    }
    return {};
}

std::optional<ScreenSystemSuspensionCause> screenSystemSuspensionCause(std::string_view raw)
{
    for (const auto cause : allScreenSystemSuspensionCauses) {
        if (rawValue(cause) == raw)
            return cause;
    }
    return std::nullopt;
}

void ScreenSystemStateObserver::start()
{
    if (sources_ || !startSources_)
        return;
    std::weak_ptr<ScreenSystemStateObserver*> weak = self_;
    sources_ = startSources_([weak](ScreenSystemSuspensionCause cause, bool active) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (active)
            (*self)->suspend(cause);
        else
            (*self)->resume(cause);
    });
    if (!sources_)
        sources_ = std::make_shared<int>(0);  // started, with nothing to watch
}

void ScreenSystemStateObserver::suspend(ScreenSystemSuspensionCause cause)
{
    if (activeCauses_.insert(cause).second && onSuspend)
        onSuspend(cause);
}

void ScreenSystemStateObserver::resume(ScreenSystemSuspensionCause cause)
{
    if (activeCauses_.erase(cause) > 0 && onResume)
        onResume(cause);
}

void ScreenSystemStateObserver::displayParametersChanged()
{
    if (onDisplayConfigurationChange)
        onDisplayConfigurationChange();
}

}  // namespace velmora::screen
