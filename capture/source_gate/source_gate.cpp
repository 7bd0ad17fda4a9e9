#include "capture/source_gate/source_gate.hpp"

#include <cstdlib>
#include <limits>

namespace velmora::capture {

namespace {

// Counters move one step at a time; running past the end is a programming error, never a wrap.
std::int64_t advance(std::int64_t& counter)
{
    if (counter == std::numeric_limits<std::int64_t>::max())
        std::abort();
    return ++counter;
}

}  // namespace

SourceControlGate::SourceControlGate(std::shared_ptr<SourceControlLinearizationProbe> linearizationProbe)
    : gateIdentity_(platform::randomUuid()), mutationCapability_{gateIdentity_},
      linearizationProbe_(std::move(linearizationProbe))
{
}

void SourceControlGate::checkMutationCapability() const
{
    if (mutationCapability_.gateIdentity != gateIdentity_)
        std::abort();
}

// ---- capture service and catalog ---------------------------------------------------------------

bool SourceControlGate::isCaptureInterruptionReportable(std::int64_t generation, const Uuid& assignmentID) const
{
    return !sleepPending_ && generation == captureInterruptionGeneration_ && activeAssignmentID_ == assignmentID &&
        !claims_.contains(assignmentID);
}

bool SourceControlGate::runActivationGuard(const SourceControlCommitLease& lease, const std::function<void()>& body)
{
    if (!isLeaseCurrent(lease))
        return false;
    body();
    return true;
}

std::optional<CatalogPowerObservationLease> SourceControlGate::issueCatalogPowerObservationLease() const
{
    checkMutationCapability();
    if (powerObservation_.observed != PowerObservation::awake || sleepPending_ || currentSleepIntent_)
        return std::nullopt;
    const auto generation = powerObservation_.latestPowerEventGeneration;
    return CatalogPowerObservationLease{generation, PowerObservation::awake,
                                        PowerGateCapability{gateIdentity_, generation}};
}

bool SourceControlGate::validateCatalogPowerObservationLease(const CatalogPowerObservationLease& lease) const
{
    if (lease.capability.gateIdentity != gateIdentity_ || lease.expectedState != PowerObservation::awake)
        return false;
    if (lease.capability.issuedGeneration != lease.powerEventGeneration)
        return false;
    if (lease.powerEventGeneration != powerObservation_.latestPowerEventGeneration ||
        powerObservation_.observed != PowerObservation::awake || sleepPending_) {
        return false;
    }
    return !currentSleepIntent_;
}

// ---- power events -------------------------------------------------------------------------------

std::optional<SleepInterruptionIntent> SourceControlGate::acceptSleepEvent(std::int64_t generation,
                                                                           SleepCaptureScope scope)
{
    checkMutationCapability();
    if (generation <= powerObservation_.latestPowerEventGeneration)
        return std::nullopt;
    powerObservation_.latestPowerEventGeneration = generation;
    powerObservation_.observed = PowerObservation::sleeping;
    if (currentSleepIntent_)
        return currentSleepIntent_;

    sleepPending_ = true;
    advance(sleepGeneration_);
    advance(defaultListenerGeneration_);
    advance(automaticWorkGeneration_);
    powerObservation_.currentIntentCleanupTerminal = false;
    currentSleepIntent_ = SleepInterruptionIntent{platform::randomUuid(), generation, std::move(scope),
                                                  sleepGeneration_, automaticWorkGeneration_};
    return currentSleepIntent_;
}

void SourceControlGate::retireSleepIntentIfAwake()
{
    checkMutationCapability();
    if (!currentSleepIntent_ || !powerObservation_.currentIntentCleanupTerminal ||
        powerObservation_.observed != PowerObservation::awake) {
        return;
    }
    currentSleepIntent_.reset();
    sleepPending_ = false;
    powerObservation_.currentIntentCleanupTerminal = false;
}

void SourceControlGate::recordLaunchAwake()
{
    checkMutationCapability();
    if (powerObservation_.latestPowerEventGeneration > 0)
        return;
    powerObservation_ = SleepPowerObservationState{1, PowerObservation::awake, false};
}

void SourceControlGate::observeWake(std::int64_t generation)
{
    checkMutationCapability();
    if (powerObservation_.latestPowerEventGeneration >= generation)
        return;
    powerObservation_.latestPowerEventGeneration = generation;
    powerObservation_.observed = PowerObservation::awake;
}

void SourceControlGate::markIntentCleanupTerminal()
{
    checkMutationCapability();
    powerObservation_.currentIntentCleanupTerminal = true;
}

void SourceControlGate::clearStoppingInterrupted()
{
    checkMutationCapability();
    stoppingInterrupted_ = false;
}

// ---- source operations --------------------------------------------------------------------------

bool SourceControlGate::isQuiescent() const
{
    if (sleepPending_ || powerObservation_.observed != PowerObservation::awake || stoppingInterrupted_)
        return false;
    if (!activeAssignmentID_)
        return true;
    const auto claim = claims_.find(*activeAssignmentID_);
    return claim == claims_.end() || claim->second.state != CaptureInterruptionClaimState::pending;
}

bool SourceControlGate::isLeaseCurrent(const SourceControlCommitLease& lease) const
{
    if (sleepPending_ || !currentLease_)
        return false;
    const auto& current = *currentLease_;
    if (lease.operationID != current.operationID || lease.operationGeneration != current.operationGeneration ||
        lease.kind != current.kind || lease.targetAssignmentID != current.targetAssignmentID ||
        lease.fromAssignmentID != current.fromAssignmentID) {
        return false;
    }
    if (lease.sleepGenerationSnapshot != sleepGeneration_ ||
        lease.captureInterruptionGenerationSnapshot != captureInterruptionGeneration_) {
        return false;
    }
    if (claims_.contains(lease.targetAssignmentID))
        return false;
    if (lease.fromAssignmentID && claims_.contains(*lease.fromAssignmentID))
        return false;
    // An initial start binds nothing yet; a switch replaces the active assignment, which is its
    // source until it commits and its target afterwards.
    if (lease.fromAssignmentID) {
        return activeAssignmentID_ &&
            (*activeAssignmentID_ == *lease.fromAssignmentID || *activeAssignmentID_ == lease.targetAssignmentID);
    }
    return true;
}

void SourceControlGate::setCurrentLease(SourceControlCommitLease lease)
{
    checkMutationCapability();
    currentLease_ = std::move(lease);
}

void SourceControlGate::commitActiveSource(const Uuid& assignmentID, std::int64_t sourceEpoch, SafeSourceKind kind)
{
    checkMutationCapability();
    activeAssignmentID_ = assignmentID;
    activeSourceSessionGeneration_ = sourceEpoch;
    activeSourceKind_ = kind;
    std::erase_if(claims_, [&](const auto& entry) {
        return entry.first != assignmentID || entry.second.sourceSessionGeneration != sourceEpoch;
    });
}

void SourceControlGate::clearActiveSource()
{
    checkMutationCapability();
    activeAssignmentID_.reset();
    activeSourceSessionGeneration_ = 0;
    activeSourceKind_ = SafeSourceKind::systemAudio;
    claims_.clear();
    currentLease_.reset();
}

std::int64_t SourceControlGate::advanceDefaultListenerGeneration()
{
    checkMutationCapability();
    return advance(defaultListenerGeneration_);
}

}  // namespace velmora::capture
