// The observer reports each cause once as it begins and once as it ends, whatever the sources
// repeat, and keeps causes apart.

#include "screen/system_state/screen_system_state_observer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::screen {
namespace {

using Cause = ScreenSystemSuspensionCause;

struct Recorder {
    ScreenSystemStateObserver::EventHandler emit;
    int starts = 0;
    std::vector<std::string> calls;  // "+screenLocked", "-screenLocked", "display"

    ScreenSystemStateObserver::SourceStarter starter()
    {
        return [this](ScreenSystemStateObserver::EventHandler handler) -> std::shared_ptr<void> {
            ++starts;
            emit = std::move(handler);
            return std::make_shared<int>(1);
        };
    }
    void attach(ScreenSystemStateObserver& observer)
    {
        observer.onSuspend = [this](Cause c) { calls.push_back("+" + std::string(rawValue(c))); };
        observer.onResume = [this](Cause c) { calls.push_back("-" + std::string(rawValue(c))); };
        observer.onDisplayConfigurationChange = [this] { calls.push_back("display"); };
    }
};

TEST(ScreenSystemStateObserver, EachCauseIsReportedOnceAsItBeginsAndEnds)
{
    struct Case {
        const char* name;
        std::vector<std::pair<Cause, bool>> events;
        std::vector<std::string> expected;
        std::set<Cause> activeAfter;
    };
    const Case cases[] = {
        {"a repeated lock and unlock",
         {{Cause::screenLocked, true},
          {Cause::screenLocked, true},
          {Cause::screenLocked, false},
          {Cause::screenLocked, false}},
         {"+screenLocked", "-screenLocked"},
         {}},
        {"a wake without a sleep", {{Cause::systemSleep, false}}, {}, {}},
        {"lock, saver, unlock",
         {{Cause::screenLocked, true}, {Cause::screenSaver, true}, {Cause::screenLocked, false}},
         {"+screenLocked", "+screenSaver", "-screenLocked"},
         {Cause::screenSaver}},
        {"displays and system sleep apart",
         {{Cause::displaysAsleep, true}, {Cause::systemSleep, true}, {Cause::systemSleep, false}},
         {"+displaysAsleep", "+systemSleep", "-systemSleep"},
         {Cause::displaysAsleep}},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        ScreenSystemStateObserver observer(recorder.starter());
        recorder.attach(observer);
        observer.start();
        for (const auto& [cause, active] : c.events)
            recorder.emit(cause, active);
        EXPECT_EQ(recorder.calls, c.expected) << c.name;
        EXPECT_EQ(observer.activeCauses(), c.activeAfter) << c.name;
    }
}

TEST(ScreenSystemStateObserver, StartsOnceSkipsMissingCallbacksAndOutlivesNothing)
{
    Recorder recorder;
    auto observer = std::make_unique<ScreenSystemStateObserver>(recorder.starter());
    EXPECT_TRUE(observer->activeCauses().empty()) << "nothing is active at launch";
    observer->start();
    observer->start();
    EXPECT_EQ(recorder.starts, 1);

    // The set follows the events even with no one listening; the callback then sees the new set.
    recorder.emit(Cause::screenLocked, true);
    EXPECT_EQ(observer->activeCauses(), std::set{Cause::screenLocked});
    observer->onResume = [&](Cause) { EXPECT_TRUE(observer->activeCauses().empty()); };
    recorder.emit(Cause::screenLocked, false);

    observer->onDisplayConfigurationChange = [&] { recorder.calls.push_back("display"); };
    observer->displayParametersChanged();
    observer->displayParametersChanged();
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"display", "display"}));

    observer.reset();
    recorder.emit(Cause::screenSaver, true);  // dropped, no crash

    EXPECT_EQ(screenSystemSuspensionCause("displaysAsleep"), Cause::displaysAsleep);
    EXPECT_EQ(screenSystemSuspensionCause("DisplaysAsleep"), std::nullopt);
}

}  // namespace
}  // namespace velmora::screen
