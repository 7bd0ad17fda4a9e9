// The coordinator end to end on a private X server: consent, a region over a window of English
// text, Spanish overlays from the real capture, recognition helper, Apertium and pipeline, a
// latency row for the commit, the remembered region on the next start, and a pause while the
// logind stand-in reports the session locked.

#include "screen/coordinator/coordinator_fixture.hpp"
#include "platform/screen/displays.hpp"
#include "screen/coordinator/system_environment.hpp"
#include "screen/support/private_x_server.hpp"
#include "screen/support/test_windows.hpp"
#include "screen/support/text_fixtures.hpp"
#include "screen/system_state/system_sources.hpp"
#include "dbus/fake_logind.hpp"
#include "dbus/private_bus.hpp"
#include "test_support/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace velmora::screen::testing {
namespace {

using state::ScreenPauseReason;
using state::ScreenTranslationState;
using Kind = ScreenTranslationState::Kind;
using velmora::testing::FakeLogind;
using velmora::testing::PrivateBus;
using velmora::testing::PrivateXServer;
using velmora::testing::TestDisplay;
using velmora::testing::TextBlockSpec;

// Running copies of this program (the recognition helper) among our children.
int helperProcesses()
{
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        int pid = 0;
        while (children >> pid) {
            std::error_code error;
            if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error) == self)
                ++count;
        }
    }
    return count;
}

// Every root any overlay was given, in order.
class SharedOverlay final : public OverlaySurface {
public:
    explicit SharedOverlay(std::vector<ScreenOverlayRoot>& roots) : roots_(roots) { }
    void update(const ScreenOverlayRoot& root) override { roots_.push_back(root); }
    void show(const Rect&) override { }
    void hide() override { }
    std::optional<std::uint32_t> windowNumber() const override { return std::nullopt; }

private:
    std::vector<ScreenOverlayRoot>& roots_;
};

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ScreenSystemDisplays, AGeometryWhoseServerCannotBeReadFailsInsteadOfReadingAsNoBounds)
{
    // No X server answers on this display: a region must never be fitted into empty bounds.
    const SystemDisplayDirectory displays(":4242");
    EXPECT_THROW(displays.geometry(1), platform::screen::ScreenPlatformError);
    EXPECT_FALSE(displays.isAvailable(1));
}

