#include "test_support/main_thread.hpp"
#include "updates/model/update_check_gate.hpp"

#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

using namespace std::chrono_literals;

struct GateFixture : ::testing::Test {
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<UpdateCheckGate> gate = std::make_shared<UpdateCheckGate>(main.executor(), clock);
    std::vector<std::uint64_t> expired;

    GateFixture()
    {
        gate->onDeadlineExpired = [this](UpdateCheckGeneration g) { expired.push_back(g.value); };
    }
    void advance(std::chrono::milliseconds d)
    {
        clock->advance(d);
        main.context().poll();
        main.context().restart();
    }
};

TEST_F(GateFixture, GenerationsStartAtOneAndOnlyTheNewestIsPending)
{
    EXPECT_EQ(gate->currentGeneration().value, 0u);
    EXPECT_EQ(gate->kindOfCurrent(), std::nullopt);
    const auto first = gate->beginCheck(UpdateCheckKind::background);
    EXPECT_EQ(first.value, 1u);
    EXPECT_TRUE(gate->isPending(first));
    const auto second = gate->beginCheck(UpdateCheckKind::interactive);
    EXPECT_EQ(second.value, 2u);
    EXPECT_EQ(gate->beginCheckCount(), 2);
    EXPECT_EQ(gate->kindOfCurrent(), UpdateCheckKind::interactive);
    EXPECT_FALSE(gate->isPending(first));

    gate->resolve(first);  // an old generation changes nothing
    EXPECT_TRUE(gate->isPending(second));
    EXPECT_TRUE(gate->hasDeadlineTask());
    gate->resolve(second);
    gate->resolve(second);
    EXPECT_FALSE(gate->isPending(second));
    EXPECT_TRUE(gate->isCurrentResolved());
    EXPECT_FALSE(gate->hasDeadlineTask());
}

TEST_F(GateFixture, OnlyTheNewestOfTwoChecksCanExpire)
{
    gate->beginCheck(UpdateCheckKind::interactive);
    advance(5s);
    const auto second = gate->beginCheck(UpdateCheckKind::interactive);
    advance(6s);  // the first one's deadline has passed, but it was superseded
    EXPECT_TRUE(expired.empty());
    advance(4s);
    EXPECT_EQ(expired, (std::vector<std::uint64_t>{second.value}));
}

TEST_F(GateFixture, ResolvedAt9SecondsNeverReportsAndPendingAt10ReportsOnceAndStaysPending)
{
    const auto first = gate->beginCheck(UpdateCheckKind::interactive);
    advance(9s);
    gate->resolve(first);
    advance(10s);
    EXPECT_TRUE(expired.empty());

    const auto second = gate->beginCheck(UpdateCheckKind::background);
    advance(9999ms);
    EXPECT_TRUE(expired.empty());
    advance(1ms);
    EXPECT_EQ(expired, (std::vector<std::uint64_t>{second.value}));
    advance(60s);
    EXPECT_EQ(expired.size(), 1u);
    EXPECT_TRUE(gate->isPending(second));
}

TEST_F(GateFixture, ACancelledDeadlineNeverReportsButTheCheckStaysPending)
{
    const auto g = gate->beginCheck(UpdateCheckKind::interactive);
    gate->cancelDeadline();
    advance(20s);
    EXPECT_TRUE(expired.empty());
    EXPECT_TRUE(gate->isPending(g));
}

TEST_F(GateFixture, AReleasedGateEndsItsDeadlineQuietly)
{
    gate->beginCheck(UpdateCheckKind::interactive);
    gate.reset();
    advance(20s);
    EXPECT_TRUE(expired.empty());
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

}  // namespace
}  // namespace velmora::updates
