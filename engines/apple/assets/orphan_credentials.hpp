// The removal of stored API credentials that no saved model profile references any more: the
// identifiers saved profiles reference, a box that keeps them readable from any thread, and the
// cleaner over the keychain credential ledger.
#pragma once

#include "consent/credentials/keychain_credential_ledger.hpp"
#include "consent/credentials/keychain_credential_store.hpp"
#include "models/document/profile_document.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::engines::apple {

using CredentialIDSet = consent::CredentialIDSet;

// The credentials saved profiles reference, or nothing while the saved document cannot be trusted
// (not loaded, corrupt, written by a newer version). Callable from any thread.
using ReferencedCredentialsReader = consent::CredentialKeepSetReader;

// Every credential identifier named by a credential reference of a profile of the document,
// whether or not a secret is stored for it.
CredentialIDSet referencedCredentialIDs(const models::ModelProfileDocument& document);

// Deletes every stored credential that `keeping` does not name and that is neither staged nor
// leased, reading `keeping` when the deletion happens; when it gives nothing, nothing is deleted.
// The keychain credential store is the one in the application.
using OrphanCredentialCleaning = consent::OrphanCredentialCleaning;

// The referenced credentials of the latest saved document, kept for readers on other threads.
// The composition root updates it from the profile store on the main thread: after loading, and
// from the store's persisted-document hook, which runs before a commit releases its staged
// credential.
class ReferencedCredentialsBox {
public:
    void update(const models::ModelProfileDocumentState& state);
    void update(const models::ModelProfileDocument& savedDocument);
    std::optional<CredentialIDSet> current() const;
    // A reader of this box; the box must outlive it.
    ReferencedCredentialsReader reader() const;

private:
    mutable std::mutex mutex_;
    std::optional<CredentialIDSet> current_;
};

// The keychain credential store's clean-up: the ledger's deletion, run on `blockingExecutor`
// because keychain calls may block.
class KeychainOrphanCredentialCleaner final : public OrphanCredentialCleaning {
public:
    KeychainOrphanCredentialCleaner(std::shared_ptr<consent::KeychainCredentialLedger> ledger,
                                    runtime::Executor blockingExecutor);
    runtime::Awaitable<void> deleteOrphanedCredentials(ReferencedCredentialsReader keeping) override;

private:
    std::shared_ptr<consent::KeychainCredentialLedger> ledger_;
    runtime::Executor blockingExecutor_;
};

}  // namespace velmora::engines::apple
