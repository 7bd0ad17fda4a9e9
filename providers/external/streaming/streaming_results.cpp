#include "providers/external/streaming/streaming_results.hpp"

#include "providers/failure/transport_failure.hpp"

#include <algorithm>
#include <limits>

namespace velmora::providers::external {

namespace {

using Failure = ExternalProviderTransportFailure;

[[noreturn]] void refuse() { throw Failure(Failure::Case::protocolViolation); }

std::string freshUtteranceID() { return platform::uuidString(platform::randomUuid()); }

}  // namespace

ExternalStreamingResults::ExternalStreamingResults(StreamingRunIdentity identity,
                                                   std::shared_ptr<core::TranscriptionProducerFence> fence)
    : run_(identity), fence_(std::move(fence))
{
}

bool ExternalStreamingResults::recordSequence(std::uint64_t sequence, SourceScope scope)
{
    if (!intervals_.empty()) {
        auto& last = intervals_.back();
        if (last.scope == scope && last.end < std::numeric_limits<std::uint64_t>::max() && last.end + 1 == sequence) {
            last.end = sequence;
            return true;
        }
    }
    if (intervals_.size() >= maximumSourceSequenceIntervals)
        return false;
    intervals_.push_back({sequence, sequence, scope});
    return true;
}

std::optional<SourceScope> ExternalStreamingResults::scope(std::uint64_t from, std::uint64_t through) const
{
    std::uint64_t covered = from - 1;  // wraps for 0, which then covers everything: refused below
    if (from == 0 || covered >= through)
        return std::nullopt;
    std::optional<SourceScope> taken;
    for (const auto& interval : intervals_) {
        if (interval.end < from)
            continue;
        if (through < interval.start || covered + 1 < interval.start || (taken && interval.scope != *taken))
            return std::nullopt;
        taken = interval.scope;
        covered = std::max(covered, interval.end);
        if (covered >= through)
            return interval.scope;
    }
    return std::nullopt;
}

core::TranscriptionEventIdentity ExternalStreamingResults::identityFor(SourceScope scope, std::int64_t connectionEpoch,
                                                                       std::int64_t revision) const
{
    return {run_.runID,          run_.sessionID,       run_.sessionEpoch, connectionEpoch, scope.sourceEpoch,
            scope.fragmentEpoch, *activeHypothesisID_, revision,          eventSequence_};
}

core::TranscriptionEvent ExternalStreamingResults::volatileResult(const ExternalASRVolatile& result,
                                                                  std::int64_t connectionEpoch)
{
    const auto through = result.throughSequence;
    if (through <= completedDrainThrough_ || through <= lastFinalSourceSequence_ ||
        through < activeHypothesisThroughSequence_)
        refuse();
    const auto holding =
        std::find_if(intervals_.begin(), intervals_.end(), [&](const SourceSequenceInterval& interval) {
            return interval.start <= through && through <= interval.end;
        });
    if (holding == intervals_.end())
        refuse();
    const auto scope = holding->scope;
    if (activeHypothesisID_) {
        if (activeHypothesisScope_ != scope)
            refuse();
    } else {
        activeHypothesisID_ = freshUtteranceID();
        activeHypothesisScope_ = scope;
        activeHypothesisRevision_ = -1;
        activeHypothesisStartSequence_ = through;
    }
    activeHypothesisThroughSequence_ = through;
    ++activeHypothesisRevision_;
    ++eventSequence_;
    core::TranscriptionEvent event{core::TranscriptionEvent::Volatile{
        identityFor(scope, connectionEpoch, activeHypothesisRevision_), result.text, result.spokenAt}};
    fence_->recordHypothesis(event.identity(), core::TranscriptionProducerFence::HypothesisKey::singleton(),
                             core::TranscriptionProducerBoundary::providerSequence(through), std::nullopt);
    return event;
}

core::TranscriptionEvent ExternalStreamingResults::finalResult(const ExternalASRFinal& result,
                                                               std::int64_t connectionEpoch)
{
    const auto start = result.sourceSequenceStart;
    const auto end = result.sourceSequenceEnd;
    if (start <= completedDrainThrough_ || start <= lastFinalSourceSequence_ || end < start)
        refuse();
    const auto found = scope(start, end);
    if (!found)
        refuse();
    if (activeHypothesisID_) {
        if (activeHypothesisScope_ != *found || start > activeHypothesisThroughSequence_ ||
            activeHypothesisThroughSequence_ > end)
            refuse();
    } else {
        activeHypothesisID_ = freshUtteranceID();
        activeHypothesisScope_ = *found;
        activeHypothesisRevision_ = -1;
        activeHypothesisStartSequence_ = start;
        activeHypothesisThroughSequence_ = end;
    }
    // A final repeats the revision of its last volatile event, and is revision 0 without one.
    const auto revision = std::max<std::int64_t>(activeHypothesisRevision_, 0);
    ++eventSequence_;
    core::TranscriptionEvent event{core::TranscriptionEvent::Final{identityFor(*found, connectionEpoch, revision),
                                                                   result.text, result.spokenAt, result.speechEndedAt,
                                                                   result.finalizedAt}};
    lastFinalSourceSequence_ = end;
    clearActiveHypothesis();
    const auto closes = [scope = *found, end](const core::TranscriptionProducerFence::OpenHypothesis& open) {
        if (open.sourceEpoch != scope.sourceEpoch || open.fragmentEpoch != scope.fragmentEpoch || open.itemIdentity)
            return false;
        if (!open.boundary)
            return true;
        const auto* sequence =
            std::get_if<core::TranscriptionProducerBoundary::ProviderSequence>(&open.boundary->value);
        return sequence != nullptr && sequence->sequence <= end;
    };
    fence_->recordFinal(event.identity(), core::TranscriptionProducerFence::HypothesisKey::singleton(), closes);
    return event;
}

void ExternalStreamingResults::clearActiveHypothesis()
{
    activeHypothesisID_.reset();
    activeHypothesisScope_.reset();
    activeHypothesisRevision_ = -1;
    activeHypothesisStartSequence_ = 0;
    activeHypothesisThroughSequence_ = 0;
}

void ExternalStreamingResults::resetConnection()
{
    intervals_.clear();
    lastFinalSourceSequence_ = 0;
    completedDrainThrough_ = 0;
    clearActiveHypothesis();
}

void ExternalStreamingResults::completeQuiescently(std::int64_t producerOperationID)
{
    fence_->completeDrainControl(producerOperationID, true);
}

void ExternalStreamingResults::retireProducerDrain(std::int64_t producerOperationID)
{
    fence_->retireDrain(producerOperationID);
}

void ExternalStreamingResults::beginDrainClosure(const platform::Uuid& operationID, PendingDrainClosure closure)
{
    pendingDrainClosures_[operationID] = closure;
}

bool ExternalStreamingResults::hasDrainClosure(const platform::Uuid& operationID) const
{
    return pendingDrainClosures_.contains(operationID);
}

bool ExternalStreamingResults::removeDrainClosure(const platform::Uuid& operationID)
{
    return pendingDrainClosures_.erase(operationID) > 0;
}

bool ExternalStreamingResults::acknowledgeDrain(const platform::Uuid& operationID)
{
    const auto closure = pendingDrainClosures_.find(operationID);
    if (closure == pendingDrainClosures_.end())
        return false;
    closure->second.acknowledgementReceived = true;
    completeDrainClosureIfReady(operationID);
    return true;
}

bool ExternalStreamingResults::markerReceived(const platform::Uuid& operationID)
{
    const auto closure = pendingDrainClosures_.find(operationID);
    if (closure == pendingDrainClosures_.end() || closure->second.markerConsumed)
        return false;
    closure->second.markerConsumed = true;
    completeDrainClosureIfReady(operationID);
    return true;
}

void ExternalStreamingResults::completeDrainClosureIfReady(const platform::Uuid& operationID)
{
    const auto closure = pendingDrainClosures_.find(operationID);
    if (closure == pendingDrainClosures_.end() || !closure->second.acknowledgementReceived ||
        !closure->second.markerConsumed)
        return;
    const auto completed = closure->second;
    pendingDrainClosures_.erase(closure);
    completeDrainClosure(completed);
}

void ExternalStreamingResults::completeDrainClosure(const PendingDrainClosure& closure)
{
    const auto producer = closure.producerOperationID;
    // A hypothesis past the drain, or of other epochs, is closed later by its final.
    if (activeHypothesisID_ &&
        (activeHypothesisScope_ != closure.scope || activeHypothesisThroughSequence_ > closure.through)) {
        fence_->completeDrainControl(producer, false);
        return;
    }
    completedDrainThrough_ = std::max(completedDrainThrough_, closure.through);
    const bool closed = fence_->closeAtBoundary(producer, closure.scope.sourceEpoch, closure.scope.fragmentEpoch,
                                                core::TranscriptionProducerBoundary::providerSequence(closure.through));
    if (closed || producer == 0)
        clearActiveHypothesis();
    else
        fence_->completeDrainControl(producer, false);
}

void ExternalStreamingResults::abandonPendingDrains()
{
    for (const auto& [operationID, closure] : std::exchange(pendingDrainClosures_, {}))
        fence_->retireDrain(closure.producerOperationID);
}

}  // namespace velmora::providers::external
