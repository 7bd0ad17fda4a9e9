#include "consent/credentials/keychain_credential_ledger.hpp"

#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <vector>

namespace velmora::consent {

using platform::keychain::SecretBytes;

std::string credentialAccount(const CredentialID& credentialID) { return platform::uuidString(credentialID.rawValue); }

std::optional<CredentialID> parseCredentialAccount(std::string_view account)
{
    const auto id = platform::parseUuid(account);
    return id ? std::optional(CredentialID{*id}) : std::nullopt;
}

KeychainCredentialLedger::KeychainCredentialLedger(std::shared_ptr<platform::keychain::KeychainItemBackend> backend,
                                                   LeaseIDSource makeLeaseID)
    : backend_(std::move(backend)), makeLeaseID_(std::move(makeLeaseID))
{
    if (!makeLeaseID_) {
        makeLeaseID_ = &platform::randomUuid;
    }
}

CredentialLeaseGrant KeychainCredentialLedger::openLease(const CredentialID& credentialID)
{
    std::lock_guard lock(mutex_);
    auto read = backend_->read(credentialAccount(credentialID));
    if (!read) {
        const auto cause = failureCause(read.error());
        if (cause == platform::keychain::KeychainFailureCause::doesNotOpen)
            noteOpens(credentialID, false);
        else if (cause == platform::keychain::KeychainFailureCause::unavailable)
            noteKeyringUnread(cause);
        throw CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable, cause);
    }
    if (*read)
        noteOpens(credentialID, true);
    if (!*read) {
        throw CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable);
    }
    const Uuid leaseID = makeLeaseID_();
    activeLeaseIDs_[credentialID].insert(leaseID);
    return {leaseID, std::make_shared<const SecretBytes>(std::move(**read))};
}

void KeychainCredentialLedger::endLease(const CredentialID& credentialID, const Uuid& leaseID)
{
    std::lock_guard lock(mutex_);
    const auto entry = activeLeaseIDs_.find(credentialID);
    if (entry == activeLeaseIDs_.end()) {
        return;
    }
    entry->second.erase(leaseID);
    if (!entry->second.empty()) {
        return;
    }
    activeLeaseIDs_.erase(entry);
    if (pendingDeletion_.contains(credentialID) && !staging_.contains(credentialID)) {
        if (backend_->remove(credentialAccount(credentialID))) {
            pendingDeletion_.erase(credentialID);
        }
    }
}

void KeychainCredentialLedger::storeSecret(const SecretBytes& secret, const CredentialID& credentialID)
{
    std::lock_guard lock(mutex_);
    if (const auto stored = backend_->store(credentialAccount(credentialID), secret); !stored) {
        throw CredentialStoreError(CredentialStoreErrorCode::writeFailed, failureCause(stored.error()));
    }
    noteOpens(credentialID, true);
}

void KeychainCredentialLedger::stageSecret(const SecretBytes& secret, const CredentialID& credentialID)
{
    std::lock_guard lock(mutex_);
    if (const auto stored = backend_->store(credentialAccount(credentialID), secret); !stored) {
        throw CredentialStoreError(CredentialStoreErrorCode::writeFailed, failureCause(stored.error()));
    }
    noteOpens(credentialID, true);
    staging_.insert(credentialID);
}

void KeychainCredentialLedger::commitStagedCredential(const CredentialID& staged,
                                                      const std::optional<CredentialID>& replacing)
{
    std::lock_guard lock(mutex_);
    staging_.erase(staged);
    if (replacing && *replacing != staged) {
        pendingDeletion_.insert(*replacing);
    }
}

void KeychainCredentialLedger::discardStagedCredential(const CredentialID& staged)
{
    std::lock_guard lock(mutex_);
    staging_.erase(staged);
    (void)backend_->remove(credentialAccount(staged));
}

void KeychainCredentialLedger::scheduleDeletion(const CredentialID& credentialID)
{
    std::lock_guard lock(mutex_);
    pendingDeletion_.insert(credentialID);
}

bool KeychainCredentialLedger::isProtected(const CredentialID& credentialID) const
{
    return activeLeaseIDs_.contains(credentialID) || staging_.contains(credentialID);
}

void KeychainCredentialLedger::flushPendingDeletions()
{
    std::lock_guard lock(mutex_);
    std::vector<CredentialID> deleted;
    for (const auto& credentialID : pendingDeletion_) {
        if (isProtected(credentialID)) {
            continue;
        }
        if (!backend_->remove(credentialAccount(credentialID))) {
            // Identifiers already deleted in this pass stay due: deleting a missing item succeeds.
            throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed);
        }
        deleted.push_back(credentialID);
    }
    for (const auto& credentialID : deleted) {
        pendingDeletion_.erase(credentialID);
    }
}

