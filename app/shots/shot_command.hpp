// `velmora-dev shot KIND --state NAME OUT.png` (or `KIND --list`): renders a window of the
// application in a named fixture state to a PNG, over a checkered backdrop. No Qt here: velmora-dev
// calls this, the renderers behind it use Qt.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// One kind of shot: its states and the renderer that writes one of them (true on success; it
// prints its own error otherwise). The renderer runs with a QApplication present.
struct ShotKind {
    std::string_view name;
    std::vector<std::string_view> states;
    bool (*render)(std::string_view state, const std::filesystem::path& output);
};

// Every kind, in the order `--list` prints them.
const std::vector<ShotKind>& shotKinds();

// Creates the QApplication when none exists (it needs DISPLAY). Exit status 0, 1 on a render
// failure, 2 on a usage error.
int runShotCommand(std::span<const std::string> arguments);
// Renders one state of one kind; for tests and the command.
bool renderShot(std::string_view kind, std::string_view state, const std::filesystem::path& output);

}  // namespace velmora::app
