#include "platform/keychain/keychain_backend.hpp"

#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/sealed_keychain_backend.hpp"

#include <utility>

namespace velmora::platform::keychain {

std::string_view toString(KeychainOperation operation)
{
    switch (operation) {
    case KeychainOperation::read: return "read";
    case KeychainOperation::store: return "store";
    case KeychainOperation::remove: return "remove";
    case KeychainOperation::listAccounts: return "listAccounts";
    case KeychainOperation::adoptEarlierItem: return "adoptEarlierItem";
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

KeychainResult<bool> KeychainItemBackend::opensWithoutAsking(std::string_view account)
{
    const auto read = this->read(account);
    if (read)
        return true;
    if (failureCause(read.error()) == KeychainFailureCause::doesNotOpen)
        return false;
    return std::unexpected(read.error());
}

std::string modelProviderService() { return VELMORA_APP_ID ".model-provider"; }

std::shared_ptr<KeychainItemBackend> makeSealedKeychain(std::shared_ptr<defaults::UserDefaults> settings,
                                                        std::string service, std::chrono::nanoseconds callTimeout)
{
    // One backend for every worker: the sealing key is read once per run, and each keyring call
    // opens a connection of its own.
    return std::make_shared<DeadlineKeychainBackend>(
        std::make_shared<SealedKeychainBackend>(std::move(settings), std::move(service), makeSecretServiceKeyring()),
        callTimeout);
}

}  // namespace velmora::platform::keychain
