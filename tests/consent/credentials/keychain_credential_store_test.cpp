#include "consent/credentials/keychain_credential_store.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/user_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>

namespace velmora::consent {
namespace {

using models::ModelStage;
using platform::keychain::InMemoryKeychainBackend;
using platform::keychain::KeychainBackendError;
using platform::keychain::KeychainOperation;
using platform::keychain::SecretBytes;
using runtime::Awaitable;
using Code = CredentialStoreErrorCode;

CredentialID credential(unsigned char tag)
{
    CredentialID id;
    id.rawValue.data[0] = 0x50;
    id.rawValue.data[15] = tag;
    return id;
}

const CredentialID credentialA = credential(1);
const CredentialID credentialB = credential(2);

models::CredentialReference reference(const CredentialID& id, bool stored = true)
{
    return {id, models::CredentialKind::bearerToken, stored, Date{1000}};
}

std::shared_ptr<const SecretBytes> secret(std::string_view text)
{
    return std::make_shared<const SecretBytes>(SecretBytes::fromText(text));
}

const KeychainBackendError keychainRefused{KeychainBackendError::Kind::failed, "secret-error", 1};

class KeychainCredentialStoreTest : public testing::Test {
protected:
    bool hasItem(const CredentialID& id)
    {
        const auto read = keychain->read(credentialAccount(id));
        return read && read->has_value();
    }

    template <class T>
    T run(Awaitable<T> work)
    {
        return main.run(std::move(work));
    }

    // Whether the secret the lease hands out reads as `expected`; compared inside the body so
    // that no copy of the bytes is made.
    bool holds(ProviderAuthorizationLease& lease, std::string_view expected)
    {
        auto compare = [expected](const SecretBytes& bytes) -> Awaitable<bool> { co_return bytes.text() == expected; };
        return run(lease.withSecret(std::move(compare)));
    }

    Code codeOf(std::function<Awaitable<void>()> action)
    {
        try {
            run(action());
        } catch (const CredentialStoreError& error) {
            return error.code();
        }
        ADD_FAILURE() << "no CredentialStoreError thrown";
        return Code::credentialUnavailable;
    }

