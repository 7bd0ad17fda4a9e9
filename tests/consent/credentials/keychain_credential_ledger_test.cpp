#include "consent/credentials/keychain_credential_ledger.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::consent {
namespace {

using platform::keychain::InMemoryKeychainBackend;
using platform::keychain::KeychainBackendError;
using platform::keychain::KeychainOperation;
using platform::keychain::SecretBytes;
using Code = CredentialStoreErrorCode;

CredentialID credential(const char* text) { return CredentialID{boost::uuids::string_generator()(text)}; }

const CredentialID credentialA = credential("11111111-1111-4111-8111-111111111111");
const CredentialID credentialB = credential("22222222-2222-4222-8222-222222222222");
const CredentialID credentialC = credential("33333333-3333-4333-8333-333333333333");
const CredentialID credentialD = credential("44444444-4444-4444-8444-444444444444");
const CredentialID credentialE = credential("55555555-5555-4555-8555-555555555555");
const KeychainBackendError keychainRefused{KeychainBackendError::Kind::failed, "secret-error", 1};

class KeychainCredentialLedgerTest : public testing::Test {
protected:
    void put(const CredentialID& id, std::string_view secret = "sk-secret")
    {
        ASSERT_TRUE(keychain->store(credentialAccount(id), SecretBytes::fromText(secret)));
    }
    bool hasItem(const CredentialID& id) { return hasAccount(credentialAccount(id)); }
    bool hasAccount(const std::string& account)
    {
        const auto read = keychain->read(account);
        return read && read->has_value();
    }
    // Fails every call of the operation; with `after`, only calls past the first `after` ones.
    void failCalls(KeychainOperation failing, int after = 0)
    {
        // The backend copies its hook for each call: the count lives outside it.
        keychain->setCallHook(
            [failing, after, seen = std::make_shared<int>(0)](KeychainOperation operation,
                                                              std::string_view) -> std::optional<KeychainBackendError> {
                if (operation != failing || (*seen)++ < after) {
                    return std::nullopt;
                }
                return keychainRefused;
            });
    }
    Code codeOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const CredentialStoreError& error) {
            return error.code();
        }
        ADD_FAILURE() << "no CredentialStoreError thrown";
        return Code::credentialUnavailable;
    }

    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
    KeychainCredentialLedger ledger{keychain};
};

TEST_F(KeychainCredentialLedgerTest, ScheduledCredentialIsDeletedOnlyWhenItsSecondLeaseEnds)
{
    put(credentialA, "sk-leased");
    const auto first = ledger.openLease(credentialA);
    const auto second = ledger.openLease(credentialA);
    EXPECT_NE(first.leaseID, second.leaseID);
    EXPECT_EQ(ledger.openLeaseCount(credentialA), 2u);
    EXPECT_EQ(first.secret->text(), "sk-leased");

    ledger.scheduleDeletion(credentialA);
    ledger.flushPendingDeletions();
    EXPECT_TRUE(hasItem(credentialA)) << "deleted while leased";

    ledger.endLease(credentialA, first.leaseID);
    ledger.endLease(credentialA, first.leaseID);  // ending it again changes nothing
    EXPECT_TRUE(hasItem(credentialA)) << "deleted while the second lease is open";
    EXPECT_EQ(ledger.openLeaseCount(credentialA), 1u);

    ledger.endLease(credentialA, second.leaseID);
    EXPECT_FALSE(hasItem(credentialA));
    EXPECT_FALSE(ledger.isPendingDeletion(credentialA));
    EXPECT_EQ(ledger.openLeaseCount(credentialA), 0u);
}

TEST_F(KeychainCredentialLedgerTest, LastLeaseEndingWithAFailedDeletionLeavesTheCredentialDue)
{
    put(credentialA);
    const auto lease = ledger.openLease(credentialA);
    ledger.scheduleDeletion(credentialA);
    failCalls(KeychainOperation::remove);

    ledger.endLease(credentialA, lease.leaseID);
    EXPECT_TRUE(ledger.isPendingDeletion(credentialA));

    keychain->setCallHook({});
    ledger.flushPendingDeletions();
    EXPECT_FALSE(hasItem(credentialA));
}