void KeychainCredentialLedger::deleteOrphanedCredentials(const KeepSetReader& keeping)
{
    std::lock_guard lock(mutex_);
    const auto accounts = backend_->listAccounts();
    if (!accounts) {
        throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed, failureCause(accounts.error()));
    }
    std::optional<CredentialIDSet> kept;
    try {
        // No reader means nothing is known about what the saved profiles use, never "they use
        // nothing".
        if (keeping) {
            kept = keeping();
        }
    } catch (...) {
        // Without knowing what saved profiles use, nothing may be deleted.
        throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed);
    }
    if (!kept) {
        return;
    }
    std::size_t deleted = 0;
    CredentialIDSet listed;
    for (const auto& account : *accounts) {
        const auto credentialID = parseCredentialAccount(account);
        if (!credentialID)
            continue;
        listed.insert(*credentialID);
        if (kept->contains(*credentialID) || isProtected(*credentialID))
            continue;
        // The listed account text is deleted as listed, whatever case its digits are in.
        if (const auto removed = backend_->remove(account); !removed) {
            throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed, failureCause(removed.error()));
        }
        pendingDeletion_.erase(*credentialID);
        noteOpens(*credentialID, true);
        ++deleted;
    }
    // A kept credential without an item of its own may be one an earlier version kept elsewhere.
    std::optional<platform::keychain::KeychainBackendError> notAdopted;
    for (const auto& credentialID : *kept) {
        if (listed.contains(credentialID))
            continue;
        if (const auto adopted = backend_->adoptEarlierItem(credentialAccount(credentialID)); !adopted) {
            notAdopted = adopted.error();
            break;
        }
    }
    // Each kept key is tried without asking the person, so that one that cannot be opened on this
    // login is named before a start needs it. A keyring that cannot tell without asking (locked)
    // leaves them for the first read.
    for (const auto& credentialID : *kept) {
        if (notAdopted)
            break;
        if (!listed.contains(credentialID))
            continue;
        const auto opens = backend_->opensWithoutAsking(credentialAccount(credentialID));
        if (!opens) {
            // Told before a start needs the key; a locked keyring is left to the start, which asks.
            const auto cause = failureCause(opens.error());
            noteKeyringUnread(cause == platform::keychain::KeychainFailureCause::lockedOrUnresponsive
                                  ? std::nullopt
                                  : std::optional(cause));
            break;
        }
        noteOpens(credentialID, *opens);
    }
    // A launch runs the cleanup for the consent coordinator and for the asset preparation: a second
    // one that found the same is not logged again.
    const std::pair counts{kept->size(), deleted};
    if (lastCleanup_ != counts)
        log::info(log::Category::recovery, "keychain orphan cleanup done kept={} deleted={}", kept->size(), deleted);
    lastCleanup_ = counts;
    if (notAdopted)
        throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed, failureCause(*notAdopted));
}

void KeychainCredentialLedger::observeUnopenable(UnopenableObserver observer)
{
    std::lock_guard lock(mutex_);
    unopenableObserver_ = std::move(observer);
    if (unopenableObserver_)
        unopenableObserver_(unreadable_);
}

void KeychainCredentialLedger::noteOpens(const CredentialID& credentialID, bool opens)
{
    // Either way the keyring gave its keys.
    bool changed = unreadable_.keyringUnread.has_value();
    unreadable_.keyringUnread.reset();
    auto& doNotOpen = unreadable_.doNotOpen;
    changed = (opens ? doNotOpen.erase(credentialID) != 0 : doNotOpen.insert(credentialID).second) || changed;
    if (changed && unopenableObserver_)
        unopenableObserver_(unreadable_);
}

void KeychainCredentialLedger::noteKeyringUnread(std::optional<platform::keychain::KeychainFailureCause> cause)
{
    if (unreadable_.keyringUnread == cause)
        return;
    unreadable_.keyringUnread = cause;
    if (unopenableObserver_)
        unopenableObserver_(unreadable_);
}

bool KeychainCredentialLedger::isStaged(const CredentialID& credentialID) const
{
    std::lock_guard lock(mutex_);
    return staging_.contains(credentialID);
}

bool KeychainCredentialLedger::isPendingDeletion(const CredentialID& credentialID) const
{
    std::lock_guard lock(mutex_);
    return pendingDeletion_.contains(credentialID);
}

std::size_t KeychainCredentialLedger::openLeaseCount(const CredentialID& credentialID) const
{
    std::lock_guard lock(mutex_);
    const auto entry = activeLeaseIDs_.find(credentialID);
    return entry == activeLeaseIDs_.end() ? 0 : entry->second.size();
}

}  // namespace velmora::consent
