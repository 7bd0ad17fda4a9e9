#pragma once

namespace velmora::state {

// Why the cloud consent cleanup cannot finish, where the system keyring is the cause.
enum class KeyringProblem {
    missing,  // no Secret Service on the bus, and none could be started
    lockedOrUnresponsive,  // locked, or no answer (an unlock prompt left open)
};

}  // namespace velmora::state