    runtime::TestMainThread main;
    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
    KeychainCredentialStore store{keychain};
};

TEST_F(KeychainCredentialStoreTest, ScheduledCredentialIsDeletedOnlyWhenItsSecondLeaseIsReleased)
{
    run(store.storeSecret(secret("sk-leased"), credentialA));
    const auto first = run(store.lease(reference(credentialA), ModelStage::transcription));
    const auto second = run(store.lease(reference(credentialA), ModelStage::translation));
    EXPECT_NE(first->leaseID(), second->leaseID());
    EXPECT_EQ(second->stage(), ModelStage::translation);
    const providers::ModelCredentialLease& carried = *second;  // as engine factories see it
    EXPECT_EQ(carried.credentialID(), credentialA);
    EXPECT_EQ(carried.leaseID(), second->leaseID());
    EXPECT_TRUE(holds(*first, "sk-leased"));

    run(store.scheduleDeletion(credentialA));
    run(store.flushPendingDeletions());
    EXPECT_TRUE(hasItem(credentialA)) << "deleted while leased";

    run(first->release());
    run(first->release());
    EXPECT_TRUE(hasItem(credentialA)) << "deleted while the second lease is open";
    EXPECT_EQ(codeOf([&] { return first->withSecret([](const SecretBytes&) -> Awaitable<void> { co_return; }); }),
              Code::credentialUnavailable);
    EXPECT_TRUE(holds(*second, "sk-leased"));

    run(second->release());
    EXPECT_FALSE(hasItem(credentialA));
}

TEST_F(KeychainCredentialStoreTest, LeaseDroppedWithoutReleaseEndsItself)
{
    run(store.storeSecret(secret("sk-dropped"), credentialA));
    auto lease = run(store.lease(reference(credentialA), ModelStage::transcription));
    run(store.scheduleDeletion(credentialA));
    run(store.flushPendingDeletions());
    ASSERT_TRUE(hasItem(credentialA));

    lease.reset();
    EXPECT_TRUE(main.runUntil([&] { return !hasItem(credentialA); })) << "the unreleased lease kept its credential";
}

// A caller that stops waiting for its lease must not leave the lease open for good: that would
// keep the credential from ever being deleted.
TEST_F(KeychainCredentialStoreTest, LeaseWhoseCallerStoppedWaitingStillEnds)
{
    run(store.storeSecret(secret("sk-abandoned"), credentialA));
    std::promise<void> proceed;
    auto proceeding = proceed.get_future().share();
    std::atomic<bool> reading = false;
    keychain->setCallHook(
        [&, proceeding](KeychainOperation operation, std::string_view) -> std::optional<KeychainBackendError> {
            if (operation == KeychainOperation::read) {
                reading = true;
                proceeding.wait();
            }
            return std::nullopt;
        });
    auto take = [this] { return store.lease(reference(credentialA), ModelStage::transcription); };
    auto waiting = runtime::Task<std::shared_ptr<ModelCredentialLease>>::spawn(main.executor(), std::move(take));
    ASSERT_TRUE(main.runUntil([&] { return reading.load(); }));
    waiting.cancel();
    ASSERT_TRUE(main.runUntil([&] { return waiting.isDone(); }));
    proceed.set_value();
    keychain->setCallHook({});

    run(store.scheduleDeletion(credentialA));
    EXPECT_TRUE(main.runUntil([&] {
        run(store.flushPendingDeletions());
        return !hasItem(credentialA);
    }));
}

TEST_F(KeychainCredentialStoreTest, BodyKeepsTheSecretThroughAReleaseThatComesWhileItRuns)
{
    run(store.storeSecret(secret("sk-in-use"), credentialA));
    const auto lease = run(store.lease(reference(credentialA), ModelStage::translation));
    runtime::OneShot<void> resume;
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto body = [resume, started](const SecretBytes& bytes) -> Awaitable<bool> {
        *started = true;
        co_await resume.wait();
        co_return bytes.text() == "sk-in-use";
    };
    auto use = [lease, body] { return lease->withSecret(body); };
    auto inUse = runtime::Task<bool>::spawn(main.executor(), std::move(use));
    ASSERT_TRUE(main.runUntil([&] { return started->load(); }));

    run(lease->release());
    resume.complete();
    ASSERT_TRUE(main.runUntil([&] { return inUse.isDone(); }));
    EXPECT_TRUE(run(inUse.value()));
    EXPECT_EQ(codeOf([&] { return lease->withSecret([](const SecretBytes&) -> Awaitable<void> { co_return; }); }),
              Code::credentialUnavailable);
}

// The saved profiles as the cleanup reads them: updated by the profile store before a commit's
// credential is committed, read from the store's thread.
class SavedProfiles {
public:
    void reference(const CredentialID& id)
    {
        std::lock_guard lock(mutex_);
        referenced_.insert(id);
    }
    CredentialIDSet referenced() const
    {
        std::lock_guard lock(mutex_);
        return referenced_;
    }

private:
    mutable std::mutex mutex_;
    CredentialIDSet referenced_;
};

// The start-up cleanup is asked while the store is busy; a profile written meanwhile keeps its
// credential, because the cleanup reads what to keep when it deletes, not when it is asked.
TEST_F(KeychainCredentialStoreTest, CredentialOfAProfileWrittenWhileTheCleanupWaitedIsKept)
{
    SavedProfiles profiles;
    run(store.storeSecret(secret("sk-old"), credentialB));
    run(store.storeSecret(secret("sk-new"), credentialA));

    std::promise<void> proceed;
    auto proceeding = proceed.get_future().share();
    std::atomic<bool> busy = false;
    keychain->setCallHook(
        [&, proceeding](KeychainOperation operation, std::string_view) -> std::optional<KeychainBackendError> {
            if (operation == KeychainOperation::read && !busy.exchange(true))
                proceeding.wait();
            return std::nullopt;
        });
    auto hold = [this] { return store.lease(reference(credentialB), ModelStage::transcription); };
    auto holding = runtime::Task<std::shared_ptr<ModelCredentialLease>>::spawn(main.executor(), std::move(hold));
    ASSERT_TRUE(main.runUntil([&] { return busy.load(); }));

    auto cleanup = [this, &profiles] {
        return store.deleteOrphanedCredentials([&profiles] { return profiles.referenced(); });
    };
    auto cleaning = runtime::Task<void>::spawn(main.executor(), std::move(cleanup));
    // Runs the cleanup's call up to its wait for the busy store.
    main.context().restart();
    main.context().poll();
    profiles.reference(credentialA);

    proceed.set_value();
    ASSERT_TRUE(main.runUntil([&] { return holding.isDone() && cleaning.isDone(); }));
    run(cleaning.value());
    EXPECT_TRUE(hasItem(credentialA)) << "the credential of the profile written meanwhile was deleted";
    EXPECT_TRUE(hasItem(credentialB)) << "leased";

    auto lease = run(holding.value());
    run(lease->release());
    run(store.deleteOrphanedCredentials([&profiles] { return profiles.referenced(); }));
    EXPECT_FALSE(hasItem(credentialB));
    EXPECT_TRUE(hasItem(credentialA));
}

TEST_F(KeychainCredentialStoreTest, CommitSchedulesTheReplacedCredentialAndDiscardDeletesAtOnce)
{
    run(store.storeSecret(secret("sk-old"), credentialA));
    const auto staged = run(store.stageSecret(secret("sk-new"), credentialB));
    EXPECT_EQ(staged.credentialID, credentialB);
    run(store.scheduleDeletion(credentialB));
    run(store.flushPendingDeletions());
    EXPECT_TRUE(hasItem(credentialB)) << "a staged credential is never deleted";

    run(store.commitStagedCredential(staged, credentialA));
    run(store.flushPendingDeletions());
    EXPECT_FALSE(hasItem(credentialA));
    EXPECT_FALSE(hasItem(credentialB)) << "scheduled before the commit and no longer staged";

    const auto abandoned = run(store.stageSecret(secret("sk-abandoned"), credentialA));
    run(store.discardStagedCredential(abandoned));
    EXPECT_FALSE(hasItem(credentialA));
}

struct FailureCase {
    const char* name;
    std::optional<KeychainOperation> failing;
    std::function<Awaitable<void>(KeychainCredentialStore&)> action;
    Code expected;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class StoreFailureTest : public KeychainCredentialStoreTest, public testing::WithParamInterface<FailureCase> { };

TEST_P(StoreFailureTest, ReachesTheCallerAsTheStoresError)
{
    run(store.storeSecret(secret("sk"), credentialA));
    run(store.scheduleDeletion(credentialA));
    std::atomic<int> calls = 0;
    const auto failing = GetParam().failing;
    keychain->setCallHook(
        [&, failing](KeychainOperation operation, std::string_view) -> std::optional<KeychainBackendError> {
            ++calls;
            if (failing && operation == *failing)
                return keychainRefused;
            return std::nullopt;
        });
    EXPECT_EQ(codeOf([&] { return GetParam().action(store); }), GetParam().expected);
    if (!failing) {
        EXPECT_EQ(calls.load(), 0) << "the keychain was asked";
    }
}

Awaitable<void> takeLease(KeychainCredentialStore& store, models::CredentialReference ref)
{
    co_await store.lease(ref, ModelStage::transcription);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, StoreFailureTest,
    testing::Values(FailureCase{"referenceWithoutStoredSecret", std::nullopt,
                                [](auto& s) { return takeLease(s, reference(credentialA, false)); },
                                Code::credentialUnavailable},
                    FailureCase{"readFails", KeychainOperation::read,
                                [](auto& s) { return takeLease(s, reference(credentialA)); },
                                Code::credentialUnavailable},
                    FailureCase{"writeFails", KeychainOperation::store,
                                [](auto& s) { return s.storeSecret(secret("k"), credentialB); }, Code::writeFailed},
                    FailureCase{"stagingWriteFails", KeychainOperation::store,
                                [](auto& s) -> Awaitable<void> { co_await s.stageSecret(secret("k"), credentialB); },
                                Code::writeFailed},
                    FailureCase{"flushDeletionFails", KeychainOperation::remove,
                                [](auto& s) { return s.flushPendingDeletions(); }, Code::deletionFailed},
                    FailureCase{"orphanListingFails", KeychainOperation::listAccounts,
                                [](auto& s) { return s.deleteOrphanedCredentials({}); }, Code::deletionFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts the user reads for a keychain failure: fixed, and never the keychain's own message.
TEST(CredentialStoreError, EachCodeShowsItsFixedText)
{
    const std::pair<Code, std::string_view> cases[] = {
        {Code::credentialUnavailable, "憑證目前無法讀取，請重新輸入或於設定中檢查。"},
        {Code::writeFailed, "無法儲存憑證，請稍後再試。"},
        {Code::deletionFailed, "清理舊憑證失敗，可稍後重試。"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(userMessage(code), text) << toString(code);
        EXPECT_EQ(std::string_view(CredentialStoreError(code).what()), text) << toString(code);
        EXPECT_EQ(test::strayAsciiWords(text), std::vector<std::string>{}) << toString(code);
    }
}

TEST_F(KeychainCredentialStoreTest, DraftLeaseNeverTouchesTheKeychain)
{
    std::atomic<int> calls = 0;
    keychain->setCallHook([&](KeychainOperation, std::string_view) -> std::optional<KeychainBackendError> {
        ++calls;
        return std::nullopt;
    });
    const auto typed = secret("sk-typed");
    const auto draft = store.draftLease(typed, ModelStage::translation);
    const auto other = store.draftLease(typed, ModelStage::translation);
    EXPECT_NE(draft->leaseID(), other->leaseID());
    EXPECT_NE(draft->draftID(), other->draftID());
    EXPECT_TRUE(holds(*draft, "sk-typed"));

    run(draft->release());
    EXPECT_EQ(codeOf([&] { return draft->withSecret([](const SecretBytes&) -> Awaitable<void> { co_return; }); }),
              Code::credentialUnavailable);
    EXPECT_TRUE(holds(*other, "sk-typed")) << "releasing one draft lease leaves the other";
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace velmora::consent
