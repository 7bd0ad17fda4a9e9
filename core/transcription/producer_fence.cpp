#include "core/transcription/producer_fence.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::core {

namespace {

// Audio times of a hypothesis may pass the drain boundary by this much (rounding of frames).
constexpr double boundaryToleranceSeconds = 0.000001;

// Whether a hypothesis ending at `hypothesis` lies within a drain reaching `limit`.
bool endsWithin(const TranscriptionProducerBoundary& hypothesis, const TranscriptionProducerBoundary& limit)
{
    using Time = TranscriptionProducerBoundary::AudioTimeSeconds;
    using Sequence = TranscriptionProducerBoundary::ProviderSequence;
    if (hypothesis.value.index() != limit.value.index())
        return false;
    if (const auto* sequence = std::get_if<Sequence>(&hypothesis.value))
        return sequence->sequence <= std::get<Sequence>(limit.value).sequence;
    const double end = std::get<Time>(hypothesis.value).seconds;
    const double reach = std::get<Time>(limit.value).seconds;
    if (!std::isfinite(end) || !std::isfinite(reach))
        return false;
    return end <= reach + boundaryToleranceSeconds;
}

}  // namespace

bool TranscriptionProducerFence::hasOpenHypothesisLocked(std::int64_t sourceEpoch, std::int64_t fragmentEpoch) const
{
    return std::any_of(openHypotheses_.begin(), openHypotheses_.end(), [&](const auto& entry) {
        return entry.second.sourceEpoch == sourceEpoch && entry.second.fragmentEpoch == fragmentEpoch;
    });
}

bool TranscriptionProducerFence::drainIsOpenFor(std::int64_t sourceEpoch, std::int64_t fragmentEpoch,
                                                std::int64_t eventSequence) const
{
    return active_ && active_->state == State::open && active_->request.sourceEpoch == sourceEpoch &&
        active_->request.fragmentEpoch == fragmentEpoch && active_->baselineEventSequence < eventSequence;
}

void TranscriptionProducerFence::closeWith(std::int64_t watermark)
{
    active_->state = State::closed;
    active_->proof =
        TranscriptionSourceBoundaryProof{active_->request.sourceEpoch, active_->request.fragmentEpoch, watermark};
}

void TranscriptionProducerFence::tryToClose()
{
    if (!active_ || active_->state != State::open || !active_->controlCompleted)
        return;
    if (hasOpenHypothesisLocked(active_->request.sourceEpoch, active_->request.fragmentEpoch))
        return;
    if (active_->qualifyingFinalWatermark)
        closeWith(*active_->qualifyingFinalWatermark);
    else if (active_->quiescentCloseAllowed)
        closeWith(latestProducedEventSequence_);
}

bool TranscriptionProducerFence::Locked::hasOpenHypothesis(std::int64_t sourceEpoch, std::int64_t fragmentEpoch) const
{
    return fence_.hasOpenHypothesisLocked(sourceEpoch, fragmentEpoch);
}

void TranscriptionProducerFence::Locked::completeDrainControl(std::int64_t operationID, bool allowQuiescentClose)
{
    auto& active = fence_.active_;
    if (!active || active->request.operationID != operationID || active->state != State::open)
        return;
    active->controlCompleted = true;
    active->quiescentCloseAllowed = allowQuiescentClose;
    fence_.tryToClose();
}

std::optional<std::int64_t> TranscriptionProducerFence::Locked::retireDrain(std::int64_t operationID)
{
    auto& active = fence_.active_;
    if (!active || active->request.operationID != operationID)
        return std::nullopt;
    if (active->state == State::open) {
        active->state = State::retired;
        active->proof.reset();
    }
    return fence_.latestProducedEventSequence_;
}

bool TranscriptionProducerFence::beginDrain(const TranscriptionProducerDrainRequest& request)
{
    std::lock_guard lock(mutex_);
    if (active_ && active_->state == State::open)
        return active_->request == request;
    active_ = ActiveDrain{request, latestProducedEventSequence_};
    return true;
}

