#include "screen/model/cloud_usage.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

using namespace std::chrono_literals;

const WallTime t0 = WallTime(std::chrono::hours(24 * 365 * 50));

// A ledger whose own reading of the clock (for the minute count of a decision) is the test's.
struct Ledger {
    WallTime now = t0;
    ScreenCloudUsageLedger ledger;

    explicit Ledger(CloudUsageLimiter limiter = {}) : ledger(std::move(limiter), [this] { return now; }) { }
    CloudUsageDecision admitAt(std::chrono::seconds at)
    {
        now = t0 + at;
        return ledger.admit(true, now);
    }
};

TEST(CloudUsageLedger, TheTwentiethRequestOfAMinuteIsSentAndLatchesTheCap)
{
    Ledger l;
    for (int i = 0; i < 19; ++i) {
        const auto decision = l.admitAt(std::chrono::seconds(i));
        ASSERT_FALSE(decision.isBlocked) << i;
        ASSERT_FALSE(decision.limitReached) << i;
    }
    const auto twentieth = l.admitAt(19s);
    EXPECT_FALSE(twentieth.isBlocked);
    EXPECT_TRUE(twentieth.limitReached);
    EXPECT_EQ(twentieth.summary, (ScreenCloudUsageSummary{20, 200, 20, 20}));
    EXPECT_EQ(twentieth.projectionRevision, 21u);  // 20 records and the latch
    // Refused, and still refused after the minute: the latch holds until a resume.
    EXPECT_TRUE(l.admitAt(30s).isBlocked);
    const auto later = l.admitAt(120s);
    EXPECT_TRUE(later.isBlocked);
    EXPECT_EQ(later.summary.requestsThisSession, 20);
    EXPECT_EQ(later.summary.requestsThisMinute, 0);

    const auto resumed = l.ledger.resumeAfterLimit(true, l.now);
    EXPECT_FALSE(resumed.isBlocked);
    EXPECT_FALSE(resumed.limitReached);
    EXPECT_EQ(resumed.projectionRevision, 22u);
    EXPECT_EQ(l.admitAt(121s).summary.requestsThisMinute, 1);
}

TEST(CloudUsageLedger, TheSessionCapCannotBeLiftedByResuming)
{
    CloudUsageLimiter limiter;
    limiter.sessionCount = 199;
    Ledger l(limiter);
    const auto last = l.admitAt(0s);
    EXPECT_FALSE(last.isBlocked);
    EXPECT_TRUE(last.limitReached);
    const auto before = l.ledger.limiter().projectionRevision;
    const auto resumed = l.ledger.resumeAfterLimit(true, l.now);
    EXPECT_TRUE(resumed.isBlocked);
    EXPECT_TRUE(resumed.limitReached);
    EXPECT_EQ(resumed.projectionRevision, before + 2);
    EXPECT_TRUE(l.admitAt(3600s).isBlocked);
}

TEST(CloudUsageLedger, OnDeviceContentIsNeverLimitedNorCounted)
{
    CloudUsageLimiter latched;
    latched.isLatchedByLimit = true;
    latched.perSessionLimit = 0;
    Ledger l(latched);
    for (int i = 0; i < 300; ++i)
        ASSERT_FALSE(l.ledger.admit(false, t0).isBlocked);
    EXPECT_FALSE(l.ledger.check(false, t0).isBlocked);
    EXPECT_EQ(l.ledger.limiter().sessionCount, 0);
}

TEST(CloudUsageLedger, ALimitOfZeroRefusesEveryCloudRequestWithoutLatching)
{
    CloudUsageLimiter limiter;
    limiter.perMinuteLimit = 0;
    Ledger l(limiter);
    const auto decision = l.admitAt(0s);
    EXPECT_TRUE(decision.isBlocked);
    EXPECT_FALSE(decision.limitReached);
    EXPECT_EQ(l.ledger.limiter().sessionCount, 0);
}

TEST(CloudUsageLedger, ARequestExactlyAMinuteOldLeavesTheWindow)
{
    Ledger l;
    l.admitAt(0s);
    l.admitAt(30s);
    EXPECT_EQ(l.ledger.limiter().requestsInWindow(t0 + 60s), 1);
    l.admitAt(60s);
    EXPECT_EQ(l.ledger.limiter().minuteWindow, (std::vector<WallTime>{t0 + 30s, t0 + 60s}));
}

TEST(CloudUsageLedger, ACheckLatchesACapNoAdmissionLatchedButCountsNothing)
{
    CloudUsageLimiter limiter;
    limiter.sessionCount = 200;  // as a limiter handed over from a replaced engine might be
    Ledger l(limiter);
    const auto decision = l.ledger.check(true, t0);
    EXPECT_TRUE(decision.isBlocked);
    EXPECT_TRUE(decision.limitReached);
    EXPECT_EQ(decision.projectionRevision, 1u);
    EXPECT_EQ(l.ledger.limiter().sessionCount, 200);
    EXPECT_TRUE(l.ledger.limiter().minuteWindow.empty());
    // Checked again, the latch is found set and the revision stays.
    EXPECT_EQ(l.ledger.check(true, t0).projectionRevision, 1u);
}

TEST(CloudUsageLedger, ResettingForgetsTheUsageAndKeepsTheLimits)
{
    CloudUsageLimiter limiter;
    limiter.perMinuteLimit = 5;
    Ledger l(limiter);
    for (int i = 0; i < 5; ++i)
        l.admitAt(std::chrono::seconds(i));
    l.ledger.resetUsage();
    CloudUsageLimiter expected;
    expected.perMinuteLimit = 5;
    EXPECT_EQ(l.ledger.limiter(), expected);
}

}  // namespace
}  // namespace velmora::screen
