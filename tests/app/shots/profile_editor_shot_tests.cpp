// Every state of the profile editor sheet and of the cloud consent view, written to build/shots/
// for a person to look at.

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
namespace {

std::filesystem::path editorShotFolder() { return buildFolder() / "shots"; }

int editorShotArgc = 1;
char editorShotName[] = "app_shots_tests";
char* editorShotArgv[] = {editorShotName, nullptr};

TEST(ProfileEditorShots, EveryStateRenders)
{
    if (std::getenv("DISPLAY") == nullptr) {
        VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
    }
    QApplication application(editorShotArgc, editorShotArgv);
    const auto folder = editorShotFolder();
    std::filesystem::create_directories(folder);
    int rendered = 0;
    for (const auto& kind : shotKinds()) {
        if (kind.name != "profile-editor" && kind.name != "cloud-consent")
            continue;
        for (const auto state : kind.states) {
            const auto file = folder / (std::string(kind.name) + "-" + std::string(state) + ".png");
            std::filesystem::remove(file);
            ASSERT_EQ(
                runShot(std::vector<std::string>{std::string(kind.name), "--state", std::string(state), file.string()}),
                0)
                << kind.name << " " << state;
            const QImage image(QString::fromStdString(file.string()));
            ASSERT_FALSE(image.isNull()) << file;
            // The sheet's minimum size.
            if (kind.name == "profile-editor") {
                EXPECT_GE(std::min(image.width(), image.height()), 500) << file;
            }
            ++rendered;
        }
    }
    EXPECT_EQ(rendered, 19 + 5);
}

}  // namespace
}  // namespace velmora::shots
