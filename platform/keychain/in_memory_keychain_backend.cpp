#include "platform/keychain/in_memory_keychain_backend.hpp"

#include <utility>

namespace velmora::platform::keychain {

std::optional<KeychainBackendError> InMemoryKeychainBackend::runHook(KeychainOperation operation,
                                                                     std::string_view account)
{
    CallHook hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    return hook ? hook(operation, account) : std::nullopt;
}

KeychainResult<std::optional<SecretBytes>> InMemoryKeychainBackend::read(std::string_view account)
{
    if (auto error = runHook(KeychainOperation::read, account)) {
        return std::unexpected(std::move(*error));
    }
    std::lock_guard lock(mutex_);
    const auto found = items_.find(account);
    if (found == items_.end()) {
        return std::optional<SecretBytes>{};
    }
    return std::optional<SecretBytes>(SecretBytes(found->second.bytes()));
}

KeychainResult<void> InMemoryKeychainBackend::store(std::string_view account, const SecretBytes& secret)
{
    if (auto error = runHook(KeychainOperation::store, account)) {
        return std::unexpected(std::move(*error));
    }
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::string(account), SecretBytes(secret.bytes()));
    return {};
}

KeychainResult<void> InMemoryKeychainBackend::remove(std::string_view account)
{
    if (auto error = runHook(KeychainOperation::remove, account)) {
        return std::unexpected(std::move(*error));
    }
    std::lock_guard lock(mutex_);
    if (const auto found = items_.find(account); found != items_.end()) {
        items_.erase(found);
    }
    return {};
}

KeychainResult<std::vector<std::string>> InMemoryKeychainBackend::listAccounts()
{
    if (auto error = runHook(KeychainOperation::listAccounts, {})) {
        return std::unexpected(std::move(*error));
    }
    std::lock_guard lock(mutex_);
    std::vector<std::string> accounts;
    accounts.reserve(items_.size());
    for (const auto& [account, secret] : items_) {
        accounts.push_back(account);
    }
    return accounts;
}

KeychainResult<void> InMemoryKeychainBackend::adoptEarlierItem(std::string_view account)
{
    if (auto error = runHook(KeychainOperation::adoptEarlierItem, account)) {
        return std::unexpected(std::move(*error));
    }
    return {};
}

void InMemoryKeychainBackend::setCallHook(CallHook hook)
{
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

}  // namespace velmora::platform::keychain
