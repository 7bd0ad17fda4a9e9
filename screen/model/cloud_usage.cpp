#include "screen/model/cloud_usage.hpp"

#include "screen/model/lock_order.hpp"

#include <algorithm>

namespace velmora::screen {

namespace {

constexpr std::chrono::seconds minute{60};

}  // namespace

std::int64_t CloudUsageLimiter::requestsInWindow(WallTime now) const
{
    const auto from = now - minute;
    return std::count_if(minuteWindow.begin(), minuteWindow.end(), [&](WallTime t) { return t > from; });
}

bool CloudUsageLimiter::checkLimit(bool sendsContentOffDevice, WallTime now)
{
    if (!sendsContentOffDevice)
        return false;
    if (perMinuteLimit < 1 || perSessionLimit < 1 || isLatchedByLimit)
        return true;
    if (requestsInWindow(now) >= perMinuteLimit || sessionCount >= perSessionLimit) {
        isLatchedByLimit = true;
        ++projectionRevision;
        return true;
    }
    return false;
}

void CloudUsageLimiter::recordRequest(WallTime now)
{
    const auto expired = now - minute;
    std::erase_if(minuteWindow, [&](WallTime t) { return t <= expired; });
    minuteWindow.push_back(now);
    ++sessionCount;
    ++projectionRevision;
}

void CloudUsageLimiter::resetUsage()
{
    minuteWindow.clear();
    sessionCount = 0;
    projectionRevision = 0;
    isLatchedByLimit = false;
}

ScreenCloudUsageLedger::ScreenCloudUsageLedger(CloudUsageLimiter limiter, Now now)
    : now_(std::move(now)), limiter_(std::move(limiter))
{
}

CloudUsageDecision ScreenCloudUsageLedger::decisionLocked(bool blocked) const
{
    CloudUsageDecision decision;
    decision.isBlocked = blocked;
    decision.summary = {limiter_.sessionCount, limiter_.perSessionLimit, limiter_.requestsInWindow(now_()),
                        limiter_.perMinuteLimit};
    decision.projectionRevision = limiter_.projectionRevision;
    decision.limitReached = limiter_.isLatchedByLimit;
    return decision;
}

CloudUsageDecision ScreenCloudUsageLedger::check(bool sendsContentOffDevice, WallTime now)
{
    const ScreenLockScope order(ScreenLockRank::usageLedger);
    std::lock_guard lock(mutex_);
    return decisionLocked(limiter_.checkLimit(sendsContentOffDevice, now));
}

CloudUsageDecision ScreenCloudUsageLedger::admit(bool sendsContentOffDevice, WallTime now)
{
    const ScreenLockScope order(ScreenLockRank::usageLedger);
    std::lock_guard lock(mutex_);
    const bool blocked = limiter_.checkLimit(sendsContentOffDevice, now);
    if (!blocked && sendsContentOffDevice) {
        limiter_.recordRequest(now);
        const bool limitsUsable = limiter_.perMinuteLimit >= 1 && limiter_.perSessionLimit >= 1;
        const bool capFilled = limiter_.sessionCount >= limiter_.perSessionLimit ||
            limiter_.requestsInWindow(now) >= limiter_.perMinuteLimit;
        if (limitsUsable && capFilled && !limiter_.isLatchedByLimit) {
            limiter_.isLatchedByLimit = true;
            ++limiter_.projectionRevision;
        }
    }
    return decisionLocked(blocked);
}

CloudUsageDecision ScreenCloudUsageLedger::resumeAfterLimit(bool sendsContentOffDevice, WallTime now)
{
    const ScreenLockScope order(ScreenLockRank::usageLedger);
    std::lock_guard lock(mutex_);
    limiter_.minuteWindow.clear();
    limiter_.isLatchedByLimit = false;
    ++limiter_.projectionRevision;
    return decisionLocked(limiter_.checkLimit(sendsContentOffDevice, now));
}

CloudUsageLimiter ScreenCloudUsageLedger::limiter() const
{
    const ScreenLockScope order(ScreenLockRank::usageLedger);
    std::lock_guard lock(mutex_);
    return limiter_;
}

void ScreenCloudUsageLedger::resetUsage()
{
    const ScreenLockScope order(ScreenLockRank::usageLedger);
    std::lock_guard lock(mutex_);
    limiter_.resetUsage();
}

}  // namespace velmora::screen
