#include "providers/external/streaming/streaming_results.hpp"

#include "providers/failure/transport_failure.hpp"

#include <gtest/gtest.h>

namespace velmora::providers::external {
namespace {

using Failure = ExternalProviderTransportFailure;
using State = core::TranscriptionProducerFenceSnapshot::State;

ExternalASRVolatile volatileThrough(std::uint64_t through) { return {"text", Date::fromUnixSeconds(1), through}; }

ExternalASRFinal finalOf(std::uint64_t start, std::uint64_t end)
{
    return {"segment", "final text", Date::fromUnixSeconds(1), Date::fromUnixSeconds(2), Date::fromUnixSeconds(3),
            start,     end};
}

class StreamingResultsTest : public ::testing::Test {
protected:
    // Sends frames first..last under the scope.
    void sent(std::uint64_t first, std::uint64_t last, SourceScope scope = {})
    {
        for (auto sequence = first; sequence <= last; ++sequence)
            ASSERT_TRUE(results.recordSequence(sequence, scope));
    }

    template <class Make>
    bool refused(Make make)
    {
        try {
            make();
            return false;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.value(), Failure::Case::protocolViolation);
            return true;
        }
    }

    core::TranscriptionEventIdentity volatileIdentity(std::uint64_t through, std::int64_t connectionEpoch = 0)
    {
        return results.volatileResult(volatileThrough(through), connectionEpoch).identity();
    }

