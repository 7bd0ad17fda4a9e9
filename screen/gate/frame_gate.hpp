// Decides frame by frame whether a translation round should run: a complete frame whose
// fingerprint differs enough from the last admitted one (or a requested revalidation) is admitted,
// or deferred while a round is in flight; screens where recognition keeps finding nothing are
// throttled. A plain value owned by the screen pipeline.
#pragma once

#include "runtime/clock.hpp"
#include "screen/capture/captured_frame.hpp"
#include "screen/gate/content_fingerprint.hpp"

#include <cstdint>
#include <optional>

namespace velmora::screen {

enum class FrameGateVerdict {
    admit,
    deferToPending,
    unchanged,
    notReadable,
    streamStopped,
    staleRegion,
    throttled,
    revalidateCarried
};

struct ScreenFrameGate {
    using TimePoint = runtime::BootClock::time_point;

    double changeThreshold = 2.5;  // mean grey difference above which a frame counts as changed
    std::optional<ScreenContentFingerprint> lastFingerprint;
    bool revalidationRequested = false;
    std::optional<TimePoint> revalidationRequestedAt;  // the oldest outstanding request
    bool lastAdmissionWasRevalidation = false;
    bool hasPendingChange = false;  // read and cleared by the pipeline when a round ends
    std::int64_t consecutiveEmptyRounds = 0;  // set by the round
    std::optional<TimePoint> lastProcessedAt;

    FrameGateVerdict evaluate(const CapturedFrame& frame, std::int64_t regionEpoch, bool roundInFlight, TimePoint now);
    void requestRevalidation(TimePoint at);
    // Everything but the threshold back to its initial value.
    void reset();

private:
    bool isThrottled(TimePoint now) const;
    void clearRevalidation();
};

}  // namespace velmora::screen
