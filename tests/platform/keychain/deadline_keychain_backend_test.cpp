#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "platform/keychain/login_keyring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::platform::keychain {
namespace {

using namespace std::chrono_literals;
using Kind = KeychainBackendError::Kind;

// Holds the calls of one operation on one account until opened, and records every call that
// reached the keychain.
class CallGate {
public:
    void hold(KeychainOperation operation, std::string account)
    {
        std::lock_guard lock(mutex_);
        held_ = {operation, std::move(account)};
        open_ = false;
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    std::optional<KeychainBackendError> onCall(KeychainOperation operation, std::string_view account)
    {
        std::unique_lock lock(mutex_);
        reached_.emplace_back(operation, std::string(account));
        changed_.notify_all();
        if (held_ && held_->first == operation && held_->second == account) {
            changed_.wait(lock, [&] { return open_; });
            ++released_;
            changed_.notify_all();
        }
        return std::nullopt;
    }
    // Waits until a call that was held has been let through.
    bool waitReleased()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return released_ > 0; });
    }
    // Waits until a call of the operation on the account has reached the keychain.
    bool waitReached(KeychainOperation operation, std::string_view account)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] {
            return std::ranges::find(reached_, std::pair(operation, std::string(account))) != reached_.end();
        });
    }
    bool reached(KeychainOperation operation, std::string_view account)
    {
        std::lock_guard lock(mutex_);
        return std::ranges::find(reached_, std::pair(operation, std::string(account))) != reached_.end();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::pair<KeychainOperation, std::string>> held_;
    bool open_ = true;
    int released_ = 0;
    std::vector<std::pair<KeychainOperation, std::string>> reached_;
};

class DeadlineKeychainBackendTest : public testing::Test {
protected:
    DeadlineKeychainBackendTest()
    {
        // The hook owns the gate: a call left hanging by a test may leave it after the test ends.
        inner->setCallHook(
            [gate = gate](KeychainOperation op, std::string_view account) { return gate->onCall(op, account); });
    }
    ~DeadlineKeychainBackendTest() override { gate->open(); }

    // A call made after a hung one waits for it: let the hung call through and wait until it has
    // left the keychain before making the next.
    void releaseHungCall()
    {
        gate->open();
        ASSERT_TRUE(gate->waitReleased());
    }

    std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
    std::shared_ptr<InMemoryKeychainBackend> inner = std::make_shared<InMemoryKeychainBackend>();
    std::chrono::nanoseconds shortTimeout = 100ms;
};

TEST_F(DeadlineKeychainBackendTest, ForwardsResultsAndErrors)
{
    DeadlineKeychainBackend backend(inner, 10s);
    ASSERT_TRUE(backend.store("A", SecretBytes::fromText("first")));
    ASSERT_TRUE(backend.store("A", SecretBytes::fromText("second")));
    ASSERT_TRUE(backend.store("B", SecretBytes::fromText("other")));

    const auto read = backend.read("A");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->text(), "second");
    EXPECT_EQ(backend.listAccounts(), (std::vector<std::string>{"A", "B"}));
    ASSERT_TRUE(backend.remove("A"));
    EXPECT_EQ(backend.read("A"), std::nullopt);

    const KeychainBackendError refused{Kind::failed, "secret-error", 7};
    inner->setCallHook([&](KeychainOperation, std::string_view) { return refused; });
    EXPECT_EQ(backend.listAccounts().error(), refused);
    EXPECT_EQ(backend.remove("B").error(), refused);
}

struct HungCase {
    const char* name;
    KeychainOperation operation;
    std::function<std::optional<KeychainBackendError>(KeychainItemBackend&)> call;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HungCase& c, std::ostream* out) { *out << c.name; }

template <class T>
std::optional<KeychainBackendError> errorOf(const KeychainResult<T>& result)
{
    return result ? std::nullopt : std::optional(result.error());
}

class HungCallTest : public DeadlineKeychainBackendTest, public testing::WithParamInterface<HungCase> { };

