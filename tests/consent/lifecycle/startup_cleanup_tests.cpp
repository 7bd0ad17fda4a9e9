#include "lifecycle_fixture.hpp"

namespace velmora::consent::testing {
namespace {

using Step = Attempt::Step;
using models::fixtures::cloudProfile;

// A saved cloud profile whose translation reference has no stored secret yet, and a leftover
// validation consent of a validation an earlier run did not finish.
class StartupCleanupTest : public LifecycleTest {
protected:
    StartupCleanupTest()
    {
        saved.credentialReferences[ModelStage::translation] = models::fixtures::credential(2, false);
        auto document = documentWith({saved});
        document.consentRecords.push_back(
            storedConsent(saved, transcription, uuid(70), CloudConsentScope::validationScoped));
        leftover = document;
    }

    const models::CredentialID referenced = models::fixtures::credential(1).credentialID;
    const models::CredentialID referencedWithoutSecret = models::fixtures::credential(2).credentialID;
    const models::CredentialID orphan = credential(9);
    ModelProfile saved = cloudProfile("c1");
    ModelProfileDocument leftover;

    void putKeys()
    {
        for (const auto& id : {referenced, referencedWithoutSecret, orphan})
            putKey(id);
    }
    std::vector<std::string> accountsOf(std::initializer_list<models::CredentialID> ids)
    {
        std::vector<std::string> accounts;
        for (const auto& id : ids)
            accounts.push_back(credentialAccount(id));
        std::ranges::sort(accounts);
        return accounts;
    }
    std::vector<std::string> sortedAccounts()
    {
        auto accounts = keychainAccounts();
        std::ranges::sort(accounts);
        return accounts;
    }
};

TEST_F(StartupCleanupTest, RemovesLeftoversAndKeepsEveryReferencedKey)
{
    reset(leftover);
    putKeys();
    ASSERT_EQ(validationRecords().size(), 1u);
    cleanUp();
    EXPECT_TRUE(coordinator->startupCleanupCompleted());
    EXPECT_TRUE(validationRecords().empty());
    // A reference without a stored secret still keeps its key.
    EXPECT_EQ(sortedAccounts(), accountsOf({referenced, referencedWithoutSecret}));
}

TEST_F(StartupCleanupTest, ACompletedCleanupRetiresEveryIntentAndInvalidatesItsDrafts)
{
    ready(documentWith({}));
    Attempt attempt(cloudProfile("c2"), 10);
    attempt.takeUntil(Step::authorize, *coordinator);
    const auto fence = coordinator->currentEgressFence(attempt.intentID);
    cleanUp();
    EXPECT_TRUE(coordinator->startupCleanupCompleted());
    EXPECT_FALSE(fence->isCurrent());
    EXPECT_TRUE(validationRecords().empty());
    EXPECT_FALSE(coordinator->beginValidationIntent(attempt.intentID, attempt.profile.id, bothStages));
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(30), attempt.profile.id, bothStages));
    EXPECT_FALSE(coordinator->draftBelongsToIntent(attempt.drafts[transcription].draftID, uuid(30)));
}

// Without a document nothing can be known about what to keep: the run switches every fence off
// and stops there, leaving its intents active but never current again.
TEST_F(StartupCleanupTest, ADocumentNotReadyEndsTheRunWithTheFencesOff)
{
    reset(leftover);
    putKeys();
    cleanUp();
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(1), saved.id, {transcription}));
    const auto fence = coordinator->currentEgressFence(uuid(1));
    corruptTheDocument();
    cleanUp();
    EXPECT_FALSE(coordinator->startupCleanupCompleted());
    EXPECT_FALSE(fence->isCurrent());
    EXPECT_FALSE(coordinator->isValidationIntentCurrent(uuid(1)));
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(2), saved.id, {transcription}));
    EXPECT_EQ(cleaner->calls(), 1) << "the keychain was not touched";
}

// Only the cleanup that began last resets the ledger: one that finishes its wait after a newer
// one completed leaves the newer ledger alone.
TEST_F(StartupCleanupTest, AnOverlappedCleanupLeavesTheLedgerToTheNewerOne)
{
    ready(documentWith({saved}));
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(1), saved.id, {transcription}));
    const auto first = startHeldCleanup();
    EXPECT_FALSE(coordinator->isValidationIntentCurrent(uuid(1)));
    cleanUp();
    EXPECT_TRUE(coordinator->startupCleanupCompleted());
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(2), saved.id, {transcription}));

    finish(first);
    EXPECT_TRUE(coordinator->startupCleanupCompleted());
    EXPECT_TRUE(coordinator->isValidationIntentCurrent(uuid(2)));

    // The other way round: the older run ends first and completes nothing.
    const auto older = startHeldCleanup();
    const auto newer = startHeldCleanup();
    finish(older);
    EXPECT_FALSE(coordinator->startupCleanupCompleted());
    EXPECT_FALSE(coordinator->isValidationIntentCurrent(uuid(2)));
    finish(newer);
    EXPECT_TRUE(coordinator->startupCleanupCompleted());
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(2), saved.id, {transcription})) << "retired by the newer run";
}

