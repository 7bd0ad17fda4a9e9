#include "consent/credentials/keychain_credential_store.hpp"

#include "consent/credentials/credential_store_core.hpp"

namespace velmora::consent {

using platform::keychain::SecretBytes;
using runtime::Awaitable;
using Ledger = KeychainCredentialLedger;

// Every operation names its work before the co_await: GCC 12 destroys closures written inside a
// co_await expression twice.

KeychainCredentialStore::KeychainCredentialStore(std::shared_ptr<platform::keychain::KeychainItemBackend> backend,
                                                 Ledger::LeaseIDSource makeLeaseID)
    : core_(
          std::make_shared<detail::CredentialStoreCore>(std::move(backend), std::move(makeLeaseID), thread_.executor()))
{
}

KeychainCredentialStore::~KeychainCredentialStore()
{
    core_->close();
    thread_.join();
}

Awaitable<std::shared_ptr<ModelCredentialLease>>
KeychainCredentialStore::lease(const models::CredentialReference& reference, models::ModelStage stage)
{
    if (!reference.hasCredential)
        throw CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable);
    // The lease is made on the store's thread, right after the ledger records it: should the
    // caller stop waiting, the unclaimed lease still ends itself when it is dropped.
    std::function<std::shared_ptr<ModelCredentialLease>(Ledger&)> work =
        [credentialID = reference.credentialID, stage,
         core = core_](Ledger& ledger) -> std::shared_ptr<ModelCredentialLease> {
        auto grant = ledger.openLease(credentialID);
        return std::make_shared<KeychainCredentialLease>(grant.leaseID, credentialID, stage, std::move(grant.secret),
                                                         core);
    };
    co_return co_await core_->call(std::move(work));
}

std::shared_ptr<DraftCredentialLease> KeychainCredentialStore::draftLease(std::shared_ptr<const SecretBytes> secret,
                                                                          models::ModelStage stage)
{
    return std::make_shared<InMemoryDraftCredentialLease>(stage, std::move(secret));
}

Awaitable<void> KeychainCredentialStore::storeSecret(std::shared_ptr<const SecretBytes> secret,
                                                     CredentialID credentialID)
{
    std::function<void(Ledger&)> work = [secret = std::move(secret), credentialID](Ledger& ledger) {
        ledger.storeSecret(*secret, credentialID);
    };
    co_await core_->call(std::move(work));
}

Awaitable<StagedCredential> KeychainCredentialStore::stageSecret(std::shared_ptr<const SecretBytes> secret,
                                                                 CredentialID credentialID)
{
    std::function<void(Ledger&)> work = [secret = std::move(secret), credentialID](Ledger& ledger) {
        ledger.stageSecret(*secret, credentialID);
    };
    co_await core_->call(std::move(work));
    co_return StagedCredential{credentialID};
}

Awaitable<void> KeychainCredentialStore::commitStagedCredential(StagedCredential staged,
                                                                std::optional<CredentialID> replacing)
{
    std::function<void(Ledger&)> work = [staged, replacing](Ledger& ledger) {
        ledger.commitStagedCredential(staged.credentialID, replacing);
    };
    co_await core_->call(std::move(work));
}

Awaitable<void> KeychainCredentialStore::discardStagedCredential(StagedCredential staged)
{
    std::function<void(Ledger&)> work = [staged](Ledger& ledger) {
        ledger.discardStagedCredential(staged.credentialID);
    };
    co_await core_->call(std::move(work));
}

Awaitable<void> KeychainCredentialStore::scheduleDeletion(CredentialID credentialID)
{
    std::function<void(Ledger&)> work = [credentialID](Ledger& ledger) { ledger.scheduleDeletion(credentialID); };
    co_await core_->call(std::move(work));
}

Awaitable<void> KeychainCredentialStore::flushPendingDeletions()
{
    std::function<void(Ledger&)> work = [](Ledger& ledger) { ledger.flushPendingDeletions(); };
    co_await core_->call(std::move(work));
}

Awaitable<void> KeychainCredentialStore::deleteOrphanedCredentials(CredentialKeepSetReader keeping)
{
    std::function<void(Ledger&)> work = [keeping = std::move(keeping)](Ledger& ledger) {
        ledger.deleteOrphanedCredentials(keeping);
    };
    co_await core_->call(std::move(work));
}

void KeychainCredentialStore::observeUnopenable(Ledger::UnopenableObserver observer)
{
    core_->ledger().observeUnopenable(std::move(observer));
}

// ---- Leases

KeychainCredentialLease::KeychainCredentialLease(Uuid leaseID, CredentialID credentialID, models::ModelStage stage,
                                                 std::shared_ptr<const SecretBytes> secret,
                                                 std::shared_ptr<detail::CredentialStoreCore> store)
    : leaseID_(leaseID), credentialID_(credentialID), stage_(stage), store_(std::move(store)),
      secret_(std::move(secret))
{
}

KeychainCredentialLease::~KeychainCredentialLease()
{
    if (markReleased())
        store_->endLeaseLater(credentialID_, leaseID_);
}

bool KeychainCredentialLease::markReleased()
{
    std::shared_ptr<const SecretBytes> dropped;
    {
        std::lock_guard lock(mutex_);
        if (released_)
            return false;
        released_ = true;
        dropped = std::move(secret_);
    }
    // The bytes are wiped here unless a body still uses them; then when it returns.
    return true;
}

Awaitable<void> KeychainCredentialLease::release()
{
    if (!markReleased())
        co_return;
    co_await store_->endLease(credentialID_, leaseID_);
}

Awaitable<void> KeychainCredentialLease::useSecret(SecretUse body) const
{
    std::shared_ptr<const SecretBytes> secret;
    {
        std::lock_guard lock(mutex_);
        if (released_ || !secret_)
            throw CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable);
        secret = secret_;
    }
    co_await body(*secret);
}

InMemoryDraftCredentialLease::InMemoryDraftCredentialLease(models::ModelStage stage,
                                                           std::shared_ptr<const SecretBytes> secret)
    : leaseID_(platform::randomUuid()), draftID_(platform::randomUuid()), stage_(stage), secret_(std::move(secret))
{
}

Awaitable<void> InMemoryDraftCredentialLease::release()
{
    std::shared_ptr<const SecretBytes> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(secret_);
    }
    co_return;
}

Awaitable<void> InMemoryDraftCredentialLease::useSecret(SecretUse body) const
{
    std::shared_ptr<const SecretBytes> secret;
    {
        std::lock_guard lock(mutex_);
        if (!secret_)
            throw CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable);
        secret = secret_;
    }
    co_await body(*secret);
}

}  // namespace velmora::consent
