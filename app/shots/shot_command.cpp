#include "app/shots/shot_command.hpp"

#include <QApplication>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace velmora::app {

namespace {

int usage()
{
    fmt::print(stderr, "usage: velmora-dev shot <kind> --state NAME OUT.png | velmora-dev shot <kind> --list\n");
    std::string kinds;
    for (const auto& kind : shotKinds())
        kinds += fmt::format("{}{}", kinds.empty() ? "" : ", ", kind.name);
    fmt::print(stderr, "kinds: {}\n", kinds);
    return 2;
}

const ShotKind* findKind(std::string_view name)
{
    const auto& kinds = shotKinds();
    const auto found = std::find_if(kinds.begin(), kinds.end(), [&](const ShotKind& k) { return k.name == name; });
    return found == kinds.end() ? nullptr : &*found;
}

}  // namespace

bool renderShot(std::string_view kindName, std::string_view state, const std::filesystem::path& output)
{
    const auto* kind = findKind(kindName);
    if (!kind || std::find(kind->states.begin(), kind->states.end(), state) == kind->states.end()) {
        fmt::print(stderr, "velmora-dev shot: no state \"{}\" of \"{}\"\n", state, kindName);
        return false;
    }
    return kind->render(state, output);
}

int runShotCommand(std::span<const std::string> arguments)
{
    if (arguments.empty())
        return usage();
    const auto* kind = findKind(arguments[0]);
    if (!kind)
        return usage();
    if (arguments.size() == 2 && arguments[1] == "--list") {
        for (const auto state : kind->states)
            fmt::print("{}\n", state);
        return 0;
    }
    if (arguments.size() != 4 || arguments[1] != "--state")
        return usage();
    std::unique_ptr<QApplication> application;
    if (!QApplication::instance()) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            fmt::print(stderr, "velmora-dev shot: no X display: DISPLAY is not set (start Xvfb)\n");
            return 1;
        }
        ::setenv("QT_QPA_PLATFORM", "xcb", 0);
        static int argc = 1;
        static char name[] = "velmora-dev";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
    }
    if (!renderShot(kind->name, arguments[2], arguments[3]))
        return 1;
    fmt::print("{}\n", arguments[3]);
    return 0;
}

}  // namespace velmora::app
