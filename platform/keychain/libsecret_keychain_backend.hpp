#pragma once
// The keychain over the Secret Service (GNOME Keyring, KWallet) through libsecret.

#include "platform/keychain/keychain_backend.hpp"

#include <mutex>
#include <string>

using SecretService = struct _SecretService;

namespace velmora::platform::keychain {

// Items carry the string attributes "service", "account", "configuration" and "folder" (the
// identity of the settings folder that wrote it, where the marks name one), and a label naming the
// service only. The Secret Service is one per login while configurations (settings folders)
// may be many, so each item names the configuration that wrote it: listing finds only this
// configuration's items, and neither a deletion nor a store ever touches another configuration's.
// Where this configuration has no item of an account, a read takes the item of a configuration it
// was copied from (nearest first), else one written before items carried a configuration; the
// latter is also deleted by its account, and a store under its account takes its place, but it is
// never listed. An item of this mark that another folder wrote is read, never replaced, listed or
// deleted. It talks to the Secret Service on the session bus and to nothing else: should the
// service be missing, calls fail rather than keep secrets in a file.
class LibsecretKeychainBackend final : public KeychainItemBackend {
public:
    LibsecretKeychainBackend(std::string service, KeychainMarks marks);
    // A configuration copied from none.
    LibsecretKeychainBackend(std::string service, std::string configuration);
    ~LibsecretKeychainBackend() override;
    LibsecretKeychainBackend(const LibsecretKeychainBackend&) = delete;
    LibsecretKeychainBackend& operator=(const LibsecretKeychainBackend&) = delete;

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override;
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override;
    KeychainResult<void> remove(std::string_view account) override;
    KeychainResult<std::vector<std::string>> listAccounts() override;
    KeychainResult<void> keepOwnCopy(std::string_view account) override;

private:
    template <class T, class F>
    KeychainResult<T> withService(F&& call);

    std::string service_;
    KeychainMarks marks_;
    // This backend's own proxy of the Secret Service, opened at the first call rather than
    // libsecret's one per process, and dropped after a call that failed, so that the next call
    // opens it afresh (a keyring daemon started again knows none of the old one's sessions).
    std::mutex mutex_;
    SecretService* connection_ = nullptr;
};

}  // namespace velmora::platform::keychain
