#pragma once

#include "platform/keychain/keychain_backend.hpp"

#include <optional>

namespace velmora::state {

// Why the cloud consent cleanup or a cloud save cannot finish, where the system keyring is the
// cause.
enum class KeyringProblem {
    missing,  // no Secret Service on the bus, and none could be started
    lockedOrUnresponsive,  // locked, or no answer (an unlock prompt left open)
};

// The keyring's part in a keychain failure; nothing for a failure the person cannot mend there.
inline std::optional<KeyringProblem> keyringProblem(std::optional<platform::keychain::KeychainFailureCause> cause)
{
    using Cause = platform::keychain::KeychainFailureCause;
    switch (cause.value_or(Cause::other)) {
    case Cause::unavailable: return KeyringProblem::missing;
    case Cause::lockedOrUnresponsive: return KeyringProblem::lockedOrUnresponsive;
    case Cause::other: break;
    }
    return std::nullopt;
}

}  // namespace velmora::state
