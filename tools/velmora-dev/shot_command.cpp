// velmora-dev shot: a window in a named fixture state as a PNG (app/shots does the drawing).

#include "app/shots/shot_registry.hpp"
#include "tools/velmora-dev/stop_signals.hpp"

#include <span>
#include <string>

namespace velmora::dev {

int runShot(std::span<const std::string> arguments)
{
    // A stop signal ends the shot at its next wait for the windows; its folder goes on the way out.
    const StopSignalClaim claim([](int) { shots::interruptShot(); });
    return shots::runShot(arguments);
}

}  // namespace velmora::dev
