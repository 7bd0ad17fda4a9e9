#pragma once
// What the login's keyring (the Secret Service: GNOME Keyring, KWallet) holds for Velmora: the key
// that seals the API keys kept in the settings folders, and the keys that earlier versions kept
// there as items of their own.

#include "platform/keychain/keychain_backend.hpp"
#include "platform/keychain/unlock_dialog.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::keychain {

// The bytes of an AES-256 key.
inline constexpr std::size_t sealingKeySize = 32;

// Calls may block (D-Bus, an unlock prompt); each is safe to call from any thread.
class LoginKeyring {
public:
    virtual ~LoginKeyring() = default;
    // Every sealing key the keyring holds, the one to seal with first (the oldest); empty while
    // none was made. May ask the person to unlock the keyring.
    virtual KeychainResult<std::vector<SecretBytes>> sealingKeys() = 0;
    // As sealingKeys(), but never asks the person to unlock: a locked keyring fails (locked).
    virtual KeychainResult<std::vector<SecretBytes>> sealingKeysWithoutAsking() { return sealingKeys(); }
    // Makes a sealing key where the keyring holds none, then answers as sealingKeys(). Two made at
    // once (by two processes) both stay: every one of them is tried when a key is opened.
    virtual KeychainResult<std::vector<SecretBytes>> makeSealingKey() = 0;
    // The key an earlier version kept as an item of `service` under `account`, whichever settings
    // folder it named; nothing when there is none. Such items are read, never changed or deleted.
    virtual KeychainResult<std::optional<SecretBytes>> earlierItem(std::string_view service,
                                                                   std::string_view account) = 0;
    // As earlierItem(), but never asks the person to unlock: a locked item fails (locked).
    virtual KeychainResult<std::optional<SecretBytes>> earlierItemWithoutAsking(std::string_view service,
                                                                                std::string_view account)
    {
        return earlierItem(service, account);
    }
};

// Why making the sealing key failed where the keyring's own error does not say it: the login has no
// keyring to keep it in (the dialog that makes one was cancelled).
inline constexpr std::string_view loginKeyringDomain = "velmora.login-keyring";
inline constexpr int noKeyringToKeepIn = 1;
// A call given up while the keyring's dialog that makes the login's keyring was open.
inline constexpr int keyringDialogOpen = 2;

// Held by a call while it waits for the keyring's dialog that makes the login's keyring (no keyring
// holds the "default" alias yet). Any thread.
class MakingAKeyring : public detail::HeldDialog<&detail::newKeyringDialogs> { };

// The "service" of the sealing key's item.
inline constexpr std::string_view sealingKeyService = VELMORA_APP_ID ".key-sealing";

// The login's keyring on the Secret Service of the session bus, its sealing key the item of
// `sealingService`. Each call talks to it through a connection of its own, so a call left waiting
// in a prompt holds up no other. It never falls back to a file.
std::shared_ptr<LoginKeyring> makeSecretServiceKeyring(std::string_view sealingService = sealingKeyService);

}  // namespace velmora::platform::keychain