TEST_P(HungCallTest, TimesOutWhileTheKeychainCallRunsOn)
{
    const auto account = GetParam().operation == KeychainOperation::listAccounts ? "" : "A";
    gate->hold(GetParam().operation, account);
    DeadlineKeychainBackend backend(inner, shortTimeout);

    EXPECT_EQ(GetParam().call(backend), (KeychainBackendError{Kind::timedOut, {}, 0}));

    releaseHungCall();
    // The next call goes to a new worker, whose thread may take longer than the short deadline to
    // start on a loaded machine: what counts is that calls get answers again.
    bool answered = false;
    for (int call = 0; call < 100 && !answered; ++call)
        answered = backend.listAccounts().has_value();
    EXPECT_TRUE(answered);
}

INSTANTIATE_TEST_SUITE_P(Operations, HungCallTest,
                         testing::Values(HungCase{"read", KeychainOperation::read,
                                                  [](KeychainItemBackend& b) { return errorOf(b.read("A")); }},
                                         HungCase{"store", KeychainOperation::store,
                                                  [](KeychainItemBackend& b) {
                                                      return errorOf(b.store("A", SecretBytes::fromText("s")));
                                                  }},
                                         HungCase{"remove", KeychainOperation::remove,
                                                  [](KeychainItemBackend& b) { return errorOf(b.remove("A")); }},
                                         HungCase{"listAccounts", KeychainOperation::listAccounts,
                                                  [](KeychainItemBackend& b) { return errorOf(b.listAccounts()); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once four workers are left to calls that hang, calls queue behind the one hanging: a call whose
// caller gave up before its turn never reaches the keychain, while a write given up once it began
// still goes on, with its own copy of the secret, and is then taken back.
// The first save on a login without a keyring waits in the keyring's dialog that makes one: a save
// given up there is told as that dialog still open, never as a keyring that is locked; the same
// call given up anywhere else is.
TEST_F(DeadlineKeychainBackendTest, ASaveGivenUpInTheDialogThatMakesAKeyringSaysSo)
{
    for (const bool making : {true, false}) {
        SCOPED_TRACE(making ? "in the dialog that makes the keyring" : "a keyring that does not answer");
        const auto gate = std::make_shared<CallGate>();
        const auto held = std::make_shared<InMemoryKeychainBackend>();
        held->setCallHook([gate](KeychainOperation op, std::string_view account) { return gate->onCall(op, account); });
        gate->hold(KeychainOperation::store, "A");
        // The dialog open from before the call, not from when its thread first runs: on a busy
        // computer that may be past the call's time-out.
        std::optional<MakingAKeyring> dialog;
        if (making)
            dialog.emplace();
        // Past the dialog's own bound, which the save waits for.
        DeadlineKeychainBackend backend(held, shortTimeout, 3 * shortTimeout);
        const auto stored = backend.store("A", SecretBytes::fromText("sk-first"));
        ASSERT_FALSE(stored);
        EXPECT_EQ(failureCause(stored.error()),
                  making ? KeychainFailureCause::keyringBeingMade : KeychainFailureCause::lockedOrUnresponsive);
        EXPECT_TRUE(mayStillTakeEffect(stored.error()));
        dialog.reset();
        gate->open();
        ASSERT_TRUE(gate->waitReleased());
    }
}

// The first save on a login without a keyring waits in the keyring's dialog that makes one: the
// save waits with it past its own time-out and completes once the person finishes the dialog; a
// dialog left open past its own bound is told as open, and the write that comes late is taken back.
TEST_F(DeadlineKeychainBackendTest, ASaveWaitsForTheDialogThatMakesAKeyring)
{
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "the dialog finished" : "the dialog left open past its bound");
        const auto gate = std::make_shared<CallGate>();
        const auto held = std::make_shared<InMemoryKeychainBackend>();
        held->setCallHook([gate](KeychainOperation op, std::string_view account) { return gate->onCall(op, account); });
        gate->hold(KeychainOperation::store, "A");
        // The dialog open from before the save (see above) until the person finishes it.
        std::optional<MakingAKeyring> dialog(std::in_place);
        const std::chrono::nanoseconds dialogBound = finished ? std::chrono::nanoseconds(1h) : 3 * shortTimeout;
        DeadlineKeychainBackend backend(held, shortTimeout, dialogBound);
        auto saving =
            std::async(std::launch::async, [&] { return backend.store("A", SecretBytes::fromText("sk-first")); });
        ASSERT_TRUE(gate->waitReached(KeychainOperation::store, "A"));
        if (finished) {
            // Three of the call's time-outs with the dialog open: the save still waits for the person.
            EXPECT_EQ(saving.wait_for(3 * shortTimeout), std::future_status::timeout);
            dialog.reset();
            gate->open();
            const auto stored = saving.get();
            EXPECT_TRUE(stored) << "a save answered in the dialog failed";
            const auto read = backend.read("A");
            ASSERT_TRUE(read && *read);
            EXPECT_EQ((*read)->text(), "sk-first");
        } else {
            const auto stored = saving.get();
            ASSERT_FALSE(stored);
            EXPECT_EQ(failureCause(stored.error()), KeychainFailureCause::keyringBeingMade);
            dialog.reset();
            gate->open();
            // Told it failed: the key written once the dialog is finished does not stay.
            ASSERT_TRUE(gate->waitReached(KeychainOperation::remove, "A"));
        }
        ASSERT_TRUE(gate->waitReleased());
    }
}

TEST_F(DeadlineKeychainBackendTest, CallsAbandonedWhileQueuedNeverReachTheKeychain)
{
    gate->hold(KeychainOperation::store, "A");
    DeadlineKeychainBackend backend(inner, shortTimeout);
    for (int call = 0; call < 5; ++call) {
        // The caller's secret is gone before the hung write goes on.
        auto secret = SecretBytes::fromText("written late");
        EXPECT_EQ(backend.store("A", secret).error().kind, Kind::timedOut);
    }
    EXPECT_EQ(backend.store("B", SecretBytes::fromText("given up")).error().kind, Kind::timedOut);

    releaseHungCall();
    ASSERT_TRUE(gate->waitReached(KeychainOperation::remove, "A"));
    EXPECT_FALSE(gate->reached(KeychainOperation::store, "B"));
}

// A keychain whose store writes, then may wait to be let go, and answers with a failure it is
// given; its first removals may fail the same way. It says when a removal has returned.
class LateAnsweringKeychain final : public KeychainItemBackend {
public:
    std::optional<KeychainBackendError> storeAnswer;
    std::optional<KeychainBackendError> firstRemovalAnswer;
    bool holdStores = false;

    void letStoresGo()
    {
        std::lock_guard lock(mutex_);
        holdStores = false;
        changed_.notify_all();
    }
    bool waitRemovals(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return removals_ >= count; });
    }
    std::vector<std::string> accounts() { return *items_.listAccounts(); }

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override { return items_.read(account); }
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override
    {
        (void)items_.store(account, secret);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !holdStores; });
        if (storeAnswer)
            return std::unexpected(*storeAnswer);
        return {};
    }
    KeychainResult<void> remove(std::string_view account) override
    {
        std::lock_guard lock(mutex_);
        ++removals_;
        changed_.notify_all();
        if (removals_ == 1 && firstRemovalAnswer)
            return std::unexpected(*firstRemovalAnswer);
        return items_.remove(account);
    }
    KeychainResult<std::vector<std::string>> listAccounts() override { return items_.listAccounts(); }
    KeychainResult<void> adoptEarlierItem(std::string_view account) override
    {
        return items_.adoptEarlierItem(account);
    }