TEST(ScreenCoordinatorEndToEnd, TranslatesACommittedRegionAndPausesWhileLocked)
{
    if (!PrivateXServer::isAvailable())
        VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
    PrivateXServer server;
    TestDisplay display(server.displayName());
    display.redirectAutomatically();
    const auto page = velmora::testing::renderText(
        640, 160,
        {TextBlockSpec{{"The morning train carries seven passengers home."}, 20, 20, 18, 1.6},
         TextBlockSpec{{"The old library opens early today."}, 20, 100, 18, 1.6}});
    display.createWindow(100, 80, page.image);
    display.sync();

    TempDir folder;
    PrivateBus bus(folder.path());
    ASSERT_TRUE(bus.started());
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());

    runtime::TestMainThread main;
    runtime::WorkerPool pool(3);
    defaults::UserDefaults defaults(folder.path() / "defaults.json");
    const auto csv = folder.path() / "stats-screen.csv";
    auto exporter = ScreenLatencyStatsExporter::open(csv);
    ASSERT_TRUE(exporter);

    std::vector<ScreenOverlayRoot> roots;
    std::vector<std::shared_ptr<RecordingPicker>> pickers;
    ScreenTranslationCoordinator::Surfaces surfaces;
    surfaces.displays = std::make_shared<SystemDisplayDirectory>(server.displayName());
    std::vector<Rect> overlayFrames;
    surfaces.makeOverlay = [&](const Rect& frame, const ScreenOverlayRoot& root) {
        overlayFrames.push_back(frame);
        roots.push_back(root);
        return std::make_shared<SharedOverlay>(roots);
    };
    surfaces.makeSelectionFrame = [](const Rect&, const Rect&) { return std::make_shared<RecordingSelectionFrame>(); };
    platform::system::SystemStateSources::Options sources;
    sources.systemBusAddress = bus.address();
    sources.sessionBusAddress = bus.address();
    sources.displaysAsleep = [] { return std::optional<bool>(); };
    surfaces.systemSources = systemStateSources(main.executor(), sources);

    auto environment = systemScreenEnvironment(surfaces, pool.executor(), server.displayName());
    environment.currentDirection = [] {
        return core::LanguageDirection{core::LanguageTag("en"), core::LanguageTag("es")};
    };
    environment.languageSnapshot = [] { return CoordinatorFixture::catalog(); };
    environment.screenPermission = std::make_shared<FakePermission>();
    environment.makeInitialSelectionController = [&] {
        auto picker = std::make_shared<RecordingPicker>();
        pickers.push_back(picker);
        return picker;
    };
    auto coordinator = ScreenTranslationCoordinator::make(std::move(environment), defaults, surfaces, exporter.get());

    const auto translated = [&](const char* word) {
        for (const auto& root : roots)
            for (const auto& block : root.overlays)
                if (block.translatedText.find(word) != std::string::npos)
                    return true;
        return false;
    };
    const auto settled = [&] {
        const auto tail = coordinator->chain();
        return !tail || tail->isDone();
    };
    const auto waitFor = [&](const std::function<bool()>& done) {
        return main.runUntil(done, std::chrono::seconds(60));
    };

    coordinator->start();
    ASSERT_TRUE(waitFor([&] { return coordinator->state().kind == Kind::awaitingConsent; }));
    coordinator->resolveScreenConsent(true);
    ASSERT_TRUE(waitFor([&] { return coordinator->state().kind == Kind::selecting; }));
    ASSERT_EQ(pickers.size(), 1u);
    const Rect region{100, 80, 640, 160};
    coordinator->commitInitialSelection(region, display.firstOutput());
    ASSERT_TRUE(waitFor([&] { return translated("tren") && translated("biblioteca"); }))
        << "no Spanish overlay over the window";
    EXPECT_EQ(coordinator->state(), ScreenTranslationState::of(Kind::active));
    ASSERT_FALSE(overlayFrames.empty());
    EXPECT_EQ(overlayFrames.back(), region);
    const auto& blocks = roots.back().overlays;
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_NEAR(blocks[0].frame.x, page.lines[0].x, 4);
    EXPECT_NEAR(blocks[0].frame.y, page.lines[0].y, 4);
    EXPECT_NEAR(blocks[1].frame.y, page.lines[1].y, 4);
    EXPECT_NE(fileText(csv).find(",regionCommitted,"), std::string::npos) << fileText(csv);

    // The next start reuses the remembered region: no picker.
    coordinator->stop();
    ASSERT_TRUE(waitFor([&] { return coordinator->state().kind == Kind::idle && settled(); }));
    roots.clear();
    coordinator->start();
    ASSERT_TRUE(waitFor([&] { return translated("tren"); }));
    EXPECT_EQ(pickers.size(), 1u);
    EXPECT_EQ(coordinator->store().region()->rect, region);

    // The session locks. The sources listen only once every match is in place, so the lock is
    // set again until the coordinator leaves the active state; from there the pause may take as
    // long as it needs (a lock set again meanwhile would end it).
    const auto paused = ScreenTranslationState::paused({ScreenPauseReason::system});
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool lockArrived = false;
    while (!lockArrived && std::chrono::steady_clock::now() < giveUp) {
        logind.setLockedHint(false);
        main.runUntil([] { return false; }, std::chrono::milliseconds(100));
        logind.setLockedHint(true);
        lockArrived =
            main.runUntil([&] { return coordinator->state().kind != Kind::active; }, std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(lockArrived) << "the lock never reached the coordinator";
    ASSERT_TRUE(waitFor([&] { return coordinator->state() == paused; }))
        << "not paused for the lock; kind " << static_cast<int>(coordinator->state().kind);
    ASSERT_TRUE(waitFor([&] { return !coordinator->currentRunID() && helperProcesses() == 0; }))
        << "the run or a recognition helper outlived the lock";

    roots.clear();
    logind.setLockedHint(false);
    ASSERT_TRUE(waitFor([&] { return coordinator->state().kind == Kind::active && translated("tren"); }))
        << "no new round after the unlock";
    EXPECT_TRUE(coordinator->currentRunID());

    coordinator->stop();
    waitFor(settled);
}

}  // namespace
}  // namespace velmora::screen::testing
