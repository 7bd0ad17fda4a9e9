// Drain requests against a connection that records what it sends: settled at once, joined,
// expired by the watchdog, and a drain commit refused before it reached the serializer.
#include "coordinator_fixture.hpp"

#include "platform/json/json.hpp"

namespace velmora::providers::openai::testing {
namespace {

using Code = ModelProviderFailureCode;
using State = core::TranscriptionProducerFenceSnapshot::State;

struct DrainTest : ::testing::Test, CoordinatorHarness<OpenAICompatibleRealtimeCoordinatorPolicy> {
    void append() { main.run(coordinator->appendAudio(core::AudioChunk{std::vector<float>(1600, 0.1f), now, {}, {}})); }
    // A drain request left running, as the pipeline's would be.
    runtime::Task<void> request(std::int64_t operationID)
    {
        return runtime::Task<void>::spawn(main.executor(),
                                          [c = coordinator, operationID] { return c->drain(operationID); });
    }
    std::optional<State> fenceState(std::int64_t operationID)
    {
        auto snapshot = coordinator->producerFence()->snapshot(operationID);
        return snapshot ? std::optional(snapshot->state) : std::nullopt;
    }
    std::vector<std::int64_t> producers()
    {
        std::vector<std::int64_t> ids;
        on([&](auto& c) {
            if (c.pendingDrain())
                ids = c.pendingDrain()->producerOperationIDs;
        });
        return ids;
    }
};

TEST_F(DrainTest, WithNothingLeftTheFenceClosesQuiescentlyOnlyWhileNoItemHoldsText)
{
    make();
    startLive();
    ASSERT_TRUE(coordinator->producerFence()->beginDrain({5, 0, 0}));
    main.run(coordinator->drain(5));
    EXPECT_EQ(fenceState(5), State::closed);
    EXPECT_EQ(connection->sends, 0);

    deliver(delta("item-1", "Hel"));
    ASSERT_TRUE(coordinator->producerFence()->beginDrain({6, 0, 0}));
    main.run(coordinator->drain(6));
    EXPECT_NE(fenceState(6), State::closed);
}

TEST_F(DrainTest, RequestsJoinOneDrainWithOneCommitAndItsWatchdogGivesItUp)
{
    make();
    startLive();
    append();
    ASSERT_TRUE(coordinator->producerFence()->beginDrain({5, 0, 0}));
    auto first = request(5);
    auto second = request(6);
    auto repeated = request(5);
    ASSERT_TRUE(main.runUntil([&] { return producers().size() == 2 && connection->sends == 2; }));
    EXPECT_EQ(producers(), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(json::parse(connection->bodies.back()).as_object().at("type").as_string(), "input_audio_buffer.commit");
    std::vector<runtime::Task<void>> more;
    for (std::int64_t id = 100; id < 140; ++id)
        more.push_back(request(id));
    // The 33rd distinct operation is not recorded.
    ASSERT_TRUE(main.runUntil([&] { return producers().size() == 32; }));
    EXPECT_EQ(producers().back(), 129);

    // Unconfirmed at 1.5 s: the watchdog gives the drain up and every request returns.
    clock->advance(1500ms);
    main.run(first.value());
    main.run(second.value());
    main.run(repeated.value());
    for (auto& task : more)
        main.run(task.value());
    EXPECT_TRUE(producers().empty());
    EXPECT_EQ(fenceState(5), State::retired);
    std::size_t pending = 1;
    on([&](auto& c) { pending = c.commitLedger().pending().size() + (c.pendingDrain() ? 1 : 0); });
    EXPECT_EQ(pending, 0u);
    EXPECT_FALSE(terminated());
}

TEST_F(DrainTest, ADrainCommitRefusedBeforeItLeavesDoesNotHoldBackTheNextAppend)
{
    auto c = configuration();
    c.timings.drainDeadline = 0ms;  // passed by the time the commit would leave
    make(c);
    startLive();
    append();
    auto draining = request(5);
    main.run(draining.value());
    append();
    ASSERT_TRUE(main.runUntil([&] { return connection->sends == 2; }));
    for (const auto& body : connection->bodies)
        EXPECT_EQ(json::parse(body).as_object().at("type").as_string(), "input_audio_buffer.append");
    EXPECT_FALSE(terminated());
}

// Before its deadline, a drain commit that the connection fails to send gives the drain up (its token
// released, its fence drains retired, no watchdog left) and ends the run with the send's failure.
TEST_F(DrainTest, ADrainCommitThatFailsToSendBeforeItsDeadlineEndsTheRunWithItsFailure)
{
    make();
    startLive();
    append();
    ASSERT_TRUE(main.runUntil([&] { return connection->sends == 1; }));
    ASSERT_TRUE(coordinator->producerFence()->beginDrain({5, 0, 0}));
    connection->failSends = true;
    auto draining = request(5);
    main.run(draining.value());  // answered by the failure, long before the 2-second wait
    EXPECT_EQ(clock->sleeperCount(), 0u) << "the watchdog was cancelled";
    EXPECT_EQ(fenceState(5), State::retired);
    bool drainLeft = true;
    std::size_t pending = 1;
    on([&](auto& c) {
        drainLeft = c.pendingDrain().has_value();
        pending = c.commitLedger().pending().size();
    });
    EXPECT_FALSE(drainLeft);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(connection->sends, 1);
    ASSERT_TRUE(terminated());
    EXPECT_EQ(endCode(), Code::connectionFailure);
}

TEST_F(DrainTest, ADrainNeedingACommitWithTheLedgerFullEndsTheRun)
{
    make();
    startLive();
    append();
    on([](auto& c) {
        while (c.commitLedger().reserve()) { }
    });
    main.run(coordinator->drain(5));
    EXPECT_EQ(endCode(), Code::backlogExceeded);
}

}  // namespace
}  // namespace velmora::providers::openai::testing
