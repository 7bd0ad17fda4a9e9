// The cloud request limits of screen translation: at most 20 requests in any 60 seconds and 200 in
// one session. Once a cap is reached nothing more is sent until the user chooses to continue, and
// continuing never lifts the session cap. The limiter is the value that counts and decides; the
// ledger is the lock-guarded box that the pipeline and the translation transports share.
#pragma once

#include "screen/model/screen_translation_values.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora::screen {

using WallTime = std::chrono::system_clock::time_point;

struct CloudUsageLimiter {
    std::int64_t perMinuteLimit = 20;
    std::int64_t perSessionLimit = 200;
    std::vector<WallTime> minuteWindow;  // admitted requests, oldest first
    std::int64_t sessionCount = 0;
    std::uint64_t projectionRevision = 0;  // grows at every recorded request, latch and resume; wraps
    bool isLatchedByLimit = false;

    // Entries strictly later than `now` minus 60 seconds.
    std::int64_t requestsInWindow(WallTime now) const;
    // Whether a request now must not be sent; latches (and raises the revision) when it finds a cap
    // reached. Content that stays on the device is never limited.
    bool checkLimit(bool sendsContentOffDevice, WallTime now);
    // Counts one request at `now`, dropping window entries 60 seconds old or older.
    void recordRequest(WallTime now);
    // Counts, window and latch back to a new session's, the two limits kept.
    void resetUsage();

    friend bool operator==(const CloudUsageLimiter&, const CloudUsageLimiter&) = default;
};

struct CloudUsageDecision {
    bool isBlocked = false;
    ScreenCloudUsageSummary summary;
    std::uint64_t projectionRevision = 0;  // after the operation
    bool limitReached = false;  // the latch after the operation

    friend bool operator==(const CloudUsageDecision&, const CloudUsageDecision&) = default;
};

class ScreenCloudUsageLedger {
public:
    using Now = std::function<WallTime()>;

    // `now` is read once more for each decision's minute count.
    explicit ScreenCloudUsageLedger(CloudUsageLimiter limiter = {}, Now now = &std::chrono::system_clock::now);
    ScreenCloudUsageLedger(const ScreenCloudUsageLedger&) = delete;
    ScreenCloudUsageLedger& operator=(const ScreenCloudUsageLedger&) = delete;

    // Decides for a request or a round and records nothing.
    CloudUsageDecision check(bool sendsContentOffDevice, WallTime now);
    // Decides for one request about to be sent and, when it may go, records it; the request that
    // fills a cap is sent and latches the cap behind it.
    CloudUsageDecision admit(bool sendsContentOffDevice, WallTime now);
    // Lifts the latch and the minute window, then decides again (the session cap latches again).
    CloudUsageDecision resumeAfterLimit(bool sendsContentOffDevice, WallTime now);

    CloudUsageLimiter limiter() const;
    // Forgets the session's usage under the lock; the limits stay.
    void resetUsage();

private:
    CloudUsageDecision decisionLocked(bool blocked) const;

    const Now now_;
    mutable std::mutex mutex_;
    CloudUsageLimiter limiter_;
};

}  // namespace velmora::screen
