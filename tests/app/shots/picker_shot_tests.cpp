// Every picker and recovery card shot state, written to build/shots/ for a person to look at.

#include "app/shots/shot_registry.hpp"
#include "test_support/service.hpp"
#include "test_support/fixtures.hpp"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace velmora::shots {
namespace picker_shot_tests {

std::filesystem::path shotsFolder() { return buildFolder() / "shots"; }

TEST(PickerShots, EveryStateRenders)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    static int argc = 1;
    static char name[] = "picker_shot_tests";
    static char* argv[] = {name, nullptr};
    std::optional<QApplication> application;
    if (qApp == nullptr)
        application.emplace(argc, argv);

    const auto kinds = shotKinds();
    const auto picker = std::find_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.name == "picker"; });
    ASSERT_NE(picker, kinds.end());
    const auto folder = shotsFolder();
    std::filesystem::create_directories(folder);
    for (const auto state : picker->states) {
        const auto file = folder / ("picker-" + std::string(state) + ".png");
        std::filesystem::remove(file);
        ASSERT_EQ(runShot(std::vector<std::string>{"picker", "--state", std::string(state), file.string()}), 0)
            << state;
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull()) << state;
        EXPECT_EQ(image.width(), 384) << state;
    }
    EXPECT_EQ(runShot(std::vector<std::string>{"picker", "--state", "collapsed", (folder / "x.png").string()}), 2);
}

}  // namespace picker_shot_tests
}  // namespace velmora::shots
