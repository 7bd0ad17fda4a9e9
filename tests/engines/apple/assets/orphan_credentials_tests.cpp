#include "engines/apple/assets/asset_preparation.hpp"
#include "engines/apple/assets/orphan_credentials.hpp"

#include "fake_asset_engines.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "runtime/testing.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::engines::apple {
namespace {

using consent::CredentialStoreError;
using consent::CredentialStoreErrorCode;
using platform::keychain::InMemoryKeychainBackend;
using platform::keychain::SecretBytes;

const core::LanguageDirection englishSpanish{{"en"}, {"es"}};

consent::CredentialID uuid(const char* text) { return {boost::uuids::string_generator()(text)}; }
const consent::CredentialID credentialA = uuid("11111111-1111-4111-8111-111111111111");
const consent::CredentialID credentialB = uuid("22222222-2222-4222-8222-222222222222");
const consent::CredentialID credentialC = uuid("33333333-3333-4333-8333-333333333333");

// A document whose profiles reference the given credentials, one profile each.
models::ModelProfileDocument documentReferencing(std::initializer_list<consent::CredentialID> credentials) {
    auto document = models::ModelProfileDocument::fresh(Date{});
    int index = 0;
    for (const auto& credential : credentials) {
        models::ModelProfile profile;
        profile.id = models::ModelProfileID{"user." + std::to_string(++index)};
        // A reference whose secret is not stored yet still counts.
        profile.credentialReferences[models::ModelStage::translation] = {{credential}, models::CredentialKind::bearerToken,
                                                                          index % 2 == 0, Date{}};
        document.profiles.push_back(std::move(profile));
    }
    return document;
}

class CountingCleaner final : public OrphanCredentialCleaning {
public:
    int calls = 0;
    std::exception_ptr failure;
    std::optional<CredentialIDSet> keptAtDeletion;

    runtime::Awaitable<void> deleteOrphanedCredentials(ReferencedCredentialsReader keeping) override {
        ++calls;
        keptAtDeletion = keeping();
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
};

class CredentialCleanupTest : public ::testing::Test {
protected:
    std::shared_ptr<AssetPreparation> make(std::shared_ptr<OrphanCredentialCleaning> store, ReferencedCredentialsReader reader) {
        return AssetPreparation::make(
            englishSpanish, [this](const core::LanguageDirection& direction) { return engines.make(direction); },
            std::move(store), std::move(reader));
    }
    bool finished(const AssetPreparation& preparation) {
        return main.runUntil([&] { return preparation.credentialCleanupDidComplete(); });
    }

    runtime::TestMainThread main;
    testing::ScriptedEnginePairs engines;
};

TEST_F(CredentialCleanupTest, runsOnceAndRecordsHowItEnded) {
    struct Case {
        std::string_view name;
        std::exception_ptr failure;
        std::optional<CredentialStoreError> recorded;
    };
    const Case cases[] = {
        {"success", nullptr, std::nullopt},
        {"a store error is kept as it is", std::make_exception_ptr(CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable)),
         CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable)},
        {"any other error is a failed deletion", std::make_exception_ptr(std::runtime_error("x")),
         CredentialStoreError(CredentialStoreErrorCode::deletionFailed)},
    };
    for (const auto& [name, failure, recorded] : cases) {
        auto cleaner = std::make_shared<CountingCleaner>();
        cleaner->failure = failure;
        auto preparation = make(cleaner, [] { return std::optional(CredentialIDSet{credentialA}); });
        EXPECT_FALSE(preparation->didStartCredentialCleanup()) << name;
        for (int i = 0; i < 3; ++i) preparation->prepare(englishSpanish);
        ASSERT_TRUE(finished(*preparation)) << name;
        EXPECT_EQ(cleaner->calls, 1) << name;
        EXPECT_EQ(cleaner->keptAtDeletion, CredentialIDSet{credentialA}) << name;
        EXPECT_EQ(preparation->credentialCleanupFailure(), recorded) << name;
    }
}

TEST_F(CredentialCleanupTest, anUntrustedDocumentOrNoStoreDeletesNothing) {
    auto cleaner = std::make_shared<CountingCleaner>();
    auto untrusted = make(cleaner, [] { return std::optional<CredentialIDSet>(); });
    untrusted->prepare(englishSpanish);
    EXPECT_TRUE(untrusted->credentialCleanupDidComplete());
    EXPECT_FALSE(untrusted->cleanupTask().has_value());

    auto withoutStore = make(nullptr, [] { return std::optional(CredentialIDSet{}); });
    withoutStore->prepare(englishSpanish);
    EXPECT_TRUE(withoutStore->credentialCleanupDidComplete());
    EXPECT_EQ(cleaner->calls, 0);
}

// The keychain store decides what to keep when it deletes, not when the clean-up was started: a
// profile saved in between keeps its credential.
TEST_F(CredentialCleanupTest, aCredentialCommittedWhileTheCleanupWaitsIsKept) {
    auto keychain = std::make_shared<InMemoryKeychainBackend>();
    auto ledger = std::make_shared<consent::KeychainCredentialLedger>(keychain);
    for (const auto& credential : {credentialA, credentialB}) ledger->storeSecret(SecretBytes::fromText("sk"), credential);
    ledger->stageSecret(SecretBytes::fromText("sk"), credentialC);  // a profile being saved

    boost::asio::io_context keychainThread;  // runs only when the test lets it
    ReferencedCredentialsBox box;
    box.update(models::ModelProfileDocumentState::ready(documentReferencing({credentialA})));
    auto preparation =
        make(std::make_shared<KeychainOrphanCredentialCleaner>(ledger, keychainThread.get_executor()), box.reader());
    preparation->prepare(englishSpanish);
    ASSERT_TRUE(preparation->cleanupTask().has_value());
    main.runUntil([] { return false; }, std::chrono::milliseconds(20));

    // The profile holding C is written, then its credential leaves staging.
    box.update(documentReferencing({credentialA, credentialC}));
    ledger->commitStagedCredential(credentialC, std::nullopt);
    keychainThread.run();
    ASSERT_TRUE(finished(*preparation));

    EXPECT_EQ(preparation->credentialCleanupFailure(), std::nullopt);
    const auto accounts = keychain->listAccounts();
    ASSERT_TRUE(accounts);
    EXPECT_EQ(*accounts, (std::vector{consent::credentialAccount(credentialA), consent::credentialAccount(credentialC)}));
}

TEST(KeychainOrphanCredentialCleaner, aDocumentThatTurnsUntrustedBeforeDeletionDeletesNothing) {
    auto keychain = std::make_shared<InMemoryKeychainBackend>();
    auto ledger = std::make_shared<consent::KeychainCredentialLedger>(keychain);
    ledger->storeSecret(SecretBytes::fromText("sk"), credentialB);
    runtime::TestMainThread main;
    KeychainOrphanCredentialCleaner cleaner(ledger, main.executor());
    main.run(cleaner.deleteOrphanedCredentials([] { return std::optional<CredentialIDSet>(); }));
    EXPECT_EQ(keychain->listAccounts()->size(), 1u);

    main.run(cleaner.deleteOrphanedCredentials([] { return std::optional(CredentialIDSet{}); }));
    EXPECT_TRUE(keychain->listAccounts()->empty());
}

}  // namespace
}  // namespace velmora::engines::apple
