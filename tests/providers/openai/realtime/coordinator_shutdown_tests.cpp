// The one end of a run: logged once, finished once, closed once; waiters and queued sends released.
#include "coordinator_fixture.hpp"

#include <stdexcept>

namespace velmora::providers::openai::testing {
namespace {

using Code = ModelProviderFailureCode;
using Policy = OpenAICompatibleRealtimeCoordinatorPolicy;
using Coordinator = RealtimeRunCoordinator<Policy>;
using Failure = Coordinator::Failure;

struct ShutdownTest : ::testing::Test, CoordinatorHarness<Policy> {
    ShutdownTest() { make(); }

    static std::size_t count(const std::string& text, std::string_view needle)
    {
        std::size_t found = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++found;
        return found;
    }
    // What a waiter of `box` ends with.
    std::string waitOutcome(const std::shared_ptr<Coordinator::FirstResult>& box)
    {
        try {
            main.run(box->wait(10s));
            return "value";
        } catch (const RealtimeTranscriptionFailure& failure) {
            return failure.what();
        }
    }
};

TEST_F(ShutdownTest, TheFirstFailureIsLoggedOnceFinishesOnceAndClosesOnce)
{
    startLive();
    LogCapture log;
    main.run(coordinator->shutdown(std::make_exception_ptr(Failure(Failure::Case::timedOut))));
    main.run(coordinator->shutdown(std::make_exception_ptr(Failure(Failure::Case::backlogExceeded))));
    main.run(coordinator->shutdown(nullptr));
    const auto text = log.text();
    EXPECT_EQ(count(text, "compatible realtime shutdown case="), 1u);
    EXPECT_NE(text.find("compatible realtime shutdown case=timedOut"), std::string::npos);
    EXPECT_EQ(connection->closes.load(), 1);
    auto end = next();
    ASSERT_TRUE(std::holds_alternative<ModelProviderFailure>(end));
    EXPECT_EQ(std::get<ModelProviderFailure>(end).code, Code::timedOut);
    EXPECT_EQ(std::get<ModelProviderFailure>(end).userMessage, "語音識別服務回應逾時，請稍後重試。");
    bool attached = true;
    on([&](Coordinator& c) { attached = c.hasConnection() || c.hasReceiver(); });
    EXPECT_FALSE(attached);
}

TEST_F(ShutdownTest, ANormalEndFinishesQuietlyButWaitersAreCancelledAndTheDrainGivenUp)
{
    std::shared_ptr<Coordinator::FirstResult> readiness;
    std::shared_ptr<Coordinator::FirstResult> drain;
    on([&](Coordinator& c) {
        readiness = c.makeBox();
        c.sessionReadyWaiter() = readiness;
        drain = c.makeBox();
        Coordinator::DrainState state;
        state.waiter = drain;
        state.commitToken = *c.commitLedger().reserve();
        state.producerOperationIDs = {4};
        c.pendingDrain() = state;
        c.ledger().appendDelta("x", "i1", Date{});
        c.addAwaitingFinal("i1");
    });
    const auto fence = coordinator->producerFence();
    ASSERT_TRUE(fence->beginDrain({4, 0, 0}));
    LogCapture log;
    main.run(coordinator->shutdown(nullptr));  // before any connection
    EXPECT_EQ(log.text().find("shutdown"), std::string::npos);
    const auto end = next();
    ASSERT_TRUE(std::holds_alternative<std::string>(end));
    EXPECT_EQ(waitOutcome(readiness), "cancelled");
    EXPECT_EQ(waitOutcome(drain), "cancelled");
    EXPECT_EQ(fence->snapshot(4)->state, core::TranscriptionProducerFenceSnapshot::State::retired);
    bool empty = false;
    on([&](Coordinator& c) {
        empty = !c.pendingDrain() && c.commitLedger().pending().empty() && c.awaitingFinalItemIDs().empty() &&
            c.ledger().liveOrder().empty() && c.ledger().tombstoneCount() == 0 && !c.sessionReadyWaiter();
    });
    EXPECT_TRUE(empty);
}

TEST_F(ShutdownTest, AFailureReachesTheDrainWaiterAndAForeignErrorIsLoggedByItsTypeName)
{
    std::shared_ptr<Coordinator::FirstResult> drain;
    on([&](Coordinator& c) {
        drain = c.makeBox();
        Coordinator::DrainState state;
        state.waiter = drain;
        state.commitToken = *c.commitLedger().reserve();
        c.pendingDrain() = state;
    });
    LogCapture log;
    main.run(coordinator->shutdown(std::make_exception_ptr(std::runtime_error("/home/someone/secret"))));
    const auto text = log.text();
    EXPECT_NE(text.find("compatible realtime shutdown case=std::runtime_error"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    try {
        main.run(drain->wait(1s));
        ADD_FAILURE() << "the drain waiter got a value";
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(endCode(), Code::serviceUnavailable);
}

TEST_F(ShutdownTest, AProviderFailureIsLoggedWithItsCodesOnly)
{
    LogCapture log;
    main.run(coordinator->shutdown(std::make_exception_ptr(Failure::provider(
        {Code::rateLimited, ProviderRetryDisposition::none, ProviderOutcomeCertainty::knownFailure}))));
    EXPECT_NE(log.text().find("compatible realtime shutdown case=providerFailure(code=rateLimited"), std::string::npos);
    EXPECT_EQ(endCode(), Code::rateLimited);
}

TEST_F(ShutdownTest, AConsumerThatStopsReadingEndsTheRunAtThe257thEvent)
{
    startLive();
    for (int i = 0; i < 256; ++i)
        connection->deliver(delta("i" + std::to_string(i % 200), "x"));
    ASSERT_TRUE(main.runUntil([&] {
        std::int64_t produced = 0;
        main.run(coordinator->onCoordinator([&](Coordinator& c) { produced = c.eventSequence(); }));
        return produced == 256;
    }));
    EXPECT_FALSE(terminated());
    connection->deliver(delta("i1", "x"));
    ASSERT_TRUE(main.runUntil([&] { return terminated(); }));
    // The newest 256 are kept; the stream then ends with the backlog.
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(std::holds_alternative<core::TranscriptionEvent>(next())) << i;
    EXPECT_EQ(endCode(), Code::backlogExceeded);
}

}  // namespace
}  // namespace velmora::providers::openai::testing
