// Source-epoch restarts: what a restart drops, the new connection epoch it installs, and the runs
// it ends when the new connection cannot be had within its budget.
#include "coordinator_fixture.hpp"

namespace velmora::providers::openai::testing {
namespace {

using Code = ModelProviderFailureCode;
using FenceState = core::TranscriptionProducerFenceSnapshot::State;

template <class Policy>
struct RestartTest : ::testing::Test, CoordinatorHarness<Policy> {
    // Starts a restart onto a fresh connection; the previous one is returned.
    std::shared_ptr<FakeRealtimeConnection> beginRestart(std::optional<runtime::Task<void>>& task,
                                                         std::int64_t sourceEpoch, std::int64_t fragmentEpoch)
    {
        auto previous = std::exchange(this->connection, std::make_shared<FakeRealtimeConnection>());
        task = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator, sourceEpoch, fragmentEpoch] {
            return c->restartForSourceEpoch(sourceEpoch, fragmentEpoch);
        });
        return previous;
    }
    // A restart whose new connection the service confirms at once.
    void restartLive(std::int64_t sourceEpoch, std::int64_t fragmentEpoch)
    {
        std::int64_t epoch = 0;
        this->on([&](auto& c) { epoch = c.connectionEpoch() + 1; });
        std::optional<runtime::Task<void>> task;
        beginRestart(task, sourceEpoch, fragmentEpoch);
        ASSERT_TRUE(this->main.runUntil([&] {
            bool waiting = false;
            this->on([&](auto& c) { waiting = c.connectionEpoch() == epoch && c.hasReceiver(); });
            return waiting;
        }));
        this->connection->deliver(sessionUpdated());
        this->main.run(task->value());
    }
};

using RestartPolicies = ::testing::Types<OpenAIRealtimeCoordinatorPolicy, OpenAICompatibleRealtimeCoordinatorPolicy>;
TYPED_TEST_SUITE(RestartTest, RestartPolicies);

TYPED_TEST(RestartTest, BeforeAnyConnectionOnlyTheEpochsAreRecordedAndAfterTheEndNothingChanges)
{
    auto c = this->configuration();
    c.connectionFactory = nullptr;
    this->make(std::move(c));
    this->main.run(this->coordinator->restartForSourceEpoch(-4, 7));
    this->on([](auto& c) {
        EXPECT_EQ(c.sourceEpoch(), 0);
        EXPECT_EQ(c.fragmentEpoch(), 7);
        EXPECT_EQ(c.connectionEpoch(), 1);
        EXPECT_FALSE(c.hasConnection());
        EXPECT_FALSE(c.sessionReady());
        EXPECT_EQ(c.sessionReadyWaiter(), nullptr);
    });

    this->make();
    this->startLive();
    this->main.run(this->coordinator->shutdown(nullptr));
    this->main.run(this->coordinator->restartForSourceEpoch(3, 3));
    EXPECT_EQ(this->connects, 1);
    this->on([](auto& c) {
        EXPECT_EQ(c.sourceEpoch(), 0);
        EXPECT_EQ(c.connectionEpoch(), 0);
    });
}

