#pragma once
// The seam between credential code and the system keychain: generic-password items of one
// service, each identified by its account, written for one configuration.

#include "platform/keychain/secret_bytes.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::keychain {

enum class KeychainOperation { read, store, remove, listAccounts, keepOwnCopy };
std::string_view toString(KeychainOperation operation);

// Why a keychain call failed. It carries codes only, never a message text, which may quote
// attributes: it is safe to log.
struct KeychainBackendError {
    enum class Kind {
        failed,  // the keychain answered with an error (domain and code say which)
        timedOut,  // no answer before the call's deadline, e.g. an unlock prompt left open
    };
    Kind kind = Kind::failed;
    std::string domain;  // the library's error domain, empty for a time-out
    int code = 0;

    friend bool operator==(const KeychainBackendError&, const KeychainBackendError&) = default;
};
std::string_view toString(KeychainBackendError::Kind kind);

// What a failure says about the keychain itself, as far as the user can act on it.
enum class KeychainFailureCause {
    other,
    unavailable,  // no Secret Service on the bus, and none could be started
    lockedOrUnresponsive,  // the keyring is locked, or it did not answer (an unlock prompt left open)
};
KeychainFailureCause failureCause(const KeychainBackendError& error);
// Whether a failed call may still be carried out: the keychain gave no answer (a deadline, the
// bus's own time-out), so the request may be waiting in a keyring daemon that is stopped.
bool mayStillTakeEffect(const KeychainBackendError& error);

template <class T>
using KeychainResult = std::expected<T, KeychainBackendError>;

// Every call may block (D-Bus, an unlock prompt): call it from a thread that may wait, or
// through DeadlineKeychainBackend. Implementations are safe to call from several threads.
class KeychainItemBackend {
public:
    virtual ~KeychainItemBackend() = default;

    // The secret of the item under `account`; nullopt when there is no such item.
    virtual KeychainResult<std::optional<SecretBytes>> read(std::string_view account) = 0;
    // Writes the secret under `account`, replacing the secret of an item already there.
    virtual KeychainResult<void> store(std::string_view account, const SecretBytes& secret) = 0;
    // Deletes the item under `account`; an item that does not exist counts as deleted.
    virtual KeychainResult<void> remove(std::string_view account) = 0;
    // The accounts of the items of the service that this configuration wrote, in the order the
    // keychain gives them; never an item another configuration wrote, nor one whose writer is not
    // known, which only the configuration that references it may delete.
    virtual KeychainResult<std::vector<std::string>> listAccounts() = 0;
    // Gives this configuration an item of its own under `account` when it has none: a copy of the
    // secret read() finds there (an item of a configuration this one was copied from, or one
    // written before items named their configuration), which itself stays as it is. Nothing to
    // copy is no error.
    virtual KeychainResult<void> keepOwnCopy(std::string_view account) = 0;
};

// Which items of a keychain shared by several configurations (settings folders) are one
// configuration's.
struct KeychainMarks {
    // Carried by every item this configuration writes: only such items are listed, replaced or
    // deleted.
    std::string own;
    // The configurations this one was copied from, nearest first: where this one has no item of an
    // account, theirs is read and copied, but never listed, replaced or deleted.
    std::vector<std::string> copiedFrom;
    // The settings folder that writes, carried by every item it writes beside `own`. A mark may be
    // met in more than one folder (a backup restored in place while the original is kept aside):
    // an item of `own` that another folder wrote is read, but never listed, replaced or deleted
    // here, since that folder's profiles may still use it. Items of `own` written before items named
    // their folder are this configuration's. Empty: items name no folder, and every item of `own`
    // is this configuration's.
    std::string folder;

    friend bool operator==(const KeychainMarks&, const KeychainMarks&) = default;
};

// Which settings folder holds each mark, kept in the keyring where every copy of the settings sees
// it: a record each copy carried could not tell a copy from its original. A record is text the
// configuration code makes; the keyring only keeps it, under the mark.
class ConfigurationHolderRecords {
public:
    virtual ~ConfigurationHolderRecords() = default;
    // The record kept for `mark`, nothing when there is none.
    virtual KeychainResult<std::optional<std::string>> read(const std::string& mark) = 0;
    // Replaces the record kept for `mark`.
    virtual KeychainResult<void> write(const std::string& mark, const std::string& record) = 0;
};

// Holder records on the Secret Service, beside the keys, read from the items' attributes (never
// a prompt to unlock); each call gives up after `callTimeout`.
std::shared_ptr<ConfigurationHolderRecords>
makeSecretServiceHolderRecords(std::chrono::nanoseconds callTimeout = std::chrono::seconds(10));

// The keychain service of the provider credentials: the application id followed by
// ".model-provider".
std::string modelProviderService();

// How long one keychain call may take, unlock prompt included, before it counts as failed.
inline constexpr std::chrono::seconds defaultKeychainCallTimeout{60};

// A keychain on the Secret Service under `service`, its items marked as `marks` says, each call run
// on a worker thread with the given time-out (DeadlineKeychainBackend). Each worker talks to the
// Secret Service through a connection of its own.
std::shared_ptr<KeychainItemBackend>
makeSecretServiceKeychain(std::string service, KeychainMarks marks,
                          std::chrono::nanoseconds callTimeout = defaultKeychainCallTimeout);

}  // namespace velmora::platform::keychain
