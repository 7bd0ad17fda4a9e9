#pragma once
// The keychain over the Secret Service (GNOME Keyring, KWallet) through libsecret.

#include "platform/keychain/keychain_backend.hpp"

#include <string>

namespace velmora::platform::keychain {

// Items carry two string attributes, "service" and "account", and a label naming the service
// only. It talks to the Secret Service on the session bus and to nothing else: should the
// service be missing, calls fail rather than keep secrets in a file.
class LibsecretKeychainBackend final : public KeychainItemBackend {
public:
    explicit LibsecretKeychainBackend(std::string service);

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override;
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override;
    KeychainResult<void> remove(std::string_view account) override;
    KeychainResult<std::vector<std::string>> listAccounts() override;

private:
    std::string service_;
};

}  // namespace velmora::platform::keychain