TYPED_TEST(RestartTest, ALiveRunDropsItsEpochAndGoesOnUnderTheNextWithCountersKept)
{
    this->make();
    this->startLive();
    this->deliver(delta("item-1", "Hel"));
    ASSERT_TRUE(std::holds_alternative<core::TranscriptionEvent>(this->next()));
    this->main.run(this->coordinator->appendAudio(core::AudioChunk{std::vector<float>(1600, 0.1f), this->now, {}, {}}));
    // A drain waiting on a commit of the old connection.
    ASSERT_TRUE(this->coordinator->producerFence()->beginDrain({9, 0, 0}));
    auto draining = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->drain(9); });
    ASSERT_TRUE(this->main.runUntil([&] { return this->connection->sends == 2; }));
    std::uint64_t nextCommit = 0;
    this->on([&](auto& c) { nextCommit = c.commitLedger().nextSequence(); });

    auto old = this->connection;
    this->restartLive(2, 5);
    this->main.run(draining.value());
    EXPECT_EQ(old->closes, 1);
    EXPECT_EQ(this->connects, 2);
    EXPECT_EQ(this->coordinator->producerFence()->snapshot(9)->state, FenceState::retired);
    this->on([&](auto& c) {
        EXPECT_FALSE(c.terminated());
        EXPECT_TRUE(c.sessionReady());
        EXPECT_EQ(c.connectionEpoch(), 1);
        EXPECT_EQ(c.pulledChunks(), 1);
        EXPECT_FALSE(c.pendingDrain().has_value());
        EXPECT_FALSE(c.hasUncommittedAudio());
        EXPECT_TRUE(c.commitLedger().pending().empty());
        EXPECT_EQ(c.commitLedger().nextSequence(), nextCommit);
        EXPECT_TRUE(c.awaitingFinalItemIDs().empty());
        EXPECT_EQ(c.ledger().tombstoneCount(), 0u);
        EXPECT_EQ(c.sessionReadyWaiter(), nullptr);
    });

    // The old connection's words are dropped; the new one's carry the new epochs, one sequence on.
    this->deliver(delta("item-1", "late"), 0);
    this->deliver(delta("item-2", "World"), 1);
    auto event = this->next();
    ASSERT_TRUE(std::holds_alternative<core::TranscriptionEvent>(event));
    const auto& identity = std::get<core::TranscriptionEvent>(event).identity();
    EXPECT_EQ(std::get<core::TranscriptionEvent>(event).text(), "World");
    EXPECT_EQ(identity.eventSequence, 2);
    EXPECT_EQ(identity.connectionEpoch, 1);
    EXPECT_EQ(identity.sourceEpoch, 2);
    EXPECT_EQ(identity.fragmentEpoch, 5);
}

TYPED_TEST(RestartTest, ARestartDuringTheStartsWaitTakesOverWithoutEndingTheRun)
{
    this->make();
    auto starting = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->start(); });
    ASSERT_TRUE(this->main.runUntil([&] { return this->clock->sleeperCount() == 1; }));
    this->restartLive(1, 1);
    this->main.run(starting.value());
    EXPECT_FALSE(this->terminated());
    this->on([](auto& c) {
        EXPECT_EQ(c.connectionEpoch(), 1);
        EXPECT_TRUE(c.sessionReady());
    });
}

TYPED_TEST(RestartTest, OfTwoQuickRestartsOnlyTheSecondConnectionIsInstalled)
{
    this->make();
    this->startLive();
    this->holdConnect.emplace();
    std::optional<runtime::Task<void>> first;
    this->beginRestart(first, 1, 1);
    ASSERT_TRUE(this->main.runUntil([&] { return this->connects == 2; }));
    auto firstConnection = this->connection;
    auto hold = *std::exchange(this->holdConnect, std::nullopt);
    std::optional<runtime::Task<void>> second;
    this->beginRestart(second, 2, 2);
    ASSERT_TRUE(this->main.runUntil([&] { return this->connects == 3 && this->clock->sleeperCount() >= 1; }));
    hold.complete();
    this->main.run(first->value());
    EXPECT_EQ(firstConnection->closes, 1);
    this->connection->deliver(sessionUpdated());
    this->main.run(second->value());
    this->on([&](auto& c) {
        EXPECT_FALSE(c.terminated());
        EXPECT_EQ(c.connectionEpoch(), 2);
        EXPECT_EQ(c.sourceEpoch(), 2);
        EXPECT_TRUE(c.sessionReady());
    });
    EXPECT_EQ(this->connection->closes, 0);
}

TYPED_TEST(RestartTest, ABudgetSpentEndsTheRun)
{
    // Spent while connecting: the compatible run ends timedOut with the connection installed, the
    // official one closes it first and ends with a connection failure.
    this->make();
    this->startLive();
    this->holdConnect.emplace();
    std::optional<runtime::Task<void>> task;
    this->beginRestart(task, 1, 1);
    ASSERT_TRUE(this->main.runUntil([&] { return this->connects == 2; }));
    this->clock->advance(2s);
    this->holdConnect->complete();
    this->main.run(task->value());
    EXPECT_GE(this->connection->closes, 1);
    const auto expected = TypeParam::compatible ? Code::timedOut : Code::connectionFailure;
    EXPECT_EQ(this->endCode(), expected);
}

