// Finals, item lists and drain completion, with the drain installed directly.
#include "coordinator_fixture.hpp"

namespace velmora::providers::openai::testing {
namespace {

using Code = ModelProviderFailureCode;
using Policy = OpenAIRealtimeCoordinatorPolicy;
using Coordinator = RealtimeRunCoordinator<Policy>;
using Fence = core::TranscriptionProducerFence;

struct FinalsTest : ::testing::Test, CoordinatorHarness<Policy> {
    FinalsTest() { make(); }

    std::shared_ptr<Coordinator::FirstResult> installDrain(std::set<std::string> items, bool acknowledged,
                                                           std::vector<std::int64_t> operations = {})
    {
        std::shared_ptr<Coordinator::FirstResult> box;
        on([&](Coordinator& c) {
            box = c.makeBox();
            Coordinator::DrainState drain;
            drain.waiter = box;
            drain.commitToken = *c.commitLedger().reserve();
            drain.commitAcknowledged = acknowledged;
            drain.awaitingItemIDs = std::move(items);
            drain.producerOperationIDs = std::move(operations);
            c.pendingDrain() = drain;
        });
        return box;
    }
    bool drainPending()
    {
        bool pending = false;
        on([&](Coordinator& c) { pending = c.pendingDrain().has_value(); });
        return pending;
    }
};

TEST_F(FinalsTest, ADrainCompletesWhenItsLastAwaitedItemSettles)
{
    deliver(delta("A", "a"));
    deliver(delta("B", "b"));
    auto box = installDrain({"A", "B"}, true);
    deliver(completed("A", "a"));
    EXPECT_TRUE(drainPending());
    deliver(failed("B"));
    EXPECT_FALSE(drainPending());
    EXPECT_TRUE(main.run(box->wait(1s)));

    auto none = installDrain({"C", "D"}, true);
    on([](Coordinator& c) {
        c.discardItem("C");
        c.discardItem("D");
    });
    EXPECT_FALSE(main.run(none->wait(1s)));
}

TEST_F(FinalsTest, ADrainSettledBeforeItsAcknowledgementWaitsForIt)
{
    auto box = installDrain({"A"}, false);
    on([](Coordinator& c) { c.discardItem("A"); });
    EXPECT_TRUE(drainPending());
    on([](Coordinator& c) {
        c.pendingDrain()->commitAcknowledged = true;
        c.completeDrainIfSettled();
    });
    EXPECT_FALSE(drainPending());
    EXPECT_FALSE(main.run(box->wait(1s)));
}

TEST_F(FinalsTest, ACompletedItemWithoutDatesTakesTheCurrentDate)
{
    deliver(completed("A", "words"));
    auto event = main.run(events->next());
    ASSERT_TRUE(event && event->isFinal());
    const auto& final = std::get<core::TranscriptionEvent::Final>(event->value);
    EXPECT_EQ(final.spokenAt, now);
    EXPECT_EQ(final.finalizedAt, now);
    EXPECT_EQ(final.identity.revision, 0);
    EXPECT_EQ(final.identity.eventSequence, 1);
}

TEST_F(FinalsTest, The257thLiveItemPushesOutTheOldestAsAFinalWithItsText)
{
    // Read as the consumer does, so that the stream's own bound plays no part.
    std::vector<core::TranscriptionEvent> seen;
    const auto apply = [&](std::string message, int produced) {
        deliver(std::move(message));
        for (int i = 0; i < produced; ++i)
            seen.push_back(*main.run(events->next()));
    };
    on([](Coordinator& c) { c.latestInputAt() = Date{1}; });
    apply(delta("item-0", "first"), 1);
    on([](Coordinator& c) { c.latestInputAt() = Date{2}; });
    apply(delta("item-0", " words"), 1);
    for (int i = 1; i < 256; ++i)
        apply(delta("item-" + std::to_string(i), "x"), 1);
    apply(delta("item-256", "x"), 2);
    apply(completed("item-0", "too late"), 0);
    EXPECT_EQ(std::ranges::count_if(seen, [](const auto& e) { return e.isFinal(); }), 1);
    const auto& evicted = seen[seen.size() - 2];
    ASSERT_TRUE(evicted.isFinal());
    const auto& final = std::get<core::TranscriptionEvent::Final>(evicted.value);
    EXPECT_EQ(final.identity.utteranceID, "item-0");
    EXPECT_EQ(final.text, "first words");
    EXPECT_EQ(final.spokenAt, Date{1});
    EXPECT_EQ(final.identity.revision, 1);
    EXPECT_EQ(seen.back().identity().utteranceID, "item-256");
    EXPECT_EQ(seen.back().identity().eventSequence, final.identity.eventSequence + 1);
    std::int64_t sequence = 0;
    on([&](Coordinator& c) { sequence = c.eventSequence(); });
    EXPECT_EQ(sequence, seen.back().identity().eventSequence);  // the late completion emitted nothing
    EXPECT_FALSE(terminated());
}

TEST_F(FinalsTest, AHypothesisOfAnotherFragmentEpochBlocksTheFencesDrain)
{
    deliver(delta("A", "a"));
    const auto fence = coordinator->producerFence();
    ASSERT_TRUE(fence->beginDrain({7, 0, 0}));
    // The same item, open again under another fragment epoch.
    const core::TranscriptionEventIdentity identity{coordinator->runID(), {}, 3, 0, 0, 1, "A", 0, 2};
    fence->recordHypothesis(identity, Fence::HypothesisKey::itemKey("A"), std::nullopt, "A");
    deliver(completed("A", "a"));
    EXPECT_TRUE(fence->hasOpenHypothesis(0, 1));
    // Had the final counted for the drain, completing its control would close it.
    fence->completeDrainControl(7, false);
    const auto snapshot = fence->snapshot(7);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->state, core::TranscriptionProducerFenceSnapshot::State::open);
}

TEST_F(FinalsTest, TheFenceClosesQuietlyOnlyWhenNothingIsAwaitedAndNoTextIsLeft)
{
    for (const bool busy : {false, true}) {
        CoordinatorHarness<Policy> run;
        run.make();
        const auto fence = run.coordinator->producerFence();
        ASSERT_TRUE(fence->beginDrain({9, 0, 0}));
        if (busy)
            run.deliver(delta("other", "text"));
        auto box = std::shared_ptr<Coordinator::FirstResult>();
        run.on([&](Coordinator& c) {
            box = c.makeBox();
            Coordinator::DrainState drain;
            drain.waiter = box;
            drain.commitToken = *c.commitLedger().reserve();
            drain.commitAcknowledged = true;
            drain.awaitingItemIDs = {"A"};
            drain.producerOperationIDs = {9};
            c.pendingDrain() = drain;
            c.discardItem("A");
        });
        EXPECT_FALSE(run.main.run(box->wait(1s)));
        const auto snapshot = fence->snapshot(9);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->state,
                  busy ? core::TranscriptionProducerFenceSnapshot::State::open
                       : core::TranscriptionProducerFenceSnapshot::State::closed)
            << busy;
    }
}

