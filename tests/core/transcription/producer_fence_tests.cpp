#include "core/transcription/producer_fence.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::core {
namespace {

using Boundary = TranscriptionProducerBoundary;
using Key = TranscriptionProducerFence::HypothesisKey;
using State = TranscriptionProducerFenceSnapshot::State;

// A fence with helpers that emit results the way an engine does, with rising event sequences.
class ProducerFenceTest : public ::testing::Test {
protected:
    TranscriptionProducerFence fence{TranscriptionRunID{boost::uuids::random_generator()()}};
    std::int64_t sequence = 0;

    TranscriptionEventIdentity next(std::int64_t sourceEpoch = 0, std::int64_t fragmentEpoch = 0)
    {
        TranscriptionEventIdentity identity;
        identity.runID = fence.runID();
        identity.sourceEpoch = sourceEpoch;
        identity.fragmentEpoch = fragmentEpoch;
        identity.utteranceID = "u";
        identity.eventSequence = ++sequence;
        return identity;
    }

    void hypothesis(std::optional<Boundary> boundary = std::nullopt, std::int64_t s = 0, std::int64_t f = 0,
                    Key key = Key::singleton())
    {
        fence.recordHypothesis(next(s, f), key, boundary, std::nullopt);
    }

    std::int64_t final(std::int64_t s = 0, std::int64_t f = 0, bool closes = true, Key key = Key::singleton())
    {
        const auto identity = next(s, f);
        fence.recordFinal(identity, key, [closes](const auto&) { return closes; });
        return identity.eventSequence;
    }

    State state(std::int64_t operationID = 1) { return fence.snapshot(operationID)->state; }
    std::optional<TranscriptionSourceBoundaryProof> proof(std::int64_t operationID = 1)
    {
        return fence.snapshot(operationID)->proof;
    }
};

TEST_F(ProducerFenceTest, BeginningTheOpenDrainAgainIsHarmlessAndAnotherIsRefused)
{
    ASSERT_TRUE(fence.beginDrain({1, 0, 0}));
    const auto qualifying = final();
    EXPECT_TRUE(fence.beginDrain({1, 0, 0}));
    EXPECT_FALSE(fence.beginDrain({2, 0, 0}));
    EXPECT_FALSE(fence.beginDrain({1, 1, 0}));
    // The first drain kept its baseline and its qualifying final.
    fence.completeDrainControl(1, false);
    EXPECT_EQ(proof(), (TranscriptionSourceBoundaryProof{0, 0, qualifying}));
}

TEST_F(ProducerFenceTest, AnyDrainMayBeginAfterTheLastClosedOrRetired)
{
    ASSERT_TRUE(fence.beginDrain({1, 0, 0}));
    fence.completeDrainControl(1, true);
    ASSERT_EQ(state(), State::closed);
    EXPECT_TRUE(fence.beginDrain({2, 1, 0}));
    EXPECT_EQ(fence.retireDrain(2), 0);
    EXPECT_TRUE(fence.beginDrain({3, 1, 1}));
    EXPECT_EQ(state(3), State::open);
    EXPECT_EQ(fence.snapshot(1), std::nullopt);
}

TEST_F(ProducerFenceTest, ControlWithoutQuiescenceWaitsForAQualifyingFinal)
{
    hypothesis();
    ASSERT_TRUE(fence.beginDrain({1, 0, 0}));
    fence.completeDrainControl(1, false);
    EXPECT_EQ(state(), State::open);
    hypothesis(std::nullopt, 5, 0);  // other epochs do not qualify
    final(5, 0);
    EXPECT_EQ(state(), State::open);
    const auto closing = final();
    EXPECT_EQ(state(), State::closed);
    EXPECT_EQ(proof(), (TranscriptionSourceBoundaryProof{0, 0, closing}));
}

TEST_F(ProducerFenceTest, AHypothesisAfterAQualifyingFinalWithdrawsIt)
{
    ASSERT_TRUE(fence.beginDrain({1, 0, 0}));
    final();
    hypothesis();
    fence.completeDrainControl(1, false);
    EXPECT_EQ(state(), State::open);
    const auto closing = final();
    EXPECT_EQ(proof(), (TranscriptionSourceBoundaryProof{0, 0, closing}));
}

TEST_F(ProducerFenceTest, QuiescentCloseWaitsForOpenHypothesesOfTheDrainedEpochsOnly)
{
    hypothesis(std::nullopt, 1, 0, Key::itemKey("other source"));
    hypothesis(std::nullopt, 0, 0, Key::itemKey("a"));
    ASSERT_TRUE(fence.beginDrain({1, 0, 0}));
    fence.completeDrainControl(1, true);
    EXPECT_EQ(state(), State::open);
    // A final that the engine's rule says belongs elsewhere leaves the hypothesis open.
    final(0, 0, /*closes=*/false, Key::itemKey("a"));
    EXPECT_TRUE(fence.hasOpenHypothesis(0, 0));
    EXPECT_EQ(state(), State::open);
    const auto closing = final(0, 0, true, Key::itemKey("a"));
    EXPECT_EQ(proof(), (TranscriptionSourceBoundaryProof{0, 0, closing}));
    EXPECT_TRUE(fence.hasOpenHypothesis(1, 0));
}

TEST_F(ProducerFenceTest, CloseAtBoundaryChecksEveryOpenHypothesis)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<Boundary> hypothesisEnd;  // nothing: no hypothesis at all
        bool boundaryKnown;
        std::int64_t hypothesisSource;
        Boundary drainEnd;
        bool closes;
    };
    const Case cases[] = {
        {"no open hypothesis", std::nullopt, false, 0, Boundary::audioTimeSeconds(2.0), true},
        {"ends before", Boundary::audioTimeSeconds(1.5), true, 0, Boundary::audioTimeSeconds(2.0), true},
        {"within tolerance", Boundary::audioTimeSeconds(2.0000005), true, 0, Boundary::audioTimeSeconds(2.0), true},
        {"beyond tolerance", Boundary::audioTimeSeconds(2.00001), true, 0, Boundary::audioTimeSeconds(2.0), false},
        {"not a number", Boundary::audioTimeSeconds(nan), true, 0, Boundary::audioTimeSeconds(2.0), false},
        {"drain end not a number", Boundary::audioTimeSeconds(1.0), true, 0, Boundary::audioTimeSeconds(nan), false},
        {"infinite", Boundary::audioTimeSeconds(1.0), true, 0, Boundary::audioTimeSeconds(infinity), false},
        {"sequence at limit", Boundary::providerSequence(9), true, 0, Boundary::providerSequence(9), true},
        {"sequence beyond", Boundary::providerSequence(10), true, 0, Boundary::providerSequence(9), false},
        {"other boundary kind", Boundary::providerSequence(1), true, 0, Boundary::audioTimeSeconds(2.0), false},
        {"no boundary known", Boundary::audioTimeSeconds(1.0), false, 0, Boundary::audioTimeSeconds(2.0), false},
        {"other source epoch", Boundary::audioTimeSeconds(1.0), true, 3, Boundary::audioTimeSeconds(2.0), false},
    };
    for (const auto& c : cases) {
        TranscriptionProducerFence caseFence{fence.runID()};
        if (c.hypothesisEnd)
            caseFence.recordHypothesis(next(c.hypothesisSource, 0), Key::singleton(),
                                       c.boundaryKnown ? c.hypothesisEnd : std::nullopt, std::nullopt);
        ASSERT_TRUE(caseFence.beginDrain({1, 0, 0}));
        EXPECT_EQ(caseFence.closeAtBoundary(1, 0, 0, c.drainEnd), c.closes) << c.name;
        const auto snapshot = caseFence.snapshot(1);
        EXPECT_EQ(snapshot->state, c.closes ? State::closed : State::open) << c.name;
        if (c.closes) {
            EXPECT_EQ(snapshot->proof->producedEventWatermark, snapshot->producedEventWatermark) << c.name;
            EXPECT_FALSE(caseFence.hasOpenHypothesis(0, 0)) << c.name;
        }
    }
}

