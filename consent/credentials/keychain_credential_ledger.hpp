#pragma once
// The keychain credential store's bookkeeping and keychain calls: which credentials are staged
// for an unfinished commit, due for deletion or leased, and when their items may be deleted.

#include "consent/credentials/credential_store_error.hpp"
#include "models/profiles/credential_reference.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <mutex>
#include <optional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velmora::consent {

using models::CredentialID;
using platform::Uuid;

struct CredentialIDHash {
    std::size_t operator()(const CredentialID& id) const noexcept { return boost::hash<Uuid>{}(id.rawValue); }
};
using CredentialIDSet = std::unordered_set<CredentialID, CredentialIDHash>;

// The keychain account of a credential: its UUID in upper-case hexadecimal, 8-4-4-4-12.
std::string credentialAccount(const CredentialID& credentialID);
// Reads an account back; nullopt unless it is a UUID written 8-4-4-4-12 (either case).
std::optional<CredentialID> parseCredentialAccount(std::string_view account);

struct CredentialLeaseGrant {
    Uuid leaseID;
    std::shared_ptr<const platform::keychain::SecretBytes> secret;
};

// An item is never deleted while its credential is staged or leased. Every operation runs whole
// under one lock, keychain calls included, so no operation sees another half done; keychain
// calls may block up to the backend's time-out, so call from a thread that may wait. The sets
// live in memory only: after a restart the orphan cleanup removes what an earlier run left.
class KeychainCredentialLedger {
public:
    using LeaseIDSource = std::function<Uuid()>;
    // Reads the credentials that saved profiles reference, at the moment of deletion; nothing
    // while the saved profiles cannot be trusted (not loaded, damaged, written by a newer
    // version), and then nothing is deleted.
    using KeepSetReader = std::function<std::optional<CredentialIDSet>()>;

    explicit KeychainCredentialLedger(std::shared_ptr<platform::keychain::KeychainItemBackend> backend,
                                      LeaseIDSource makeLeaseID = {});

    // Reads the credential's secret and records a new open lease on it. Throws
    // credentialUnavailable when the item is missing or cannot be read; nothing is recorded then.
    CredentialLeaseGrant openLease(const CredentialID& credentialID);
    // Ends one lease; once the credential's last lease ends, deletes its item when it is due
    // for deletion and not staged. A failed deletion leaves it due. Unknown leases change nothing.
    void endLease(const CredentialID& credentialID, const Uuid& leaseID);

    // Writes the secret under the credential's account, replacing an item already there.
    // Throws writeFailed.
    void storeSecret(const platform::keychain::SecretBytes& secret, const CredentialID& credentialID);
    // Writes the secret and marks the credential staged; a failed write stages nothing.
    void stageSecret(const platform::keychain::SecretBytes& secret, const CredentialID& credentialID);
    // The profile holding the staged credential was written: it is no longer staged, and the
    // credential it replaces (when another one) becomes due for deletion. Run
    // flushPendingDeletions() next.
    void commitStagedCredential(const CredentialID& staged, const std::optional<CredentialID>& replacing);
    // The commit failed: unstages the credential and deletes its item now (a failure is ignored).
    void discardStagedCredential(const CredentialID& staged);
    void scheduleDeletion(const CredentialID& credentialID);

    // Deletes the item of every credential due for deletion that is neither leased nor staged.
    // Throws deletionFailed at the first failed deletion, leaving every due credential due.
    void flushPendingDeletions();
    // Deletes every item the backend lists whose account is a credential UUID that is not kept,
    // not leased and not staged; other items are left alone. Then gives each kept credential
    // without an item one of the key an earlier version kept elsewhere, where there is one
    // (KeychainItemBackend::adoptEarlierItem). The keep-set is read here, just before deleting, so a
    // credential whose profile was written while this cleanup waited is kept. The reader runs
    // under the ledger's lock: it must not call the ledger. Throws deletionFailed when listing or a
    // deletion fails (items deleted before stay deleted) or the reader throws, and, once the
    // deletions are done, when taking an earlier key fails (the next cleanup tries it again). When
    // the reader gives nothing, nothing is deleted or taken.
    void deleteOrphanedCredentials(const KeepSetReader& keeping);

    // What is known, without asking the person, of the keys a start could not read.
    struct UnreadableKeys {
        // Keys that do not open on this login; a key that opens or is saved anew leaves the set.
        CredentialIDSet doNotOpen;
        // Why the keyring gave none of the kept keys at the last orphan cleanup or read (no Secret
        // Service, a failed call), until a key is read or saved. A locked keyring is not told: a
        // start asks the person to unlock it.
        std::optional<platform::keychain::KeychainFailureCause> keyringUnread;
        bool operator==(const UnreadableKeys&) const = default;
    };
    // Told, on the calling thread and under the ledger's lock, each time that changes: learnt
    // where a lease's read failed so, and at each orphan cleanup (which tries every kept key
    // without asking the person anything). It must not call the ledger.
    using UnopenableObserver = std::function<void(const UnreadableKeys&)>;
    void observeUnopenable(UnopenableObserver observer);

    bool isStaged(const CredentialID& credentialID) const;
    bool isPendingDeletion(const CredentialID& credentialID) const;
    std::size_t openLeaseCount(const CredentialID& credentialID) const;

private:
    bool isProtected(const CredentialID& credentialID) const;
    void noteOpens(const CredentialID& credentialID, bool opens);
    void noteKeyringUnread(std::optional<platform::keychain::KeychainFailureCause> cause);

    std::shared_ptr<platform::keychain::KeychainItemBackend> backend_;
    LeaseIDSource makeLeaseID_;
    mutable std::mutex mutex_;
    CredentialIDSet staging_;
    CredentialIDSet pendingDeletion_;
    // Credentials without an open lease have no entry.
    std::unordered_map<CredentialID, std::unordered_set<Uuid, boost::hash<Uuid>>, CredentialIDHash> activeLeaseIDs_;
    UnreadableKeys unreadable_;
    UnopenableObserver unopenableObserver_;
    // What the last orphan cleanup kept and deleted.
    std::optional<std::pair<std::size_t, std::size_t>> lastCleanup_;
};

}  // namespace velmora::consent
