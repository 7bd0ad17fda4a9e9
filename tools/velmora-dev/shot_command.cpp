// velmora-dev shot: a window in a named fixture state as a PNG (app/shots does the drawing).

#include "app/shots/shot_registry.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>

namespace velmora::dev {

namespace {

// What the drawing would otherwise find out only by its usage line, or after drawing: the kind
// named, and an output that is missing or cannot be written refused before any window is made.
bool acceptedShot(std::span<const std::string> arguments)
{
    // Without arguments, the usage line names every kind.
    if (arguments.empty())
        return true;
    const auto kinds = shots::shotKinds();
    if (std::none_of(kinds.begin(), kinds.end(), [&](const auto& kind) { return kind.name == arguments[0]; })) {
        std::string names;
        for (const auto& kind : kinds)
            names += (names.empty() ? "" : ", ") + std::string(kind.name);
        refuseArgument("shot", "KIND", arguments[0], "one of " + names);
        return false;
    }
    if (arguments.size() == 3 && arguments[1] == "--state") {
        fmt::print(stderr, "velmora-dev shot: no output file (velmora-dev shot {} --state {} OUT.png)\n", arguments[0],
                   escapedControls(arguments[2]));
        return false;
    }
    return arguments.size() != 4 || arguments[1] != "--state" || writableOutputArgument("shot", arguments[3]);
}

}  // namespace

int runShot(std::span<const std::string> arguments)
{
    if (!acceptedShot(arguments))
        return usageError;
    // A stop signal ends the shot at its next wait for the windows; its folder goes on the way out.
    const StopSignalClaim claim([](int) { shots::interruptShot(); });
    return shots::runShot(arguments);
}

}  // namespace velmora::dev
