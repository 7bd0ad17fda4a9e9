// The round timing switch comes from the application's settings the coordinator was given, not
// from a file read behind them.

#include "screen/coordinator/real_pipeline_fixture.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::screen::testing {
namespace {

TEST(ScreenCoordinatorRoundTiming, TheSettingsSwitchArmsTheRoundLine)
{
    struct Case {
        const char* name;
        std::optional<bool> stored;
        bool logged;
    };
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"off", false, false},
        {"on", true, true},
    };
    // The standard settings file holds the opposite of each case.
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", home.path().c_str());
    defaults::UserDefaults standard(files::AppFolders::fromEnvironment().defaultsFile());
    for (const auto& c : cases) {
        ASSERT_TRUE(standard.set("screenRoundTimingLog", !c.logged));
        LogCapture log;
        RealPipelineFixture f;
        if (c.stored) {
            ASSERT_TRUE(f.defaults.set("screenRoundTimingLog", *c.stored));
        }
        f.startActive();
        f.deliver(40, "Words on the screen");
        const auto text = log.text();
        EXPECT_EQ(text.find("round timing armed") != std::string::npos, c.logged) << c.name;
        EXPECT_EQ(text.find("round kind=content outcome=completed") != std::string::npos, c.logged) << c.name;
    }
}

}  // namespace
}  // namespace velmora::screen::testing