TYPED_TEST(RestartTest, AServiceThatNeverConfirmsEndsTheRunAtTheBudget)
{
    this->make();
    this->startLive();
    std::optional<runtime::Task<void>> task;
    this->beginRestart(task, 1, 1);
    ASSERT_TRUE(this->main.runUntil([&] { return this->connects == 2 && this->clock->sleeperCount() >= 1; }));
    this->clock->advance(2s);
    this->main.run(task->value());
    EXPECT_TRUE(this->terminated());
    EXPECT_EQ(this->endCode(), Code::protocolViolation);
}

TYPED_TEST(RestartTest, AFinalizeAndADrainInTheRestartWindowLeaveTheRunLive)
{
    this->make();
    this->startLive();
    this->main.run(this->coordinator->appendAudio(core::AudioChunk{std::vector<float>(1600, 0.1f), this->now, {}, {}}));
    ASSERT_TRUE(this->coordinator->producerFence()->beginDrain({4, 0, 0}));
    std::optional<runtime::Task<void>> restarting;
    auto old = this->beginRestart(restarting, 1, 1);
    // Queued behind the restart: they run while it waits for the old serializer's invalidation.
    auto finalizing =
        runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->finalizeCommit(); });
    auto draining = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->drain(4); });
    this->main.run(finalizing.value());
    this->main.run(draining.value());
    EXPECT_EQ(this->coordinator->producerFence()->snapshot(4)->state, FenceState::retired);
    ASSERT_TRUE(this->main.runUntil([&] { return this->connects == 2 && this->clock->sleeperCount() >= 1; }));
    this->connection->deliver(sessionUpdated());
    this->main.run(restarting->value());
    EXPECT_FALSE(this->terminated());
    EXPECT_EQ(old->sends, 1);
    EXPECT_EQ(this->connection->sends, 0);
}

TYPED_TEST(RestartTest, ARestartOvertakenWhileTheOldSerializerEndsLeavesTheLaterOneAlone)
{
    auto c = this->configuration();
    std::vector<std::shared_ptr<FakeRealtimeConnection>> made;
    c.connectionFactory =
        [&made](runtime::BootClock::duration) -> runtime::Awaitable<std::shared_ptr<OpenAIRealtimeConnectionProtocol>> {
        made.push_back(std::make_shared<FakeRealtimeConnection>());
        co_return made.back();
    };
    this->make(std::move(c));
    auto starting = runtime::Task<void>::spawn(this->main.executor(), [c = this->coordinator] { return c->start(); });
    ASSERT_TRUE(this->main.runUntil([&] { return made.size() == 1 && this->clock->sleeperCount() == 1; }));
    made.back()->deliver(sessionUpdated());
    this->main.run(starting.value());

    auto first = runtime::Task<void>::spawn(this->main.executor(),
                                            [c = this->coordinator] { return c->restartForSourceEpoch(1, 1); });
    auto second = runtime::Task<void>::spawn(this->main.executor(),
                                             [c = this->coordinator] { return c->restartForSourceEpoch(2, 2); });
    ASSERT_TRUE(this->main.runUntil([&] {
        bool waiting = false;
        this->on([&](auto& c) { waiting = c.connectionEpoch() == 2 && c.hasReceiver(); });
        return waiting;
    }));
    made.back()->deliver(sessionUpdated());
    this->main.run(first.value());
    this->main.run(second.value());
    this->on([](auto& c) {
        EXPECT_FALSE(c.terminated());
        EXPECT_TRUE(c.sessionReady());
        EXPECT_EQ(c.sourceEpoch(), 2);
        EXPECT_EQ(c.fragmentEpoch(), 2);
    });
}

}  // namespace
}  // namespace velmora::providers::openai::testing
