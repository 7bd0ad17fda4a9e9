#include "screen/gate/frame_gate.hpp"

#include <chrono>

namespace velmora::screen {

namespace {

constexpr std::chrono::seconds revalidationDelay{1};
constexpr std::chrono::seconds throttleInterval{1};

}  // namespace

FrameGateVerdict ScreenFrameGate::evaluate(const CapturedFrame& frame, std::int64_t regionEpoch, bool roundInFlight,
                                           TimePoint now)
{
    if (frame.is(FrameStatus::stopped))
        return FrameGateVerdict::streamStopped;
    if (frame.regionEpoch != regionEpoch)
        return FrameGateVerdict::staleRegion;
    if (frame.is(FrameStatus::blank) || frame.is(FrameStatus::suspended))
        return FrameGateVerdict::notReadable;
    if (!frame.is(FrameStatus::complete) || !frame.image) {
        if (!revalidationRequested || roundInFlight || !revalidationRequestedAt ||
            now - *revalidationRequestedAt < revalidationDelay)
            return FrameGateVerdict::unchanged;
        clearRevalidation();
        lastAdmissionWasRevalidation = true;
        return FrameGateVerdict::revalidateCarried;
    }

    auto fingerprint = ScreenContentFingerprint::make(*frame.image);
    if (!fingerprint) {
        // A change that cannot be measured counts as a change; the stored fingerprint stays.
        if (roundInFlight) {
            hasPendingChange = true;
            clearRevalidation();
            lastAdmissionWasRevalidation = false;
            return FrameGateVerdict::deferToPending;
        }
        if (isThrottled(now))
            return FrameGateVerdict::throttled;
        lastProcessedAt = now;
        clearRevalidation();
        lastAdmissionWasRevalidation = false;
        return FrameGateVerdict::admit;
    }
    bool changed = true;
    if (lastFingerprint) {
        changed = lastFingerprint->distance(*fingerprint) > changeThreshold;
        // Unchanged frames leave the older fingerprint in place, so slow drifts add up against it.
        if (!changed && !revalidationRequested)
            return FrameGateVerdict::unchanged;
    }
    if (roundInFlight) {
        lastFingerprint = std::move(fingerprint);
        hasPendingChange = true;
        clearRevalidation();
        lastAdmissionWasRevalidation = !changed;
        return FrameGateVerdict::deferToPending;
    }
    if (isThrottled(now))
        return FrameGateVerdict::throttled;
    lastFingerprint = std::move(fingerprint);
    lastProcessedAt = now;
    clearRevalidation();
    lastAdmissionWasRevalidation = !changed;
    return FrameGateVerdict::admit;
}

void ScreenFrameGate::requestRevalidation(TimePoint at)
{
    revalidationRequested = true;
    if (!revalidationRequestedAt)
        revalidationRequestedAt = at;
}

void ScreenFrameGate::reset()
{
    const double threshold = changeThreshold;
    *this = ScreenFrameGate{};
    changeThreshold = threshold;
}

bool ScreenFrameGate::isThrottled(TimePoint now) const
{
    return consecutiveEmptyRounds > 2 && lastProcessedAt && now - *lastProcessedAt < throttleInterval;
}

void ScreenFrameGate::clearRevalidation()
{
    revalidationRequested = false;
    revalidationRequestedAt.reset();
}

}  // namespace velmora::screen
