#pragma once
// The API keys of one settings folder, kept in its settings file beside the model profiles that
// use them, each sealed (sealed_entry.hpp) under the login keyring's sealing key. A copy of the
// folder (a backup, a snapshot, an overlay, a sync) carries its own keys and deletes only its own;
// on another login, whose keyring holds another sealing key, they do not open.

#include "platform/keychain/keychain_backend.hpp"
#include "platform/keychain/login_keyring.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::platform::keychain {

// An item is the settings entry entryKey(service, account), its value the sealed bytes as data.
// Entries go through the settings store's own writes (locked, merged with other writers', atomic),
// so a key that cannot be written there is not saved. The keyring is reached for the sealing keys:
// read at the first key opened and kept for the run, read again at each save (which seals only
// under a key the keyring holds then, made where it holds none) and where an entry opens under none
// of the keys kept; and for the keys earlier versions kept as items of the keyring, read where the
// folder holds no entry of the account. An entry that does not open (another login's, the sealing
// key removed, damaged) reads as failed, and stays until the person's saving or deletion replaces
// or removes it. While this run still holds a sealing key whose item went, the entries only it
// opens are sealed again under the key the keyring holds, as soon as the keyring is seen to hold
// another.
class SealedKeychainBackend final : public KeychainItemBackend {
public:
    SealedKeychainBackend(std::shared_ptr<defaults::UserDefaults> settings, std::string service,
                          std::shared_ptr<LoginKeyring> keyring);
    ~SealedKeychainBackend() override;
    SealedKeychainBackend(const SealedKeychainBackend&) = delete;
    SealedKeychainBackend& operator=(const SealedKeychainBackend&) = delete;

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override;
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override;
    KeychainResult<void> remove(std::string_view account) override;
    // The accounts of the entries the settings hold now, in ascending order.
    KeychainResult<std::vector<std::string>> listAccounts() override;
    KeychainResult<void> adoptEarlierItem(std::string_view account) override;
    // An account without an entry of the folder counts as opening: an earlier version's item is
    // taken in at the start-up clean-up, and read as it was.
    KeychainResult<bool> opensWithoutAsking(std::string_view account) override;

    // The settings key of the entry of `account` under `service`.
    static std::string entryKey(std::string_view service, std::string_view account);

    // Why a call failed where the keyring did not say: domain and codes.
    static constexpr const char* errorDomain = "velmora.sealed-keys";
    enum Code : int {
        noSealingKey = 1,  // the keyring holds no sealing key: the entry cannot be opened
        doesNotOpen = 2,  // no sealing key of the keyring opens the entry
        unreadableEntry = 3,  // the settings hold something under the key that is no sealed entry
        sealingFailed = 4,
    };
    static constexpr const char* settingsDomain = "velmora.settings";

private:
    using Keys = std::vector<std::shared_ptr<const SecretBytes>>;
    // The keys the keyring holds now (one made where it holds none and `makeWhereNone`); those
    // read earlier stay known for opening.
    KeychainResult<Keys> keysAnew(bool makeWhereNone, bool mayAsk = true);
    // The secret of the sealed entry of `account` (`sealed`), under the keys kept or those the
    // keyring holds now.
    KeychainResult<std::optional<SecretBytes>> open(std::string_view account, const std::string& sealed, bool mayAsk);
    // Each entry that opens only under one of `gone` (keys read this run whose item the keyring no
    // longer holds) sealed again under `under`, which the keyring holds (one of `held`).
    void sealAgain(const std::shared_ptr<const SecretBytes>& under, const Keys& held, const Keys& gone);
    KeychainResult<void> seal(const std::string& key, const SecretBytes& secret, std::string_view account);

    std::shared_ptr<defaults::UserDefaults> settings_;
    std::string service_;
    std::shared_ptr<LoginKeyring> keyring_;
    std::mutex mutex_;
    // Every sealing key read this run, the keyring's latest order first; empty until the first.
    // Wiped when the backend goes.
    Keys keys_;
};

}  // namespace velmora::platform::keychain