private:
    InMemoryKeychainBackend items_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int removals_ = 0;
};

// A store whose caller was told it failed leaves no item once the keychain answers, whether its
// caller gave up at the deadline or the keychain's own time-out failed it (a stopped daemon may
// still carry the request out): the removal is tried again while it gets no answer either, and
// the next store of the account stands. A failure that says nothing was written, and a store
// reported done, are left alone.
TEST(DeadlineKeychainBackendTakeBack, AStoreReportedFailedLeavesNoItem)
{
    // As libsecret reports them: G_DBUS_ERROR_NO_REPLY, G_IO_ERROR_TIMED_OUT.
    const KeychainBackendError busTimeout{Kind::failed, "g-dbus-error-quark", 4};
    const KeychainBackendError ioTimeout{Kind::failed, "g-io-error-quark", 24};
    const KeychainBackendError locked{Kind::failed, "secret-error", 2};
    struct Case {
        const char* name;
        std::optional<KeychainBackendError> answer;
        bool givenUp;
        int removals;
    };
    for (const auto& c :
         {Case{"given up at the deadline", std::nullopt, true, 1}, Case{"the bus timed out", busTimeout, false, 2},
          Case{"the call timed out", ioTimeout, false, 2}, Case{"refused: locked", locked, false, 0},
          Case{"written", std::nullopt, false, 0}}) {
        SCOPED_TRACE(c.name);
        auto keychain = std::make_shared<LateAnsweringKeychain>();
        keychain->storeAnswer = c.answer;
        keychain->holdStores = c.givenUp;
        keychain->firstRemovalAnswer = c.answer;
        DeadlineKeychainBackend backend(keychain, c.givenUp ? 100ms : 20s);
        const auto stored = backend.store("A", SecretBytes::fromText("s"));
        if (c.givenUp)
            EXPECT_EQ(stored.error().kind, Kind::timedOut);
        else
            EXPECT_EQ(stored.has_value(), !c.answer);
        keychain->letStoresGo();
        if (c.removals > 0) {
            ASSERT_TRUE(keychain->waitRemovals(c.removals));
            EXPECT_EQ(keychain->accounts(), std::vector<std::string>{});
            keychain->storeAnswer.reset();
            ASSERT_TRUE(backend.store("A", SecretBytes::fromText("next")));
            EXPECT_EQ(backend.listAccounts(), std::vector<std::string>{"A"});
        } else {
            EXPECT_EQ(backend.listAccounts(), std::vector<std::string>{"A"});
        }
    }
}

