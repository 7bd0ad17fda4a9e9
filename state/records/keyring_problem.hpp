#pragma once

#include "platform/keychain/keychain_backend.hpp"

#include <optional>
#include <string_view>

namespace velmora::state {

// Why the cloud consent cleanup or a cloud save cannot finish, where the system keyring is the
// cause.
enum class KeyringProblem {
    missing,  // no Secret Service on the bus, and none could be started
    lockedOrUnresponsive,  // locked, or no answer (an unlock prompt left open)
    notMade,  // the login has no keyring: the dialog that makes one was cancelled
    beingMade,  // the keyring's dialog that makes the login's keyring is still open
};

// The keyring's part in a keychain failure; nothing for a failure the person cannot mend there.
inline std::optional<KeyringProblem> keyringProblem(std::optional<platform::keychain::KeychainFailureCause> cause)
{
    using Cause = platform::keychain::KeychainFailureCause;
    switch (cause.value_or(Cause::other)) {
    case Cause::unavailable: return KeyringProblem::missing;
    case Cause::lockedOrUnresponsive: return KeyringProblem::lockedOrUnresponsive;
    case Cause::notMade: return KeyringProblem::notMade;
    case Cause::keyringBeingMade: return KeyringProblem::beingMade;
    case Cause::doesNotOpen:
    case Cause::other: break;
    }
    return std::nullopt;
}

// What the person is told of a model's key whose entry opens under no key of this login's keyring
// (the settings folder came from another login, the keyring's sealing key was removed, the entry is
// damaged): on its card, in the panel, at a start and at a re-check.
inline constexpr std::string_view keyDoesNotOpenText =
    "此模型的 API 金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的加密金鑰已移除）。請按「編輯」重新輸入 "
    "API 金鑰。";

}  // namespace velmora::state