// A local service's key is committed without any intent, so it can land while the cleanup waits;
// what to keep is read when the store deletes.
TEST_F(StartupCleanupTest, AKeyCommittedWhileTheCleanupWaitsSurvives)
{
    reset(documentWith({saved}));
    putKeys();
    const auto held = startHeldCleanup();

    const auto added = credential(12);
    const auto staged = main.run(credentialStore->stageSecret(
        std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText("sk-new")),
        added));
    auto withProfile = document();
    auto another = cloudProfile("c3");
    another.credentialReferences = {{transcription, {added, models::CredentialKind::bearerToken, true, Date{1000}}}};
    withProfile.profiles.push_back(another);
    store->commitTransaction({withProfile});
    main.run(credentialStore->commitStagedCredential(staged, std::nullopt));

    finish(held);
    EXPECT_TRUE(coordinator->startupCleanupCompleted());
    EXPECT_EQ(sortedAccounts(), accountsOf({referenced, referencedWithoutSecret, added}));
}

TEST_F(StartupCleanupTest, ADocumentTurningCorruptDuringTheWaitDeletesNothingAndCompletesNothing)
{
    reset(documentWith({saved}));
    putKeys();
    const auto held = startHeldCleanup();
    corruptTheDocument();
    finish(held);
    EXPECT_FALSE(coordinator->startupCleanupCompleted());
    EXPECT_EQ(sortedAccounts(), accountsOf({referenced, referencedWithoutSecret, orphan}));
}

TEST_F(StartupCleanupTest, AKeychainFailureEndsTheRunUncompleted)
{
    reset(documentWith({saved}));
    putKeys();
    keychain->setCallHook([](platform::keychain::KeychainOperation operation,
                             std::string_view) -> std::optional<platform::keychain::KeychainBackendError> {
        if (operation == platform::keychain::KeychainOperation::remove)
            return platform::keychain::KeychainBackendError{};
        return std::nullopt;
    });
    cleanUp();
    EXPECT_FALSE(coordinator->startupCleanupCompleted());
    keychain->setCallHook({});
    cleanUp();
    EXPECT_TRUE(coordinator->startupCleanupCompleted());
    EXPECT_EQ(sortedAccounts(), accountsOf({referenced, referencedWithoutSecret}));
}

// The cause reaches the coordinator from the store's thread; only a keychain that is missing,
// locked or silent is named, and a later run that completes forgets it.
TEST_F(StartupCleanupTest, AKeychainFailureKeepsItsCauseUntilACleanupCompletes)
{
    using platform::keychain::KeychainBackendError;
    using platform::keychain::KeychainFailureCause;
    using platform::keychain::KeychainOperation;
    struct Case {
        KeychainOperation failing;
        KeychainBackendError error;
        std::optional<KeychainFailureCause> cause;
    };
    const std::vector<Case> cases{
        // org.freedesktop.DBus.Error.ServiceUnknown: nothing owns or can start the Secret Service.
        {KeychainOperation::listAccounts,
         {KeychainBackendError::Kind::failed, "g-dbus-error-quark", 2},
         KeychainFailureCause::unavailable},
        // libsecret's "is locked".
        {KeychainOperation::remove,
         {KeychainBackendError::Kind::failed, "secret-error", 2},
         KeychainFailureCause::lockedOrUnresponsive},
        {KeychainOperation::listAccounts,
         {KeychainBackendError::Kind::timedOut, "", 0},
         KeychainFailureCause::lockedOrUnresponsive},
        {KeychainOperation::remove,
         {KeychainBackendError::Kind::failed, "g-io-error-quark", 0},
         KeychainFailureCause::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.failing)) + " " + c.error.domain);
        reset(documentWith({saved}));
        putKeys();
        EXPECT_EQ(coordinator->startupCleanupKeychainFailure(), std::nullopt);
        keychain->setCallHook(
            [&c](KeychainOperation operation, std::string_view) -> std::optional<KeychainBackendError> {
                if (operation == c.failing)
                    return c.error;
                return std::nullopt;
            });
        cleanUp();
        EXPECT_FALSE(coordinator->startupCleanupCompleted());
        EXPECT_EQ(coordinator->startupCleanupKeychainFailure(), c.cause);
        keychain->setCallHook({});
        cleanUp();
        EXPECT_TRUE(coordinator->startupCleanupCompleted());
        EXPECT_EQ(coordinator->startupCleanupKeychainFailure(), std::nullopt);
    }
}

}  // namespace
}  // namespace velmora::consent::testing
