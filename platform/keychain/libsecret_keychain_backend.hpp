#pragma once
// The keychain over the Secret Service (GNOME Keyring, KWallet) through libsecret.

#include "platform/keychain/keychain_backend.hpp"

#include <string>

namespace velmora::platform::keychain {

// Items carry the string attributes "service", "account" and "configuration", and a label naming
// the service only. The Secret Service is one per login while configurations (settings folders)
// may be many, so each item names the configuration that wrote it: listing finds only this
// configuration's items, and neither a deletion nor a store ever touches another configuration's.
// An item without a configuration was written before items carried one; it is still read and
// deleted by its account, and a store under its account takes its place, but it is never listed.
// It talks to the Secret Service on the session bus and to nothing else: should the service be
// missing, calls fail rather than keep secrets in a file.
class LibsecretKeychainBackend final : public KeychainItemBackend {
public:
    // `configuration`: the mark of the configuration this backend acts for (keychainConfiguration()).
    LibsecretKeychainBackend(std::string service, std::string configuration);

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override;
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override;
    KeychainResult<void> remove(std::string_view account) override;
    KeychainResult<std::vector<std::string>> listAccounts() override;

private:
    std::string service_;
    std::string configuration_;
};

}  // namespace velmora::platform::keychain
