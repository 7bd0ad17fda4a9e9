#include "app/shots/shot_registry.hpp"

#include "app/shots/shot_fixtures.hpp"

#include <QApplication>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

namespace velmora::shots {

// One line a kind, so that kinds added side by side merge cleanly.
extern const ShotKind overlayShot;
extern const ShotKind panelShot;
extern const ShotKind updateBannerShot;
extern const ShotKind trayShot;
extern const ShotKind pickerShot;
extern const ShotKind settingsDisplayShot;
extern const ShotKind settingsLanguageShot;
extern const ShotKind settingsUsageShot;
extern const ShotKind settingsUpdatesShot;
extern const ShotKind historyShot;
extern const ShotKind helpShot;
extern const ShotKind aboutShot;
extern const ShotKind releaseNotesShot;
extern const ShotKind reportShot;
extern const ShotKind modelSettingsShot;
extern const ShotKind profileEditorShot;
extern const ShotKind cloudConsentShot;
extern const ShotKind updateWindowShot;
extern const ShotKind updateConfirmShot;
extern const ShotKind screenOverlayShot;
extern const ShotKind screenFrameShot;
extern const ShotKind screenPickerShot;
extern const ShotKind desktopShot;

std::span<const ShotKind> shotKinds()
{
    // clang-format off
    static const ShotKind kinds[] = {
        overlayShot,
        panelShot,
        updateBannerShot,
        trayShot,
        pickerShot,
        settingsDisplayShot,
        settingsLanguageShot,
        settingsUsageShot,
        settingsUpdatesShot,
        historyShot,
        helpShot,
        aboutShot,
        releaseNotesShot,
        reportShot,
        modelSettingsShot,
        profileEditorShot,
        cloudConsentShot,
        updateWindowShot,
        updateConfirmShot,
        screenOverlayShot,
        screenFrameShot,
        screenPickerShot,
        desktopShot,
    };
    // clang-format on
    return kinds;
}

namespace {

std::atomic<bool> interrupted{false};

int usage()
{
    std::string kinds;
    for (const auto& kind : shotKinds())
        kinds += (kinds.empty() ? "" : "|") + std::string(kind.name);
    fmt::print(stderr, "usage: velmora-dev shot {} --state NAME OUT.png | --list\n", kinds);
    return 2;
}

}  // namespace

void interruptShot() { interrupted = true; }

void throwIfShotInterrupted()
{
    if (interrupted)
        throw ShotInterrupted();
}

std::optional<files::TemporaryFolder> shotFolder(std::string_view kind)
{
    auto made = files::TemporaryFolder::make("velmora-shot");
    if (!made) {
        fmt::print(stderr, "shot {}: cannot make a temporary folder: {}\n", kind, made.error().message());
        return std::nullopt;
    }
    return std::move(*made);
}

int runShot(std::span<const std::string> arguments)
{
    if (arguments.empty())
        return usage();
    const auto kinds = shotKinds();
    const auto kind =
        std::find_if(kinds.begin(), kinds.end(), [&](const ShotKind& k) { return k.name == arguments[0]; });
    if (kind == kinds.end())
        return usage();
    if (arguments.size() == 2 && arguments[1] == "--list") {
        for (const auto state : kind->states)
            fmt::print("{}\n", state);
        return 0;
    }
    if (arguments.size() != 4 || arguments[1] != "--state")
        return usage();
    if (std::find(kind->states.begin(), kind->states.end(), arguments[2]) == kind->states.end()) {
        fmt::print(stderr, "shot {}: no state \"{}\" (--list names them)\n", kind->name, arguments[2]);
        return 2;
    }
    if (std::getenv("DISPLAY") == nullptr) {
        fmt::print(stderr, "shot {}: needs an X display (DISPLAY is not set)\n", kind->name);
        return 1;
    }
    // A test program brings its own application object.
    static int argc = 1;
    static char name[] = "velmora-dev";
    static char* argv[] = {name, nullptr};
    std::optional<QApplication> ownApplication;
    if (qApp == nullptr)
        ownApplication.emplace(argc, argv);
    return kind->render(arguments[2], arguments[3]);
}

}  // namespace velmora::shots
