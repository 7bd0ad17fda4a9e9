// Qt ends the process through exit() when its connection to the X server breaks; exit handlers
// and the destructors of statics then run in an order nobody chose, so nothing of the application
// may run there. The warning Qt prints just before is the moment to end as a quit ends instead:
// on the main thread, with everything still alive.
#pragma once

#include <functional>

namespace velmora::app {

// From now on, the lost connection calls `end` on the main thread (after Qt's own message), which
// must not return. Once per process.
void endOnLostDisplay(std::function<void()> end);

}  // namespace velmora::app
