// The update window in each of its stages and the install confirmation.

#include "app/shell/window_registry.hpp"
#include "app/shots/shot_registry.hpp"
#include "ui/updates/alert_update_install_confirmer.hpp"
#include "ui/updates/update_window.hpp"

#include <QApplication>
#include <QMessageBox>

#include <fmt/format.h>

#include <algorithm>

namespace velmora::shots {

namespace {

int saveUpdateShot(QWidget& window, const std::filesystem::path& output)
{
    window.show();
    for (int turn = 0; turn < 5; ++turn)
        QApplication::processEvents();
    if (!window.grab().save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "velmora-dev shot: cannot write {}\n", output.string());
        return 1;
    }
    return 0;
}

int renderUpdateWindow(std::string_view state, const std::filesystem::path& output)
{
    updates::UpdateWindowState fixture{updates::UpdateWindowStage::offer,
                                       {200, "2.0.0"},
                                       {120, "1.2.0"},
                                       "https://velmora.example/releases/2.0.0",
                                       std::nullopt};
    if (state == "downloading") {
        fixture.stage = updates::UpdateWindowStage::downloading;
        fixture.fraction = 0.42;
    } else if (state == "installing") {
        // Replacing files: the package service allows no cancel.
        fixture.stage = updates::UpdateWindowStage::installing;
        fixture.fraction = 0.6;
        fixture.cancellable = false;
    } else if (state == "installing-waiting") {
        // Waiting for the package service (another tool's lock): no progress yet, may be called off.
        fixture.stage = updates::UpdateWindowStage::installing;
    } else if (state == "installing-no-percentage") {
        // The service reports only its status (or waits for the password) and allows no cancel.
        fixture.stage = updates::UpdateWindowStage::installing;
        fixture.cancellable = false;
    } else if (state == "outcome-unknown") {
        fixture.stage = updates::UpdateWindowStage::outcomeUnknown;
        fixture.cancellable = false;
    } else if (state == "ready") {
        fixture.stage = updates::UpdateWindowStage::ready;
    }
    ui::UpdateWindow window({}, [](const std::string&) {});
    // As the registry opens it: its title and default size.
    const auto& scenes = app::windowScenes();
    const auto scene =
        std::find_if(scenes.begin(), scenes.end(), [](const app::WindowScene& s) { return s.id == "update"; });
    if (scene != scenes.end()) {
        window.setWindowTitle(scene->title);
        window.resize(scene->defaultSize);
    }
    window.setState(fixture);
    return saveUpdateShot(window, output);
}

int renderUpdateConfirm(std::string_view, const std::filesystem::path& output)
{
    // The confirmation on the settings window, where "安裝" was chosen.
    QWidget host;
    host.setObjectName(QStringLiteral("settings"));
    host.setWindowTitle(QStringLiteral("設定"));
    host.resize(640, 540);
    host.show();
    host.activateWindow();
    for (int turn = 0; turn < 3; ++turn)
        QApplication::processEvents();
    ui::AlertUpdateInstallConfirmer confirmer;
    if (!confirmer.present("2.0.0", [](bool) {}) || !confirmer.presented()) {
        fmt::print(stderr, "velmora-dev shot: no window to carry the confirmation\n");
        return 1;
    }
    const int status = saveUpdateShot(*confirmer.presented(), output);
    confirmer.dismissConfirmation();
    return status;
}

constexpr std::string_view windowStates[] = {
    "offer", "downloading", "installing", "installing-waiting", "installing-no-percentage", "outcome-unknown", "ready"};
constexpr std::string_view confirmStates[] = {"confirm"};

}  // namespace

extern const ShotKind updateWindowShot{"update-window", windowStates, renderUpdateWindow};
extern const ShotKind updateConfirmShot{"update-confirm", confirmStates, renderUpdateConfirm};

}  // namespace velmora::shots