bool TranscriptionProducerFence::closeAtBoundary(std::int64_t operationID, std::int64_t sourceEpoch,
                                                 std::int64_t fragmentEpoch,
                                                 const TranscriptionProducerBoundary& boundary)
{
    std::lock_guard lock(mutex_);
    if (!active_ || active_->request != TranscriptionProducerDrainRequest{operationID, sourceEpoch, fragmentEpoch} ||
        active_->state != State::open)
        return false;
    for (const auto& [key, hypothesis] : openHypotheses_) {
        if (hypothesis.sourceEpoch != sourceEpoch || hypothesis.fragmentEpoch != fragmentEpoch ||
            !hypothesis.boundary || !endsWithin(*hypothesis.boundary, boundary))
            return false;
    }
    openHypotheses_.clear();
    active_->controlCompleted = true;
    active_->quiescentCloseAllowed = true;
    active_->qualifyingFinalWatermark.reset();
    closeWith(latestProducedEventSequence_);
    return true;
}

void TranscriptionProducerFence::recordHypothesis(const TranscriptionEventIdentity& identity, const HypothesisKey& key,
                                                  std::optional<TranscriptionProducerBoundary> boundary,
                                                  std::optional<std::string> itemIdentity)
{
    std::lock_guard lock(mutex_);
    latestProducedEventSequence_ = std::max(latestProducedEventSequence_, identity.eventSequence);
    openHypotheses_[key] =
        OpenHypothesis{identity.sourceEpoch, identity.fragmentEpoch, boundary, std::move(itemIdentity)};
    // A newer hypothesis of the drained epochs makes an earlier final no longer the last word.
    if (drainIsOpenFor(identity.sourceEpoch, identity.fragmentEpoch, identity.eventSequence))
        active_->qualifyingFinalWatermark.reset();
}

void TranscriptionProducerFence::recordFinal(const TranscriptionEventIdentity& identity, const HypothesisKey& key,
                                             const ClosesHypothesis& closesHypothesis)
{
    std::lock_guard lock(mutex_);
    latestProducedEventSequence_ = std::max(latestProducedEventSequence_, identity.eventSequence);
    bool unmatched = false;
    if (auto stored = openHypotheses_.find(key); stored != openHypotheses_.end()) {
        if (closesHypothesis && !closesHypothesis(stored->second))
            unmatched = true;
        else
            openHypotheses_.erase(stored);
    }
    if (unmatched || !drainIsOpenFor(identity.sourceEpoch, identity.fragmentEpoch, identity.eventSequence) ||
        hasOpenHypothesisLocked(identity.sourceEpoch, identity.fragmentEpoch))
        return;
    active_->qualifyingFinalWatermark = std::max(active_->qualifyingFinalWatermark.value_or(0), identity.eventSequence);
    tryToClose();
}

std::optional<TranscriptionProducerFenceSnapshot> TranscriptionProducerFence::snapshot(std::int64_t operationID)
{
    std::lock_guard lock(mutex_);
    if (!active_ || active_->request.operationID != operationID)
        return std::nullopt;
    return TranscriptionProducerFenceSnapshot{runID_, operationID, active_->state, active_->proof,
                                              latestProducedEventSequence_};
}

bool TranscriptionProducerFence::hasOpenHypothesis(std::int64_t sourceEpoch, std::int64_t fragmentEpoch)
{
    return withLock([&](Locked& locked) { return locked.hasOpenHypothesis(sourceEpoch, fragmentEpoch); });
}

void TranscriptionProducerFence::completeDrainControl(std::int64_t operationID, bool allowQuiescentClose)
{
    withLock([&](Locked& locked) { locked.completeDrainControl(operationID, allowQuiescentClose); });
}

std::optional<std::int64_t> TranscriptionProducerFence::retireDrain(std::int64_t operationID)
{
    return withLock([&](Locked& locked) { return locked.retireDrain(operationID); });
}

}  // namespace velmora::core
