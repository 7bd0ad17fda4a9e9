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
    // Every item is this keychain's own: nothing to copy.
    KeychainResult<void> keepOwnCopy(std::string_view account) override;

    void setCallHook(CallHook hook);

private:
    std::optional<KeychainBackendError> runHook(KeychainOperation operation, std::string_view account);

    std::mutex mutex_;
    CallHook hook_;
    std::map<std::string, SecretBytes, std::less<>> items_;
};

// Holder records held in memory; `failing` makes every call fail as an unreachable keyring does.
class InMemoryHolderRecords final : public ConfigurationHolderRecords {
public:
    KeychainResult<std::optional<std::string>> read(const std::string& mark) override
    {
        std::lock_guard lock(mutex_);
        if (failing)
            return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::timedOut, {}, 0});
        const auto found = records_.find(mark);
        return found == records_.end() ? std::nullopt : std::optional(found->second);
    }
    KeychainResult<void> write(const std::string& mark, const std::string& record) override
    {
        std::lock_guard lock(mutex_);
        if (failing)
            return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::timedOut, {}, 0});
        records_[mark] = record;
        return {};
    }
    bool failing = false;

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> records_;
};

}  // namespace velmora::platform::keychain