TEST_F(FinalsTest, AFinalTheStreamDoesNotTakeIsABacklogAndTheItemStaysAwaited)
{
    for (int i = 0; i < 256; ++i)
        deliver(delta("fill", "x"));
    on([](Coordinator& c) { c.addAwaitingFinal("A"); });
    std::optional<std::string> failure;
    on([&](Coordinator& c) {
        try {
            c.emitFinal("A", "a");
        } catch (const RealtimeTranscriptionFailure& e) {
            failure = e.what();
        }
    });
    EXPECT_EQ(failure, "backlogExceeded");
    std::vector<std::string> awaiting;
    on([&](Coordinator& c) { awaiting = c.awaitingFinalItemIDs(); });
    EXPECT_EQ(awaiting, (std::vector<std::string>{"A"}));
}

TEST_F(FinalsTest, SpeechStoppedItemsJoinTheListsOnceAndThePendingDrain)
{
    deliver(failed("gone"));
    deliver(speechStopped("gone"));
    auto box = installDrain({}, true);
    deliver(speechStopped("A"));
    deliver(speechStopped("A"));
    std::vector<std::string> pending;
    std::vector<std::string> awaiting;
    std::set<std::string> drainAwaits;
    on([&](Coordinator& c) {
        pending = c.pendingServerVADItemIDs();
        awaiting = c.awaitingFinalItemIDs();
        drainAwaits = c.pendingDrain()->awaitingItemIDs;
    });
    EXPECT_EQ(pending, (std::vector<std::string>{"A"}));
    EXPECT_EQ(awaiting, (std::vector<std::string>{"A"}));
    EXPECT_EQ(drainAwaits, (std::set<std::string>{"A"}));
    bool removed = true;
    on([&](Coordinator& c) { removed = c.removePendingServerVADItem("unknown"); });
    EXPECT_FALSE(removed);
}

TEST_F(FinalsTest, FullAwaitedListsEvictItemsWithoutTextFirst)
{
    bool withText = false;
    bool withoutText = true;
    std::vector<std::string> awaiting;
    on([&](Coordinator& c) {
        for (int i = 0; i < 256; ++i) {
            const auto id = "t-" + std::to_string(i);
            c.ledger().appendDelta("x", id, Date{});
            c.addAwaitingFinal(id);
        }
        c.ledger().appendDelta("x", "t-256", Date{});
        withText = c.addAwaitingFinal("t-256");  // evicts t-0, the oldest
        withoutText = c.addAwaitingFinal("bare");  // evicts itself
        awaiting = c.awaitingFinalItemIDs();
    });
    EXPECT_TRUE(withText);
    EXPECT_FALSE(withoutText);
    ASSERT_EQ(awaiting.size(), 256u);
    EXPECT_EQ(awaiting.front(), "t-1");
    EXPECT_EQ(awaiting.back(), "t-256");
    bool retired = false;
    on([&](Coordinator& c) { retired = c.ledger().isTombstoned("t-0") && c.ledger().isTombstoned("bare"); });
    EXPECT_TRUE(retired);
}

TEST_F(FinalsTest, AFullServerVADListEvictsANewItemWithoutTextAtOnce)
{
    std::size_t size = 0;
    bool bareListed = true;
    bool bareRetired = false;
    auto box = installDrain({}, true);
    on([&](Coordinator& c) {
        for (int i = 0; i < 256; ++i) {
            const auto id = "v-" + std::to_string(i);
            c.ledger().appendDelta("x", id, Date{});
            c.addPendingServerVADItem(id);
        }
        c.pendingDrain()->awaitingItemIDs.clear();
        c.addPendingServerVADItem("bare");
        size = c.pendingServerVADItemIDs().size();
        bareListed = std::ranges::find(c.pendingServerVADItemIDs(), "bare") != c.pendingServerVADItemIDs().end() ||
            std::ranges::find(c.awaitingFinalItemIDs(), "bare") != c.awaitingFinalItemIDs().end() ||
            c.pendingDrain()->awaitingItemIDs.contains("bare");
        bareRetired = c.ledger().isTombstoned("bare") && !c.ledger().isTombstoned("v-0");
    });
    EXPECT_EQ(size, 256u);
    EXPECT_FALSE(bareListed);
    EXPECT_TRUE(bareRetired);
}

}  // namespace
}  // namespace velmora::providers::openai::testing
