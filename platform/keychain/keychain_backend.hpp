#pragma once
// The seam between credential code and where the keys are kept: generic-password items of one
// service, each identified by its account.

#include "platform/keychain/secret_bytes.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::defaults {
class UserDefaults;
}

namespace velmora::platform::keychain {

enum class KeychainOperation { read, store, remove, listAccounts, adoptEarlierItem };
std::string_view toString(KeychainOperation operation);

// Why a keychain call failed. It carries codes only, never a message text, which may quote
// attributes: it is safe to log.
struct KeychainBackendError {
    enum class Kind {
        failed,  // the keyring or the settings file answered with an error (domain and code say which)
        timedOut,  // no answer before the call's deadline, e.g. an unlock prompt left open
    };
    Kind kind = Kind::failed;
    std::string domain;  // the library's error domain, empty for a time-out
    int code = 0;

    friend bool operator==(const KeychainBackendError&, const KeychainBackendError&) = default;
};
std::string_view toString(KeychainBackendError::Kind kind);

// What a failure says about the keyring itself, as far as the user can act on it.
enum class KeychainFailureCause {
    other,
    unavailable,  // no Secret Service on the bus, and none could be started
    lockedOrUnresponsive,  // the keyring is locked, or it did not answer (an unlock prompt left open)
    // The login has no keyring to keep a key in, and none was made: the keyring asked the person to
    // make one (its "new keyring" dialog) and they cancelled. Saving again asks again.
    notMade,
    // The call was given up while the keyring's own dialog that makes the login's keyring was still
    // open (the first save on a login without one): nothing is locked; the dialog waits for the
    // person.
    keyringBeingMade,
    // The key's entry opens under no sealing key of this login's keyring: sealed on another login,
    // its sealing key removed from the keyring, or damaged. Entering the key again mends it.
    doesNotOpen,
};
KeychainFailureCause failureCause(const KeychainBackendError& error);
// Whether a failed call may still be carried out: the keyring gave no answer (a deadline, the
// bus's own time-out), so the request may be waiting in a keyring daemon that is stopped.
bool mayStillTakeEffect(const KeychainBackendError& error);

template <class T>
using KeychainResult = std::expected<T, KeychainBackendError>;

// Every call may block (D-Bus, an unlock prompt, a settings folder's lock): call it from a thread
// that may wait, or through DeadlineKeychainBackend. Implementations are safe to call from several
// threads.
class KeychainItemBackend {
public:
    virtual ~KeychainItemBackend() = default;

    // The secret of the item under `account`; nullopt when there is no such item.
    virtual KeychainResult<std::optional<SecretBytes>> read(std::string_view account) = 0;
    // Writes the secret under `account`, replacing the secret of an item already there.
    virtual KeychainResult<void> store(std::string_view account, const SecretBytes& secret) = 0;
    // Deletes the item under `account`; an item that does not exist counts as deleted.
    virtual KeychainResult<void> remove(std::string_view account) = 0;
    // The accounts of the service's items, in the order the store keeps them.
    virtual KeychainResult<std::vector<std::string>> listAccounts() = 0;
    // Where there is no item under `account`, makes one of the key an earlier version kept under
    // it as an item of the login's keyring; that item stays as it is. Nothing to take is no error.
    virtual KeychainResult<void> adoptEarlierItem(std::string_view account) = 0;
    // Whether the key under `account` opens, found without asking the person anything (no unlock
    // dialog): false when it is there and cannot be opened on this login (failureCause doesNotOpen),
    // true when it opens or there is none. Fails where that cannot be told without asking (a locked
    // keyring) or the keychain failed. By default, a read.
    virtual KeychainResult<bool> opensWithoutAsking(std::string_view account);
};

// The keychain service of the provider credentials: the application id followed by
// ".model-provider".
std::string modelProviderService();

// How long one keychain call may take, unlock prompt included, before it counts as failed.
inline constexpr std::chrono::seconds defaultKeychainCallTimeout{60};

// The keys of the settings folder that `settings` is the file of, under `service`: sealed in that
// file under the login keyring's sealing key (SealedKeychainBackend), each call run on a worker
// thread with the given time-out (DeadlineKeychainBackend).
std::shared_ptr<KeychainItemBackend>
makeSealedKeychain(std::shared_ptr<defaults::UserDefaults> settings, std::string service,
                   std::chrono::nanoseconds callTimeout = defaultKeychainCallTimeout);

}  // namespace velmora::platform::keychain
