#include "consent/credentials/keychain_credential_ledger.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace velmora::consent {

using platform::keychain::SecretBytes;

std::string credentialAccount(const Uuid& credentialID) {
    std::string text = boost::uuids::to_string(credentialID);
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::optional<Uuid> parseCredentialAccount(std::string_view account) {
    if (account.size() != 36) {
        return std::nullopt;
    }
    Uuid id{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < account.size(); ++i) {
        const char c = account[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::nullopt;
            }
            continue;
        }
        int value = 0;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        auto& byte = id.data[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return id;
}

KeychainCredentialLedger::KeychainCredentialLedger(std::shared_ptr<platform::keychain::KeychainItemBackend> backend,
                                                   LeaseIDSource makeLeaseID)
    : backend_(std::move(backend)), makeLeaseID_(std::move(makeLeaseID)) {
    if (!makeLeaseID_) {
        makeLeaseID_ = [generator = std::make_shared<boost::uuids::random_generator>()] { return (*generator)(); };
    }
}

CredentialLeaseGrant KeychainCredentialLedger::openLease(const Uuid& credentialID) {
    std::lock_guard lock(mutex_);
    auto read = backend_->read(credentialAccount(credentialID));
    if (!read || !*read) {
        throw CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable);
    }
    const Uuid leaseID = makeLeaseID_();
    activeLeaseIDs_[credentialID].insert(leaseID);
    return {leaseID, std::make_shared<const SecretBytes>(std::move(**read))};
}

void KeychainCredentialLedger::endLease(const Uuid& credentialID, const Uuid& leaseID) {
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

void KeychainCredentialLedger::storeSecret(const SecretBytes& secret, const Uuid& credentialID) {
    std::lock_guard lock(mutex_);
    if (!backend_->store(credentialAccount(credentialID), secret)) {
        throw CredentialStoreError(CredentialStoreErrorCode::writeFailed);
    }
}

void KeychainCredentialLedger::stageSecret(const SecretBytes& secret, const Uuid& credentialID) {
    std::lock_guard lock(mutex_);
    if (!backend_->store(credentialAccount(credentialID), secret)) {
        throw CredentialStoreError(CredentialStoreErrorCode::writeFailed);
    }
    staging_.insert(credentialID);
}

void KeychainCredentialLedger::commitStagedCredential(const Uuid& staged, const std::optional<Uuid>& replacing) {
    std::lock_guard lock(mutex_);
    staging_.erase(staged);
    if (replacing && *replacing != staged) {
        pendingDeletion_.insert(*replacing);
    }
}

void KeychainCredentialLedger::discardStagedCredential(const Uuid& staged) {
    std::lock_guard lock(mutex_);
    staging_.erase(staged);
    (void)backend_->remove(credentialAccount(staged));
}

void KeychainCredentialLedger::scheduleDeletion(const Uuid& credentialID) {
    std::lock_guard lock(mutex_);
    pendingDeletion_.insert(credentialID);
}

bool KeychainCredentialLedger::isProtected(const Uuid& credentialID) const {
    return activeLeaseIDs_.contains(credentialID) || staging_.contains(credentialID);
}

void KeychainCredentialLedger::flushPendingDeletions() {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> deleted;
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

void KeychainCredentialLedger::deleteOrphanedCredentials(const KeepSetReader& keeping) {
    std::lock_guard lock(mutex_);
    const auto accounts = backend_->listAccounts();
    if (!accounts) {
        throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed);
    }
    UuidSet kept;
    try {
        kept = keeping ? keeping() : UuidSet{};
    } catch (...) {
        // Without knowing what saved profiles use, nothing may be deleted.
        throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed);
    }
    for (const auto& account : *accounts) {
        const auto credentialID = parseCredentialAccount(account);
        if (!credentialID || kept.contains(*credentialID) || isProtected(*credentialID)) {
            continue;
        }
        // The listed account text is deleted as listed, whatever case its digits are in.
        if (!backend_->remove(account)) {
            throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed);
        }
        pendingDeletion_.erase(*credentialID);
    }
}

bool KeychainCredentialLedger::isStaged(const Uuid& credentialID) const {
    std::lock_guard lock(mutex_);
    return staging_.contains(credentialID);
}

bool KeychainCredentialLedger::isPendingDeletion(const Uuid& credentialID) const {
    std::lock_guard lock(mutex_);
    return pendingDeletion_.contains(credentialID);
}

std::size_t KeychainCredentialLedger::openLeaseCount(const Uuid& credentialID) const {
    std::lock_guard lock(mutex_);
    const auto entry = activeLeaseIDs_.find(credentialID);
    return entry == activeLeaseIDs_.end() ? 0 : entry->second.size();
}

}  // namespace velmora::consent