TEST_F(ProducerFenceTest, CloseAtBoundaryNeedsTheExactOpenRequest)
{
    ASSERT_TRUE(fence.beginDrain({1, 0, 0}));
    EXPECT_FALSE(fence.closeAtBoundary(2, 0, 0, Boundary::audioTimeSeconds(1)));
    EXPECT_FALSE(fence.closeAtBoundary(1, 0, 1, Boundary::audioTimeSeconds(1)));
    fence.retireDrain(1);
    EXPECT_FALSE(fence.closeAtBoundary(1, 0, 0, Boundary::audioTimeSeconds(1)));
}

TEST_F(ProducerFenceTest, RetiringGivesTheLatestSequenceAndKeepsAClosedDrainClosed)
{
    hypothesis();
    ASSERT_TRUE(fence.beginDrain({1, 0, 0}));
    EXPECT_EQ(fence.retireDrain(2), std::nullopt);
    EXPECT_EQ(state(), State::open);
    EXPECT_EQ(fence.retireDrain(1), 1);
    EXPECT_EQ(state(), State::retired);
    EXPECT_EQ(proof(), std::nullopt);

    ASSERT_TRUE(fence.beginDrain({2, 0, 0}));
    final();
    fence.completeDrainControl(2, false);
    ASSERT_EQ(state(2), State::closed);
    hypothesis(std::nullopt, 1, 0);
    EXPECT_EQ(fence.retireDrain(2), 3);
    EXPECT_EQ(state(2), State::closed);
    EXPECT_EQ(proof(2)->producedEventWatermark, 2);
}

TEST_F(ProducerFenceTest, ALockedRegionCompletesSeveralStepsAtOnce)
{
    hypothesis();
    ASSERT_TRUE(fence.beginDrain({4, 0, 0}));
    const auto fallback = fence.withLock([](TranscriptionProducerFence::Locked& locked) {
        if (locked.hasOpenHypothesis(0, 0))
            return locked.retireDrain(4);
        locked.completeDrainControl(4, true);
        return std::optional<std::int64_t>{};
    });
    EXPECT_EQ(fallback, 1);
    EXPECT_EQ(state(4), State::retired);
}

}  // namespace
}  // namespace velmora::core
