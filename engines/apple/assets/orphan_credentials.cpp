#include "engines/apple/assets/orphan_credentials.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace velmora::engines::apple {

CredentialIDSet referencedCredentialIDs(const models::ModelProfileDocument& document) {
    CredentialIDSet identifiers;
    for (const auto& profile : document.profiles) {
        for (const auto& [stage, reference] : profile.credentialReferences) identifiers.insert(reference.credentialID);
    }
    return identifiers;
}

void ReferencedCredentialsBox::update(const models::ModelProfileDocumentState& state) {
    std::optional<CredentialIDSet> identifiers;
    if (const auto* document = state.document()) identifiers = referencedCredentialIDs(*document);
    std::lock_guard lock(mutex_);
    current_ = std::move(identifiers);
}

void ReferencedCredentialsBox::update(const models::ModelProfileDocument& savedDocument) {
    auto identifiers = referencedCredentialIDs(savedDocument);
    std::lock_guard lock(mutex_);
    current_ = std::move(identifiers);
}

std::optional<CredentialIDSet> ReferencedCredentialsBox::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

ReferencedCredentialsReader ReferencedCredentialsBox::reader() const {
    return [this] { return current(); };
}

KeychainOrphanCredentialCleaner::KeychainOrphanCredentialCleaner(std::shared_ptr<consent::KeychainCredentialLedger> ledger,
                                                                 runtime::Executor blockingExecutor)
    : ledger_(std::move(ledger)), blockingExecutor_(std::move(blockingExecutor)) {}

namespace {

runtime::Awaitable<void> deleteOrphans(std::shared_ptr<consent::KeychainCredentialLedger> ledger,
                                       ReferencedCredentialsReader keeping) {
    // An untrusted document gives nothing to keep, and the ledger then deletes nothing.
    ledger->deleteOrphanedCredentials(keeping);
    co_return;
}

}  // namespace

runtime::Awaitable<void> KeychainOrphanCredentialCleaner::deleteOrphanedCredentials(ReferencedCredentialsReader keeping) {
    auto deleting = boost::asio::co_spawn(blockingExecutor_, deleteOrphans(ledger_, std::move(keeping)),
                                          boost::asio::use_awaitable);
    co_await std::move(deleting);
}

}  // namespace velmora::engines::apple
