// velmora-dev shot: hands over to the shot renderer of app/shots, the only part of velmora-dev
// that uses Qt.

#include "app/shots/shot_command.hpp"
#include "tools/velmora-dev/subcommand.hpp"

namespace velmora::dev {

int runShot(std::span<const std::string> arguments) { return app::runShotCommand(arguments); }

}  // namespace velmora::dev
