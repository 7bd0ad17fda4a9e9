// Pastes while no program owns the clipboard or the selection, as once the program that copied has
// quit (a new X server has no owner at all): Ctrl+V, Shift+Insert and the middle button into the
// report's description and the model editor's fields leave Velmora running and each field with
// what was typed.

#include "app/process/process_support.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

class PasteProcessTest : public ::testing::Test {
protected:
    void SetUp() override { VELMORA_REQUIRE_SERVICE(missingForWindows()); }

    TempDir dir;
};

TEST_F(PasteProcessTest, PastesWithNoClipboardOwnerLeaveVelmoraRunningAndTheFieldsAsTyped)
{
    const auto home = dir.path();
    AccessibilityBus bus(home / "a11y");
    testing::PrivateDesktop desktop;
    const auto display = desktop.server().displayName();
    auto environment = isolatedIn(display, home);
    for (const auto& setting : bus.environment())
        environment.push_back(setting);
    auto app = launch({}, environment, home / "run.err");
    std::optional<int> status;  // once velmora ended
    const auto running = [&] {
        if (!status)
            status = waitFor(app.pid, 0ms);
        return !status.has_value();
    };
    // Nothing outlives the test, whichever way it ends.
    struct Stop {
        std::function<void()> stop;
        ~Stop() { stop(); }
    } stop{[&] {
        if (running())
            status = endedWithin(app.pid, 0s);
    }};
    const auto xdotool = [&](const std::string& arguments) {
        (void)output("DISPLAY='" + display + "' xdotool " + arguments);
    };
    const auto log = [&] { return readText(app.stderrFile); };

    // Into the empty field of `role` named `name`: a letter, then Ctrl+V, Shift+Insert and the
    // middle button, each with a letter after it; the letters in order show that every paste was
    // handled.
    const auto pasteInto = [&](const std::string& role, const std::string& name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(bus.click(display, role, name, app.pid)) << log();
        const std::string typed = "xabc";
        for (const char* keys : {"type x", "key ctrl+v type a", "key shift+Insert type b", "click 2 type c"})
            xdotool(keys);
        const bool shown = waitUntil([&] { return running() && bus.text(role, name) == typed; }, app.pid);
        ASSERT_TRUE(running()) << "a paste ended velmora with status " << status.value_or(-1) << "\n" << log();
        EXPECT_TRUE(shown) << "the field holds \"" << bus.text(role, name).value_or("(not shown)") << "\", not \""
                           << typed << "\"";
    };

    // Without a tray the panel is a window of its own; 更多 → 回報問題 opens the report.
    ASSERT_TRUE(waitUntil([&] { return viewableVelmoraWindows(display).size() == 1; }, app.pid)) << log();
    ASSERT_TRUE(bus.click(display, "button menu", "更多", app.pid)) << log();
    // Qt leaves the open menu off the accessibility tree: its first entry is chosen with the keyboard.
    ASSERT_TRUE(waitUntil([&] { return viewableVelmoraWindows(display).size() == 2; }, app.pid)) << log();
    xdotool("key Down Return");
    pasteInto("text", "請描述發生了什麼");
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(bus.click(display, "frame", "模型", app.pid)) << log();
    ASSERT_TRUE(bus.click(display, "push button", "新增模型設定", app.pid)) << log();
    for (const char* field : {"顯示名稱", "模型識別"}) {
        pasteInto("text", field);
        if (HasFatalFailure())
            return;
    }
    status = quitWith(app.pid);
    EXPECT_EQ(status, 0) << log();
}

}  // namespace
}  // namespace velmora
