// The login keyring's items of Velmora, as tests write and count them: the items versions before
// the settings folders kept their keys stored each key in (stored here exactly as they stored
// them), and the sealing key's items. On the Secret Service of the session bus the process uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct EarlierKeychainItem {
    std::string service;
    std::string account;
    // The settings folder's mark and identity the last versions before sealing wrote; the ones
    // before wrote neither.
    std::optional<std::string> configuration;
    std::optional<std::string> folder;
};

// In the default keyring; false (and the reason in `error`) when it was refused.
bool storeEarlierKeychainItem(const EarlierKeychainItem& item, std::string_view secret, std::string* error = nullptr);
// The earlier items of `service` (of one account where `account` is given).
std::size_t earlierKeychainItems(const std::string& service, const std::string& account = {});
// Deletes the earlier items of `service`.
void clearEarlierKeychainItems(const std::string& service);
// The sealing key's items of `sealingService` (every one where it is empty).
std::size_t sealingKeyItems(const std::string& sealingService = {});
// Deletes the sealing key's items of `sealingService`: for a test's own service only.
void clearSealingKeyItems(const std::string& sealingService);

}  // namespace velmora
