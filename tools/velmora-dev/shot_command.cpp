// velmora-dev shot: a window in a named fixture state as a PNG (app/shots does the drawing).

#include "app/shots/shot_registry.hpp"

#include <span>
#include <string>

namespace velmora::dev {

int runShot(std::span<const std::string> arguments) { return shots::runShot(arguments); }

}  // namespace velmora::dev
