#include "consent/credentials/referenced_credentials.hpp"
#include "engines/apple/assets/asset_preparation.hpp"

#include "fake_asset_engines.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "runtime/one_shot.hpp"
#include "test_support/main_thread.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::engines::apple {
namespace {

using consent::CredentialIDSet;
using consent::CredentialStoreError;
using consent::CredentialStoreErrorCode;
using consent::ReferencedCredentialsBox;
using consent::ReferencedCredentialsReader;
using platform::keychain::InMemoryKeychainBackend;
using platform::keychain::SecretBytes;

const core::LanguageDirection englishSpanish{{"en"}, {"es"}};

models::CredentialID credential(const char* text) { return {boost::uuids::string_generator()(text)}; }
const models::CredentialID credentialA = credential("11111111-1111-4111-8111-111111111111");
const models::CredentialID credentialB = credential("22222222-2222-4222-8222-222222222222");
const models::CredentialID credentialC = credential("33333333-3333-4333-8333-333333333333");

// A document whose profiles reference the given credentials, one profile each.
models::ModelProfileDocument documentReferencing(std::initializer_list<models::CredentialID> credentials)
{
    auto document = models::ModelProfileDocument::fresh(Date{});
    int index = 0;
    for (const auto& referenced : credentials) {
        models::ModelProfile profile;
        profile.id = models::ModelProfileID{"user." + std::to_string(++index)};
        // A reference whose secret is not stored yet still counts.
        profile.credentialReferences[models::ModelStage::translation] = {
            referenced, models::CredentialKind::bearerToken, index % 2 == 0, Date{}};
        document.profiles.push_back(std::move(profile));
    }
    return document;
}

// Records what the clean-up is asked to keep, read when it deletes; with `holdDeletion`, the
// deletion waits for the test.
class CountingCleaner final : public consent::OrphanCredentialCleaning {
public:
    int calls = 0;
    std::exception_ptr failure;
    std::optional<consent::CredentialIDSet> keptAtDeletion;
    std::optional<runtime::OneShot<void>> holdDeletion;

    runtime::Awaitable<void> deleteOrphanedCredentials(consent::CredentialKeepSetReader keeping) override
    {
        ++calls;
        if (holdDeletion)
            co_await holdDeletion->wait();
        try {
            keptAtDeletion = keeping();
        } catch (...) {
            throw CredentialStoreError(CredentialStoreErrorCode::deletionFailed);
        }
        if (failure)
            std::rethrow_exception(failure);
    }
};

class CredentialCleanupTest : public ::testing::Test {
protected:
    std::shared_ptr<AssetPreparation> make(std::shared_ptr<consent::OrphanCredentialCleaning> store,
                                           ReferencedCredentialsReader reader)
    {
        return AssetPreparation::make(
            englishSpanish, [this](const core::LanguageDirection& direction) { return engines.make(direction); },
            std::move(store), std::move(reader));
    }
    bool finished(const AssetPreparation& preparation)
    {
        return main.runUntil([&] { return preparation.credentialCleanupDidComplete(); });
    }

    runtime::TestMainThread main;
    testing::ScriptedEnginePairs engines;
};

TEST_F(CredentialCleanupTest, runsOnceAndRecordsHowItEnded)
{
    struct Case {
        std::string_view name;
        std::exception_ptr failure;
        std::optional<CredentialStoreError> recorded;
    };
    const Case cases[] = {
        {"success", nullptr, std::nullopt},
        {"a store error is kept as it is",
         std::make_exception_ptr(CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable)),
         CredentialStoreError(CredentialStoreErrorCode::credentialUnavailable)},
        {"any other error is a failed deletion", std::make_exception_ptr(std::runtime_error("x")),
         CredentialStoreError(CredentialStoreErrorCode::deletionFailed)},
    };
    for (const auto& [name, failure, recorded] : cases) {
        auto cleaner = std::make_shared<CountingCleaner>();
        cleaner->failure = failure;
        auto preparation = make(cleaner, [] { return std::optional(CredentialIDSet{credentialA}); });
        EXPECT_FALSE(preparation->didStartCredentialCleanup()) << name;
        for (int i = 0; i < 3; ++i)
            preparation->prepare(englishSpanish);
        ASSERT_TRUE(finished(*preparation)) << name;
        EXPECT_EQ(cleaner->calls, 1) << name;
        EXPECT_EQ(cleaner->keptAtDeletion, consent::CredentialIDSet{credentialA}) << name;
        EXPECT_EQ(preparation->credentialCleanupFailure(), recorded) << name;
    }
}

TEST_F(CredentialCleanupTest, anUntrustedDocumentOrNoStoreDeletesNothing)
{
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

// What to keep is read when the store deletes, not when the clean-up starts: a profile saved in
// between keeps its credential.
TEST_F(CredentialCleanupTest, aCredentialCommittedWhileTheCleanupWaitsIsKept)
{
    auto cleaner = std::make_shared<CountingCleaner>();
    cleaner->holdDeletion.emplace();
    ReferencedCredentialsBox box;
    box.update(models::ModelProfileDocumentState::ready(documentReferencing({credentialA})));
    auto preparation = make(cleaner, box.reader());
    preparation->prepare(englishSpanish);
    ASSERT_TRUE(main.runUntil([&] { return cleaner->calls == 1; }));

    box.update(documentReferencing({credentialA, credentialC}));  // the profile holding C is written
    cleaner->holdDeletion->complete();
    ASSERT_TRUE(finished(*preparation));
    EXPECT_EQ(cleaner->keptAtDeletion, (consent::CredentialIDSet{credentialA, credentialC}));
    EXPECT_EQ(preparation->credentialCleanupFailure(), std::nullopt);
}

TEST_F(CredentialCleanupTest, overTheKeychainStoreOrphansGoAndADocumentUntrustedByThenDeletesNothing)
{
    auto keychain = std::make_shared<InMemoryKeychainBackend>();
    for (const auto& stored : {credentialA, credentialB})
        ASSERT_TRUE(keychain->store(consent::credentialAccount(stored), SecretBytes::fromText("sk")));
    auto store = std::make_shared<consent::KeychainCredentialStore>(keychain);
    ReferencedCredentialsBox box;
    box.update(models::ModelProfileDocumentState::ready(documentReferencing({credentialA})));

    // The document turns untrusted after the clean-up started, before the store lists its items.
    keychain->setCallHook([&box](platform::keychain::KeychainOperation operation, std::string_view) {
        if (operation == platform::keychain::KeychainOperation::listAccounts)
            box.update(models::ModelProfileDocumentState::corrupt());
        return std::optional<platform::keychain::KeychainBackendError>();
    });
    auto untrusted = make(store, box.reader());
    untrusted->prepare(englishSpanish);
    ASSERT_TRUE(finished(*untrusted));
    EXPECT_EQ(untrusted->credentialCleanupFailure(), std::nullopt);
    EXPECT_EQ(keychain->listAccounts()->size(), 2u);

    keychain->setCallHook({});
    box.update(models::ModelProfileDocumentState::ready(documentReferencing({credentialA})));
    auto trusted = make(store, box.reader());
    trusted->prepare(englishSpanish);
    ASSERT_TRUE(finished(*trusted));
    EXPECT_EQ(trusted->credentialCleanupFailure(), std::nullopt);
    EXPECT_EQ(*keychain->listAccounts(), std::vector{consent::credentialAccount(credentialA)});
}

}  // namespace
}  // namespace velmora::engines::apple
