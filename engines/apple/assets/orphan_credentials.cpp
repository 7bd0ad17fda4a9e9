#include "engines/apple/assets/orphan_credentials.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace velmora::engines::apple {

CredentialIDSet referencedCredentialIDs(const models::ModelProfileDocument& document) {
    CredentialIDSet identifiers;
    for (const auto& profile : document.profiles) {
        for (const auto& [stage, reference] : profile.credentialReferences) identifiers.insert(reference.credentialID.rawValue);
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

// Thrown out of the ledger's keep-set reader when the saved document cannot be trusted: the
// ledger then deletes nothing.
struct UntrustedDocument {};

runtime::Awaitable<void> deleteOrphans(std::shared_ptr<consent::KeychainCredentialLedger> ledger,
                                       ReferencedCredentialsReader keeping) {
    bool untrusted = false;
    try {
        ledger->deleteOrphanedCredentials([&]() -> consent::UuidSet {
            auto identifiers = keeping();
            if (!identifiers) {
                untrusted = true;
                throw UntrustedDocument{};
            }
            return std::move(*identifiers);
        });
    } catch (const consent::CredentialStoreError&) {
        if (!untrusted) throw;
    }
    co_return;
}

}  // namespace

runtime::Awaitable<void> KeychainOrphanCredentialCleaner::deleteOrphanedCredentials(ReferencedCredentialsReader keeping) {
    auto deleting = boost::asio::co_spawn(blockingExecutor_, deleteOrphans(ledger_, std::move(keeping)),
                                          boost::asio::use_awaitable);
    co_await std::move(deleting);
}

}  // namespace velmora::engines::apple