struct FailureCase {
    const char* name;
    std::optional<KeychainOperation> failing;
    std::function<void(KeychainCredentialLedger&)> action;
    Code expected;
    // What must hold afterwards: nothing recorded for a failed operation.
    std::function<bool(KeychainCredentialLedger&)> unchanged;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class LedgerFailureTest : public KeychainCredentialLedgerTest, public testing::WithParamInterface<FailureCase> { };

TEST_P(LedgerFailureTest, KeychainFailureReadsAsTheOperationsError)
{
    put(credentialA);
    ledger.scheduleDeletion(credentialA);
    if (GetParam().failing) {
        failCalls(*GetParam().failing);
    }
    EXPECT_EQ(codeOf([&] { GetParam().action(ledger); }), GetParam().expected);
    EXPECT_TRUE(GetParam().unchanged(ledger));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, LedgerFailureTest,
    testing::Values(
        FailureCase{"leaseReadFails", KeychainOperation::read, [](auto& l) { l.openLease(credentialA); },
                    Code::credentialUnavailable, [](auto& l) { return l.openLeaseCount(credentialA) == 0; }},
        FailureCase{"leaseOfMissingItem", std::nullopt, [](auto& l) { l.openLease(credentialB); },
                    Code::credentialUnavailable, [](auto& l) { return l.openLeaseCount(credentialB) == 0; }},
        FailureCase{"storeFails", KeychainOperation::store,
                    [](auto& l) { l.storeSecret(SecretBytes::fromText("k"), credentialB); }, Code::writeFailed,
                    [](auto& l) { return !l.isStaged(credentialB); }},
        FailureCase{"stageFails", KeychainOperation::store,
                    [](auto& l) { l.stageSecret(SecretBytes::fromText("k"), credentialB); }, Code::writeFailed,
                    [](auto& l) { return !l.isStaged(credentialB); }},
        FailureCase{"flushDeletionFails", KeychainOperation::remove, [](auto& l) { l.flushPendingDeletions(); },
                    Code::deletionFailed, [](auto& l) { return l.isPendingDeletion(credentialA); }},
        FailureCase{"orphanListingFails", KeychainOperation::listAccounts,
                    [](auto& l) { l.deleteOrphanedCredentials({}); }, Code::deletionFailed,
                    [](auto& l) { return l.isPendingDeletion(credentialA); }},
        FailureCase{"orphanDeletionFails", KeychainOperation::remove,
                    [](auto& l) { l.deleteOrphanedCredentials([] { return CredentialIDSet{}; }); },
                    Code::deletionFailed, [](auto& l) { return l.isPendingDeletion(credentialA); }},
        FailureCase{
            "keepSetUnreadable", std::nullopt,
            [](auto& l) { l.deleteOrphanedCredentials([]() -> CredentialIDSet { throw std::runtime_error("x"); }); },
            Code::deletionFailed, [](auto& l) { return l.isPendingDeletion(credentialA); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeychainCredentialLedgerTest, FlushFailingHalfwayLeavesEveryIdentifierPendingUntilTheNextFlush)
{
    for (const auto& id : {credentialA, credentialB, credentialC, credentialD, credentialE}) {
        put(id);
        ledger.scheduleDeletion(id);
    }
    ledger.stageSecret(SecretBytes::fromText("staged"), credentialD);
    const auto lease = ledger.openLease(credentialE);
    failCalls(KeychainOperation::remove, 1);

    EXPECT_EQ(codeOf([&] { ledger.flushPendingDeletions(); }), Code::deletionFailed);
    for (const auto& id : {credentialA, credentialB, credentialC}) {
        EXPECT_TRUE(ledger.isPendingDeletion(id));
    }

    keychain->setCallHook({});
    ledger.flushPendingDeletions();
    for (const auto& id : {credentialA, credentialB, credentialC}) {
        EXPECT_FALSE(ledger.isPendingDeletion(id));
        EXPECT_FALSE(hasItem(id));
    }
    // Staged and leased credentials stay due and keep their items.
    EXPECT_TRUE(ledger.isPendingDeletion(credentialD) && hasItem(credentialD));
    EXPECT_TRUE(ledger.isPendingDeletion(credentialE) && hasItem(credentialE));
}

TEST_F(KeychainCredentialLedgerTest, CommitSchedulesTheReplacedCredentialOnlyWhenItDiffers)
{
    put(credentialA);
    ledger.stageSecret(SecretBytes::fromText("same"), credentialA);
    ledger.commitStagedCredential(credentialA, credentialA);
    EXPECT_FALSE(ledger.isStaged(credentialA));
    EXPECT_FALSE(ledger.isPendingDeletion(credentialA));

    ledger.stageSecret(SecretBytes::fromText("new"), credentialB);
    ledger.commitStagedCredential(credentialB, credentialA);
    ledger.flushPendingDeletions();
    EXPECT_FALSE(hasItem(credentialA));
    EXPECT_TRUE(hasItem(credentialB));
}

TEST_F(KeychainCredentialLedgerTest, DiscardUnstagesAndDeletesAtOnceEvenWhenTheDeletionFails)
{
    ledger.stageSecret(SecretBytes::fromText("abandoned"), credentialA);
    ledger.discardStagedCredential(credentialA);
    EXPECT_FALSE(ledger.isStaged(credentialA));
    EXPECT_FALSE(hasItem(credentialA));

    ledger.stageSecret(SecretBytes::fromText("abandoned"), credentialB);
    failCalls(KeychainOperation::remove);
    ledger.discardStagedCredential(credentialB);
    EXPECT_FALSE(ledger.isStaged(credentialB));
}

TEST_F(KeychainCredentialLedgerTest, OrphanCleanupDeletesOnlyUnprotectedCredentialItems)
{
    const std::string foreignAccount = "legacy-item";
    const std::string lowerCaseAccount = "66666666-6666-4666-8666-66666666abcd";
    for (const auto& id : {credentialA, credentialB, credentialD, credentialE}) {
        put(id);
    }
    ASSERT_TRUE(keychain->store(foreignAccount, SecretBytes::fromText("x")));
    ASSERT_TRUE(keychain->store(lowerCaseAccount, SecretBytes::fromText("x")));
    ledger.stageSecret(SecretBytes::fromText("staged"), credentialC);
    const auto lease = ledger.openLease(credentialD);
    ledger.scheduleDeletion(credentialE);

    ledger.deleteOrphanedCredentials([] { return CredentialIDSet{credentialA}; });

    EXPECT_TRUE(hasItem(credentialA)) << "kept";
    EXPECT_TRUE(hasItem(credentialC)) << "staged";
    EXPECT_TRUE(hasItem(credentialD)) << "leased";
    EXPECT_TRUE(hasAccount(foreignAccount)) << "not a credential";
    EXPECT_FALSE(hasItem(credentialB));
    EXPECT_FALSE(hasItem(credentialE));
    EXPECT_FALSE(ledger.isPendingDeletion(credentialE));
    EXPECT_FALSE(hasAccount(lowerCaseAccount));
}

// A kept credential without an item may be a key an earlier version kept in the keyring: it is
// taken once the orphans are deleted. Taking it fails the cleanup with the keyring's cause, but
// what was due is deleted all the same, and the next cleanup takes it.
TEST_F(KeychainCredentialLedgerTest, OrphanCleanupTakesEachKeptKeyWithoutAnItemOnceTheOrphansAreGone)
{
    put(credentialA);
    put(credentialB);
    std::vector<std::pair<KeychainOperation, std::string>> calls;
    std::optional<KeychainBackendError> adoptFailure = KeychainBackendError{KeychainBackendError::Kind::timedOut};
    keychain->setCallHook([&](KeychainOperation operation, std::string_view account) {
        calls.emplace_back(operation, std::string(account));
        return operation == KeychainOperation::adoptEarlierItem ? adoptFailure : std::nullopt;
    });
    const KeychainCredentialLedger::KeepSetReader keeping = [] { return CredentialIDSet{credentialA, credentialC}; };

    try {
        ledger.deleteOrphanedCredentials(keeping);
        ADD_FAILURE() << "a key not taken went unreported";
    } catch (const CredentialStoreError& error) {
        EXPECT_EQ(error.code(), Code::deletionFailed);
        EXPECT_EQ(error.cause(), platform::keychain::KeychainFailureCause::lockedOrUnresponsive);
    }
    const std::vector<std::pair<KeychainOperation, std::string>> expected{
        {KeychainOperation::listAccounts, ""},
        {KeychainOperation::remove, credentialAccount(credentialB)},
        {KeychainOperation::adoptEarlierItem, credentialAccount(credentialC)},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(hasItem(credentialB));

    calls.clear();
    adoptFailure.reset();
    ledger.deleteOrphanedCredentials(keeping);
    EXPECT_EQ(calls,
              (std::vector<std::pair<KeychainOperation, std::string>>{
                  {KeychainOperation::listAccounts, ""},
                  {KeychainOperation::adoptEarlierItem, credentialAccount(credentialC)},
                  {KeychainOperation::read, credentialAccount(credentialA)}}));
}

// A kept key that cannot be opened on this login is told as soon as the cleanup tries it, and so is
// one whose lease's read fails so; it is told again once it opens or is saved anew. A keyring that
// cannot tell (locked) tells nothing of the key.
TEST_F(KeychainCredentialLedgerTest, KeysThatDoNotOpenOnThisLoginAreTold)
{
    put(credentialA);
    put(credentialB);
    const KeychainBackendError doesNotOpen{KeychainBackendError::Kind::failed, "velmora.sealed-keys", 2};
    const KeychainBackendError locked{KeychainBackendError::Kind::failed, "secret-error", 2};
    std::map<std::string, KeychainBackendError> failing{{credentialAccount(credentialA), doesNotOpen}};
    keychain->setCallHook([&](KeychainOperation operation, std::string_view account) {
        const auto found = failing.find(std::string(account));
        return operation == KeychainOperation::read && found != failing.end() ? std::optional(found->second)
                                                                              : std::nullopt;
    });
    std::vector<CredentialIDSet> told;
    ledger.observeUnopenable([&](const KeychainCredentialLedger::UnreadableKeys& unread) {
        EXPECT_EQ(unread.keyringUnread, std::nullopt);
        told.push_back(unread.doNotOpen);
    });
    EXPECT_EQ(told, std::vector<CredentialIDSet>{{}});

    ledger.deleteOrphanedCredentials([] { return CredentialIDSet{credentialA, credentialB}; });
    EXPECT_EQ(told.back(), CredentialIDSet{credentialA});
    failing[credentialAccount(credentialB)] = locked;
    try {
        (void)ledger.openLease(credentialB);
        ADD_FAILURE() << "a locked keyring gave a key";
    } catch (const CredentialStoreError& error) {
        EXPECT_EQ(error.cause(), platform::keychain::KeychainFailureCause::lockedOrUnresponsive);
    }
    EXPECT_EQ(told.back(), CredentialIDSet{credentialA}) << "a locked keyring said a key does not open";

    ledger.storeSecret(SecretBytes::fromText("sk-entered-again"), credentialA);
    EXPECT_EQ(told.back(), CredentialIDSet{});
    failing.erase(credentialAccount(credentialB));
    failing[credentialAccount(credentialC)] = doesNotOpen;
    put(credentialC);
    try {
        (void)ledger.openLease(credentialC);
        ADD_FAILURE() << "a key that does not open gave a secret";
    } catch (const CredentialStoreError& error) {
        EXPECT_EQ(error.cause(), platform::keychain::KeychainFailureCause::doesNotOpen);
    }
    EXPECT_EQ(told.back(), CredentialIDSet{credentialC});
    EXPECT_EQ(told.size(), 4u) << "a set told that did not change";
}

// A keyring the cleanup could not read (no Secret Service, a failed call) is told before a start
// needs a key, until a key is read or saved; a locked one is left to the start, which asks.
TEST_F(KeychainCredentialLedgerTest, AKeyringThatGaveNoKeyAtTheCleanupIsTold)
{
    using Cause = platform::keychain::KeychainFailureCause;
    const KeychainBackendError noService{KeychainBackendError::Kind::failed, "g-dbus-error-quark", 2};
    const KeychainBackendError failed{KeychainBackendError::Kind::failed, "g-dbus-error-quark", 0};
    const KeychainBackendError locked{KeychainBackendError::Kind::failed, "secret-error", 2};
    struct Row {
        std::string_view name;
        std::optional<KeychainBackendError> failure;
        std::optional<Cause> told;
    };
    for (const Row& row : std::initializer_list<Row>{{"no Secret Service", noService, Cause::unavailable},
                                                     {"a failed call", failed, Cause::other},
                                                     {"a locked keyring", locked, std::nullopt},
                                                     {"a keyring that answers", std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(row.name);
        KeychainCredentialLedger fresh(keychain);
        put(credentialA);
        std::optional<KeychainBackendError> failing = row.failure;
        keychain->setCallHook([&](KeychainOperation operation, std::string_view) {
            return operation == KeychainOperation::read ? failing : std::nullopt;
        });
        std::vector<KeychainCredentialLedger::UnreadableKeys> told;
        fresh.observeUnopenable([&](const auto& unread) { told.push_back(unread); });
        fresh.deleteOrphanedCredentials([] { return CredentialIDSet{credentialA}; });
        EXPECT_EQ(told.back().keyringUnread, row.told);
        EXPECT_EQ(told.back().doNotOpen, CredentialIDSet{});
        if (!row.told)
            continue;
        // The keyring comes back: the next read clears it.
        failing.reset();
        (void)fresh.openLease(credentialA);
        EXPECT_EQ(told.back().keyringUnread, std::nullopt);
        // A start that finds no Secret Service tells it too.
        failing = noService;
        EXPECT_THROW((void)fresh.openLease(credentialA), CredentialStoreError);
        EXPECT_EQ(told.back().keyringUnread, Cause::unavailable);
        failing.reset();
        fresh.storeSecret(SecretBytes::fromText("sk-saved"), credentialB);
        EXPECT_EQ(told.back().keyringUnread, std::nullopt) << "a saved key left the keyring told as unread";
    }
}

TEST_F(KeychainCredentialLedgerTest, OrphanCleanupDeletesNothingWhileTheSavedProfilesCannotBeTrusted)
{
    put(credentialA);
    ledger.deleteOrphanedCredentials([] { return std::optional<CredentialIDSet>(); });
    EXPECT_TRUE(hasItem(credentialA));
    ledger.deleteOrphanedCredentials(KeychainCredentialLedger::KeepSetReader{});
    EXPECT_TRUE(hasItem(credentialA));
}

// The saved profiles as the keep-set reader sees them.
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

TEST_F(KeychainCredentialLedgerTest, CredentialCommittedWhileACleanupIsPendingIsKept)
{
    SavedProfiles profiles;
    // Start-up asks for the cleanup before the commit below has written its profile.
    const KeychainCredentialLedger::KeepSetReader keeping = [&] { return profiles.referenced(); };

    ledger.stageSecret(SecretBytes::fromText("new key"), credentialA);
    profiles.reference(credentialA);
    ledger.commitStagedCredential(credentialA, std::nullopt);
    ledger.deleteOrphanedCredentials(keeping);

    EXPECT_TRUE(hasItem(credentialA));
}

struct AccountCase {
    const char* name;
    std::string account;
};
void PrintTo(const AccountCase& c, std::ostream* out) { *out << c.name; }

class RejectedAccountTest : public testing::TestWithParam<AccountCase> { };

TEST_P(RejectedAccountTest, IsNotACredential) { EXPECT_EQ(parseCredentialAccount(GetParam().account), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(Accounts, RejectedAccountTest,
                         testing::Values(AccountCase{"empty", ""}, AccountCase{"word", "legacy-item"},
                                         AccountCase{"noHyphens", "11111111111141118111111111111111"},
                                         AccountCase{"braces", "{11111111-1111-4111-8111-11111111111}"},
                                         AccountCase{"hyphenMoved", "1111111-11111-4111-8111-111111111111"},
                                         AccountCase{"notHex", "G1111111-1111-4111-8111-111111111111"},
                                         AccountCase{"trailing", "11111111-1111-4111-8111-1111111111112"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialAccountTest, IsUpperCaseAndReadsBackInEitherCase)
{
    const CredentialID id = credential("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    EXPECT_EQ(credentialAccount(id), "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    EXPECT_EQ(parseCredentialAccount("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"), id);
    EXPECT_EQ(parseCredentialAccount("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"), id);
}

}  // namespace
}  // namespace velmora::consent
