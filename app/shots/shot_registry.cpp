#include "app/shots/shot_command.hpp"
#include "app/shots/tray_shots.hpp"

namespace velmora::app {

const std::vector<ShotKind>& shotKinds()
{
    // One line per kind.
    static const std::vector<ShotKind> kinds{
        trayShotKind(),
    };
    return kinds;
}

}  // namespace velmora::app
