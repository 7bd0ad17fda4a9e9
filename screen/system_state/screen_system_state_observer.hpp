// Why screen translation must pause now: the screen is locked, the screen saver runs, the displays
// sleep or the machine sleeps. The observer keeps the causes active now and reports each cause's
// beginning and end once, on the main thread; what to do about them is the coordinator's business.
// Every cause starts inactive at launch, whatever the system's state: a screen already locked
// counts only from its next lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace velmora::screen {

enum class ScreenSystemSuspensionCause { screenLocked, screenSaver, displaysAsleep, systemSleep };

inline constexpr std::array allScreenSystemSuspensionCauses{
    ScreenSystemSuspensionCause::screenLocked, ScreenSystemSuspensionCause::screenSaver,
    ScreenSystemSuspensionCause::displaysAsleep, ScreenSystemSuspensionCause::systemSleep};

std::string_view rawValue(ScreenSystemSuspensionCause cause);
std::optional<ScreenSystemSuspensionCause> screenSystemSuspensionCause(std::string_view raw);

class ScreenSystemStateObserver {
public:
    // What reports the system's events: started once with the handler it calls on the main thread
    // (a cause began: true, ended: false); the returned object keeps the watching alive.
    using EventHandler = std::function<void(ScreenSystemSuspensionCause cause, bool active)>;
    using SourceStarter = std::function<std::shared_ptr<void>(EventHandler handler)>;

    explicit ScreenSystemStateObserver(SourceStarter startSources) : startSources_(std::move(startSources)) { }
    ScreenSystemStateObserver(const ScreenSystemStateObserver&) = delete;
    ScreenSystemStateObserver& operator=(const ScreenSystemStateObserver&) = delete;

    std::function<void(ScreenSystemSuspensionCause)> onSuspend;
    std::function<void(ScreenSystemSuspensionCause)> onResume;
    std::function<void()> onDisplayConfigurationChange;

    // Starts the sources; a second call does nothing.
    void start();
    bool isStarted() const { return sources_ != nullptr; }

    // The handlers: a cause already active, or ending without having begun, reaches nobody. The
    // set changes before the callback runs.
    void suspend(ScreenSystemSuspensionCause cause);
    void resume(ScreenSystemSuspensionCause cause);
    void displayParametersChanged();

    const std::set<ScreenSystemSuspensionCause>& activeCauses() const { return activeCauses_; }

private:
    SourceStarter startSources_;
    std::shared_ptr<void> sources_;
    std::set<ScreenSystemSuspensionCause> activeCauses_;
    // Held weakly by the sources' handler, so an event after the observer's end is dropped.
    std::shared_ptr<ScreenSystemStateObserver*> self_ = std::make_shared<ScreenSystemStateObserver*>(this);
};

}  // namespace velmora::screen
