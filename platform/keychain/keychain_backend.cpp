#include "platform/keychain/keychain_backend.hpp"

#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/libsecret_keychain_backend.hpp"

#include <utility>

namespace velmora::platform::keychain {

std::string_view toString(KeychainOperation operation)
{
    switch (operation) {
    case KeychainOperation::read: return "read";
    case KeychainOperation::store: return "store";
    case KeychainOperation::remove: return "remove";
    case KeychainOperation::listAccounts: return "listAccounts";
    case KeychainOperation::keepOwnCopy: return "keepOwnCopy";
    }
    return "unknown";
}

std::string_view toString(KeychainBackendError::Kind kind)
{
    switch (kind) {
    case KeychainBackendError::Kind::failed: return "failed";
    case KeychainBackendError::Kind::timedOut: return "timedOut";
    }
    return "unknown";
}

std::string modelProviderService() { return VELMORA_APP_ID ".model-provider"; }

std::shared_ptr<KeychainItemBackend> makeSecretServiceKeychain(std::string service, KeychainMarks marks,
                                                               std::chrono::nanoseconds callTimeout)
{
    // Each worker gets a backend of its own, and with it its own proxy of the Secret Service.
    return std::make_shared<DeadlineKeychainBackend>(
        [service = std::move(service), marks = std::move(marks)]() -> std::shared_ptr<KeychainItemBackend> {
            return std::make_shared<LibsecretKeychainBackend>(service, marks);
        },
        callTimeout);
}

}  // namespace velmora::platform::keychain