std::size_t threadsOfThisProcess()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Each call left hanging keeps its thread until it returns; past four of them no further thread is
// started, and later calls wait out their own deadline instead.
TEST_F(DeadlineKeychainBackendTest, CallsThatNeverReturnLeaveAtMostFourThreadsBehind)
{
    gate->hold(KeychainOperation::read, "A");
    const auto before = threadsOfThisProcess();
    DeadlineKeychainBackend backend(inner, shortTimeout);
    for (int call = 0; call < 12; ++call)
        EXPECT_EQ(backend.read("A").error().kind, Kind::timedOut) << "call " << call;
    EXPECT_LE(threadsOfThisProcess(), before + 5) << "four hanging, one taking calls";
}

TEST_F(DeadlineKeychainBackendTest, DestroyingWhileACallHangsDoesNotWaitForIt)
{
    gate->hold(KeychainOperation::read, "A");
    {
        DeadlineKeychainBackend backend(inner, shortTimeout);
        EXPECT_EQ(backend.read("A").error().kind, Kind::timedOut);
    }
    // Reaching this line is the check; the fixture opens the gate so that the thread ends.
}

}  // namespace
}  // namespace velmora::platform::keychain

namespace velmora::platform::keychain {
namespace {

// A keyring that gives no answer is the keyring's failure, whichever time-out noticed it first:
// the person is told to look at the keyring, not to type a key again.
TEST(KeychainFailureCause, AKeyringThatDoesNotAnswerIsLockedOrUnresponsive)
{
    using Kind = KeychainBackendError::Kind;
    struct Case {
        const char* name;
        KeychainBackendError error;
        KeychainFailureCause cause;
    };
    // As libsecret and GDBus report them.
    for (const auto& c :
         {Case{"given up at the deadline", {Kind::timedOut, "", 0}, KeychainFailureCause::lockedOrUnresponsive},
          Case{
              "the call timed out", {Kind::failed, "g-io-error-quark", 24}, KeychainFailureCause::lockedOrUnresponsive},
          Case{"no reply on the bus",
               {Kind::failed, "g-dbus-error-quark", 4},
               KeychainFailureCause::lockedOrUnresponsive},
          Case{"locked", {Kind::failed, "secret-error", 2}, KeychainFailureCause::lockedOrUnresponsive},
          Case{"no Secret Service", {Kind::failed, "g-dbus-error-quark", 2}, KeychainFailureCause::unavailable},
          Case{"another I/O error", {Kind::failed, "g-io-error-quark", 1}, KeychainFailureCause::other}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureCause(c.error), c.cause);
    }
}

}  // namespace
}  // namespace velmora::platform::keychain
