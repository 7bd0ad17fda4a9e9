#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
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
    EXPECT_TRUE(backend.listAccounts());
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
// still goes on, with its own copy of the secret.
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
    EXPECT_EQ(backend.listAccounts(), (std::vector<std::string>{"A"}));
    EXPECT_FALSE(gate->reached(KeychainOperation::store, "B"));
    const auto late = inner->read("A");
    ASSERT_TRUE(late && *late);
    EXPECT_EQ((*late)->text(), "written late");
}

// A keychain call can hang for good (a keyring daemon that ended with its unlock prompt open): once
// its caller gave up, the calls after it go to a worker of their own and get their answers.
TEST_F(DeadlineKeychainBackendTest, ACallGivenUpAtItsDeadlineDoesNotHoldUpTheNextOnes)
{
    ASSERT_TRUE(inner->store("B", SecretBytes::fromText("still here")));
    gate->hold(KeychainOperation::read, "A");
    DeadlineKeychainBackend backend(inner, 1s);
    EXPECT_EQ(backend.read("A").error().kind, Kind::timedOut);

    const auto read = backend.read("B");
    ASSERT_TRUE(read.has_value()) << "the next call " << toString(read.error().kind);
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->text(), "still here");
    EXPECT_TRUE(backend.store("C", SecretBytes::fromText("written")));
    EXPECT_EQ(backend.listAccounts(), (std::vector<std::string>{"B", "C"}));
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
