// What the orphan-credential cleanups keep: the credentials saved profiles reference, and a box
// that keeps them readable from the credential store's thread at the moment it deletes.
#pragma once

#include "consent/credentials/keychain_credential_ledger.hpp"
#include "models/document/profile_document.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::consent {

// The credentials saved profiles reference, or nothing while the saved document cannot be trusted
// (not loaded, corrupt, written by a newer version). Callable from any thread.
using ReferencedCredentialsReader = KeychainCredentialLedger::KeepSetReader;

// Every credential identifier named by a credential reference of a profile of the document,
// whether or not a secret is stored for it.
CredentialIDSet referencedCredentialIDs(const models::ModelProfileDocument& document);

// The referenced credentials of the latest saved document, kept for readers on other threads.
// The composition root keeps one for both orphan cleanups (asset preparation's and the consent
// coordinator's) and updates it from the profile store on the main thread: after loading, and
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

}  // namespace velmora::consent
