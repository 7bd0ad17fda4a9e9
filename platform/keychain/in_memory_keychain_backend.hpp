#pragma once
// A keychain held in memory, for tests of code above the keychain; it can fail or hold any call.

#include "platform/keychain/keychain_backend.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace velmora::platform::keychain {

class InMemoryKeychainBackend final : public KeychainItemBackend {
public:
    // Runs at the start of every call, outside the backend's lock, so it may block. An error
    // it returns fails the call without touching the items.
    using CallHook =
        std::function<std::optional<KeychainBackendError>(KeychainOperation operation, std::string_view account)>;

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override;
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override;
    KeychainResult<void> remove(std::string_view account) override;
    // Accounts in ascending order.
    KeychainResult<std::vector<std::string>> listAccounts() override;
    // No earlier version kept keys for it: nothing to take.
    KeychainResult<void> adoptEarlierItem(std::string_view account) override;

    void setCallHook(CallHook hook);

private:
    std::optional<KeychainBackendError> runHook(KeychainOperation operation, std::string_view account);

    std::mutex mutex_;
    CallHook hook_;
    std::map<std::string, SecretBytes, std::less<>> items_;
};

}  // namespace velmora::platform::keychain
