// The one place that reads, writes and deletes the keychain items of provider API keys, and hands
// their secrets out only inside leases. An item is never deleted while its credential is staged
// for an unfinished commit or leased.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "consent/credentials/keychain_credential_ledger.hpp"
#include "models/profiles/credential_reference.hpp"
#include "runtime/executors.hpp"

#include <memory>
#include <optional>

namespace velmora::consent {

namespace detail {
class CredentialStoreCore;
}

// A credential written for a profile commit that has not finished; the commit either commits or
// discards it.
struct StagedCredential {
    CredentialID credentialID;
    friend bool operator==(const StagedCredential&, const StagedCredential&) = default;
};

// The credentials that saved profiles reference, read when the cleanup deletes; nothing while
// the saved profiles cannot be trusted, and then nothing is deleted.
using CredentialKeepSetReader = KeychainCredentialLedger::KeepSetReader;

class OrphanCredentialCleaning {
public:
    virtual ~OrphanCredentialCleaning() = default;
    // Deletes every credential item of the service that no saved profile references and that is
    // neither staged nor leased. `keeping` runs on the store's own thread at the moment of
    // deletion, so it must read a thread-safe snapshot of the profiles (one the profile store
    // updates before a commit's staged credential is committed); it must not call the store.
    // Throws CredentialStoreError(deletionFailed).
    virtual runtime::Awaitable<void> deleteOrphanedCredentials(CredentialKeepSetReader keeping) = 0;
};

// The store as sessions and the profile flows use it.
class ModelCredentialStore {
public:
    virtual ~ModelCredentialStore() = default;
    // Reads the credential of a profile stage. Throws credentialUnavailable when the reference has
    // no stored secret (without touching the keychain) or the item cannot be read.
    virtual runtime::Awaitable<std::shared_ptr<ModelCredentialLease>>
    lease(const models::CredentialReference& reference, models::ModelStage stage) = 0;
    // Wraps a key typed into the editor; touches neither the keychain nor the store's books.
    virtual std::shared_ptr<DraftCredentialLease>
    draftLease(std::shared_ptr<const platform::keychain::SecretBytes> secret, models::ModelStage stage) = 0;
    // Writes the secret under the credential, replacing its data when the item exists. Throws
    // writeFailed.
    virtual runtime::Awaitable<void> storeSecret(std::shared_ptr<const platform::keychain::SecretBytes> secret,
                                                 CredentialID credentialID) = 0;
    // Deletes every credential due for deletion that is neither leased nor staged. Throws
    // deletionFailed at the first failed deletion; every credential not confirmed deleted stays due.
    virtual runtime::Awaitable<void> flushPendingDeletions() = 0;
    virtual runtime::Awaitable<void> deleteOrphanedCredentials(CredentialKeepSetReader keeping) = 0;
};

class KeychainCredentialStore final : public ModelCredentialStore, public OrphanCredentialCleaning {
public:
    // `backend` is the keychain of one service (the application id followed by ".model-provider");
    // its calls run on a thread of the store's own.
    explicit KeychainCredentialStore(std::shared_ptr<platform::keychain::KeychainItemBackend> backend,
                                     KeychainCredentialLedger::LeaseIDSource makeLeaseID = {});
    // Waits for the operations already asked. Leases that outlive the store end nothing.
    ~KeychainCredentialStore() override;
    KeychainCredentialStore(const KeychainCredentialStore&) = delete;
    KeychainCredentialStore& operator=(const KeychainCredentialStore&) = delete;

    runtime::Awaitable<std::shared_ptr<ModelCredentialLease>> lease(const models::CredentialReference& reference,
                                                                    models::ModelStage stage) override;
    std::shared_ptr<DraftCredentialLease> draftLease(std::shared_ptr<const platform::keychain::SecretBytes> secret,
                                                     models::ModelStage stage) override;
    runtime::Awaitable<void> storeSecret(std::shared_ptr<const platform::keychain::SecretBytes> secret,
                                         CredentialID credentialID) override;
    runtime::Awaitable<void> flushPendingDeletions() override;
    runtime::Awaitable<void> deleteOrphanedCredentials(CredentialKeepSetReader keeping) override;

    // Writes the secret and marks the credential staged until the commit commits or discards it;
    // a failed write (writeFailed) stages nothing.
    runtime::Awaitable<StagedCredential> stageSecret(std::shared_ptr<const platform::keychain::SecretBytes> secret,
                                                     CredentialID credentialID);
    // After the profile is written: the credential is no longer staged, and the one it replaces
    // (when another one) becomes due for deletion. Run flushPendingDeletions() next.
    runtime::Awaitable<void> commitStagedCredential(StagedCredential staged, std::optional<CredentialID> replacing);
    // The commit failed or was cancelled: unstages the credential and deletes its item now; a
    // failed deletion is ignored (the start-up cleanup removes the item).
    runtime::Awaitable<void> discardStagedCredential(StagedCredential staged);
    // Marks a credential no saved profile uses any more as due. Run flushPendingDeletions() next.
    runtime::Awaitable<void> scheduleDeletion(CredentialID credentialID);

    // Told which credentials' keys are known not to open on this login, and why the keyring gave
    // none: at once on the calling thread, then on the store's thread at each change
    // (KeychainCredentialLedger::observeUnopenable).
    void observeUnopenable(KeychainCredentialLedger::UnopenableObserver observer);

private:
    runtime::WorkerPool thread_{1};
    std::shared_ptr<detail::CredentialStoreCore> core_;
};

}  // namespace velmora::consent