    StreamingRunIdentity run{core::TranscriptionRunID{platform::randomUuid()}, platform::randomUuid(), 4};
    std::shared_ptr<core::TranscriptionProducerFence> fence =
        std::make_shared<core::TranscriptionProducerFence>(run.runID);
    ExternalStreamingResults results{run, fence};
};

TEST_F(StreamingResultsTest, RangesMapToTheScopeTheirFramesWereSentUnder)
{
    sent(1, 3, {0, 0});
    sent(4, 5, {1, 0});
    EXPECT_EQ(results.intervals(), (std::vector<SourceSequenceInterval>{{1, 3, {0, 0}}, {4, 5, {1, 0}}}));
    struct Row {
        std::uint64_t from, through;
        std::optional<SourceScope> expected;
    };
    const Row rows[] = {
        {1, 3, SourceScope{0, 0}}, {2, 2, SourceScope{0, 0}}, {4, 5, SourceScope{1, 0}}, {2, 4, std::nullopt},
        {0, 3, std::nullopt},      {3, 2, std::nullopt},      {5, 6, std::nullopt},      {6, 6, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(results.scope(row.from, row.through), row.expected) << row.from << "..." << row.through;

    EXPECT_TRUE(refused([&] { results.finalResult(finalOf(2, 4), 0); }));
    const auto final = results.finalResult(finalOf(4, 5), 0);
    EXPECT_EQ(final.identity().sourceEpoch, 1);
    EXPECT_EQ(final.identity().sessionEpoch, 4);
    EXPECT_EQ(final.identity().runID, run.runID);
}

TEST_F(StreamingResultsTest, AConnectionHoldsAtMost1024Intervals)
{
    for (std::uint64_t sequence = 1; sequence <= maximumSourceSequenceIntervals; ++sequence)
        ASSERT_TRUE(results.recordSequence(sequence, {static_cast<std::int64_t>(sequence % 2), 0}));
    EXPECT_FALSE(results.recordSequence(1025, {1, 0}));
    // Extending the last interval is always possible.
    EXPECT_TRUE(results.recordSequence(1025, {0, 0}));
    EXPECT_EQ(results.intervals().size(), maximumSourceSequenceIntervals);
    results.resetConnection();
    EXPECT_TRUE(results.intervals().empty());
}

TEST_F(StreamingResultsTest, VolatilesReviseOneUtteranceThatItsFinalCloses)
{
    sent(1, 12);
    const auto first = volatileIdentity(3);
    const auto second = volatileIdentity(5);
    const auto third = volatileIdentity(5, 2);
    EXPECT_EQ((std::vector{first.revision, second.revision, third.revision}), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ((std::vector{first.eventSequence, second.eventSequence, third.eventSequence}),
              (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(second.utteranceID, first.utteranceID);
    EXPECT_EQ(third.connectionEpoch, 2);
    EXPECT_EQ(first.utteranceID, platform::uuidString(*platform::parseUuid(first.utteranceID)));
    EXPECT_TRUE(refused([&] { volatileIdentity(4); }));

    // The final keeps the last revision and the utterance; then a new utterance starts at 0.
    struct Row {
        const char* name;
        ExternalASRFinal final;
        bool accepted;
    };
    const Row rows[] = {
        {"does not reach the volatile's frame", finalOf(2, 4), false},
        {"starts after the volatile's frame", finalOf(6, 7), false},
        {"covers it", finalOf(2, 6), true},
        {"starts at the last final", finalOf(6, 8), false},
    };
    for (const auto& row : rows) {
        if (!row.accepted) {
            EXPECT_TRUE(refused([&] { results.finalResult(row.final, 0); })) << row.name;
            continue;
        }
        const auto final = results.finalResult(row.final, 0);
        EXPECT_EQ(final.identity().revision, 2) << row.name;
        EXPECT_EQ(final.identity().utteranceID, first.utteranceID) << row.name;
        EXPECT_EQ(final.identity().eventSequence, 4) << row.name;
    }
    EXPECT_EQ(results.lastFinalSourceSequence(), 6u);
    EXPECT_TRUE(refused([&] { volatileIdentity(6); }));
    const auto next = volatileIdentity(7);
    EXPECT_EQ(next.revision, 0);
    EXPECT_NE(next.utteranceID, first.utteranceID);
    results.finalResult(finalOf(7, 8), 0);

    // A final without a volatile opens and closes its own utterance at revision 0.
    const auto alone = results.finalResult(finalOf(9, 10), 0).identity();
    EXPECT_EQ(alone.revision, 0);
    EXPECT_NE(alone.utteranceID, next.utteranceID);
    EXPECT_FALSE(results.activeHypothesisID());
    // No interval holds frame 13.
    EXPECT_TRUE(refused([&] { volatileIdentity(13); }));
}

TEST_F(StreamingResultsTest, TheFenceSeesTheHypothesisAndTheFinalThatClosesIt)
{
    sent(1, 5, {2, 1});
    ASSERT_TRUE(fence->beginDrain({7, 2, 1}));
    volatileIdentity(3);
    EXPECT_TRUE(fence->hasOpenHypothesis(2, 1));
    fence->completeDrainControl(7, false);
    EXPECT_EQ(fence->snapshot(7)->state, State::open);
    const auto final = results.finalResult(finalOf(1, 4), 0);
    EXPECT_FALSE(fence->hasOpenHypothesis(2, 1));
    const auto snapshot = fence->snapshot(7);
    EXPECT_EQ(snapshot->state, State::closed);
    EXPECT_EQ(snapshot->proof, (core::TranscriptionSourceBoundaryProof{2, 1, final.identity().eventSequence}));
}

TEST_F(StreamingResultsTest, ADrainClosesWhenBothItsConfirmationAndItsMarkerAreSeen)
{
    struct Row {
        const char* name;
        bool markerFirst;
    };
    for (const auto row : {Row{"marker before confirmation", true}, Row{"confirmation before marker", false}}) {
        auto rowFence = std::make_shared<core::TranscriptionProducerFence>(run.runID);
        ExternalStreamingResults rowResults(run, rowFence);
        for (std::uint64_t sequence = 1; sequence <= 10; ++sequence)
            rowResults.recordSequence(sequence, {0, 0});
        rowResults.volatileResult(volatileThrough(8), 0);
        ASSERT_TRUE(rowFence->beginDrain({3, 0, 0}));
        const auto drain = platform::randomUuid();
        rowResults.beginDrainClosure(drain, {3, 10, {0, 0}});
        if (row.markerFirst) {
            EXPECT_TRUE(rowResults.markerReceived(drain)) << row.name;
            EXPECT_EQ(rowFence->snapshot(3)->state, State::open) << row.name;
            EXPECT_TRUE(rowResults.acknowledgeDrain(drain)) << row.name;
        } else {
            EXPECT_TRUE(rowResults.acknowledgeDrain(drain)) << row.name;
            EXPECT_EQ(rowFence->snapshot(3)->state, State::open) << row.name;
            EXPECT_TRUE(rowResults.markerReceived(drain)) << row.name;
        }
        const auto snapshot = rowFence->snapshot(3);
        EXPECT_EQ(snapshot->state, State::closed) << row.name;
        EXPECT_EQ(snapshot->proof, (core::TranscriptionSourceBoundaryProof{0, 0, 1})) << row.name;
        EXPECT_EQ(rowResults.pendingDrainCount(), 0u) << row.name;
        EXPECT_FALSE(rowResults.activeHypothesisID()) << row.name;
        EXPECT_EQ(rowResults.completedDrainThrough(), 10u) << row.name;
        // Nothing at or before the barrier may follow it.
        EXPECT_TRUE(refused([&] { rowResults.volatileResult(volatileThrough(10), 0); })) << row.name;
        EXPECT_TRUE(refused([&] { rowResults.finalResult(finalOf(10, 10), 0); })) << row.name;
        rowResults.recordSequence(11, {0, 0});
        EXPECT_EQ(rowResults.volatileResult(volatileThrough(11), 0).identity().revision, 0) << row.name;
        // A marker nobody waits for, or a second one, is a violation.
        EXPECT_FALSE(rowResults.markerReceived(drain)) << row.name;
    }
}

TEST_F(StreamingResultsTest, ADrainLeavesAHypothesisPastItToItsFinal)
{
    sent(1, 6);
    ASSERT_TRUE(fence->beginDrain({5, 0, 0}));
    const auto drain = platform::randomUuid();
    results.beginDrainClosure(drain, {5, 4, {0, 0}});
    volatileIdentity(6);  // heard after the drain's frames
    results.acknowledgeDrain(drain);
    results.markerReceived(drain);
    EXPECT_EQ(fence->snapshot(5)->state, State::open);
    EXPECT_EQ(results.completedDrainThrough(), 0u);
    EXPECT_TRUE(results.activeHypothesisID());
    const auto final = results.finalResult(finalOf(5, 6), 0);
    EXPECT_EQ(fence->snapshot(5)->state, State::closed);
    EXPECT_EQ(fence->snapshot(5)->proof->producedEventWatermark, final.identity().eventSequence);
}

TEST_F(StreamingResultsTest, QuiescentAndAbandonedDrains)
{
    // Nothing sent: the fence may close at once.
    ASSERT_TRUE(fence->beginDrain({1, 0, 0}));
    results.completeQuiescently(1);
    EXPECT_EQ(fence->snapshot(1)->state, State::closed);

    sent(1, 3);
    ASSERT_TRUE(fence->beginDrain({2, 0, 0}));
    const auto drain = platform::randomUuid();
    results.beginDrainClosure(drain, {2, 3, {0, 0}});
    results.acknowledgeDrain(drain);
    results.abandonPendingDrains();
    EXPECT_EQ(results.pendingDrainCount(), 0u);
    EXPECT_EQ(fence->snapshot(2)->state, State::retired);
    EXPECT_FALSE(fence->snapshot(2)->proof);
    // The confirmation of a forgotten closure retires its drain instead.
    EXPECT_FALSE(results.acknowledgeDrain(drain));
    EXPECT_FALSE(results.markerReceived(drain));
}

}  // namespace
}  // namespace velmora::providers::external
