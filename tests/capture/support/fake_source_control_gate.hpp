#pragma once
// A source-control gate for tests: the state the capture service's checks read, set by hand, and
// the lease rules of the real gate (current lease, unchanged generations, no claim, active
// assignment for a switch).

#include "capture/source_control/source_control_gate.hpp"

#include <atomic>
#include <set>

namespace velmora::capture::testing {

class FakeSourceControlGate final : public SourceControlGenerationGate {
public:
    // Makes `lease` the current one, with snapshots of the gate's generations.
    SourceControlCommitLease issueLease(SourceControlOperationKind kind, std::optional<Uuid> from, Uuid target)
    {
        std::lock_guard guard(lock());
        SourceControlCommitLease lease{kind,
                                       platform::randomUuid(),
                                       ++operationGeneration_,
                                       sleepGeneration_,
                                       captureInterruptionGeneration_,
                                       from,
                                       target};
        currentLease_ = lease;
        return lease;
    }

    void setActiveAssignment(std::optional<Uuid> id)
    {
        std::lock_guard guard(lock());
        activeAssignmentID_ = id;
    }
    void setSleepPending(bool pending)
    {
        std::lock_guard guard(lock());
        sleepPending_ = pending;
    }
    void bumpCaptureInterruptionGeneration()
    {
        std::lock_guard guard(lock());
        ++captureInterruptionGeneration_;
    }
    void fileClaim(Uuid assignmentID)
    {
        std::lock_guard guard(lock());
        claims_.insert(assignmentID);
    }
    int guardRuns() const { return guardRuns_.load(); }

    // Power events: each moves the power-event generation, so leases issued before it lapse.
    void noteSleep()
    {
        std::lock_guard guard(lock());
        ++powerEventGeneration_;
        lastPowerObservation_ = PowerObservation::sleeping;
    }
    void noteWake()
    {
        std::lock_guard guard(lock());
        ++powerEventGeneration_;
        lastPowerObservation_ = PowerObservation::awake;
    }
    void setSleepIntent(bool intended)
    {
        std::lock_guard guard(lock());
        sleepIntent_ = intended;
    }

    std::optional<CatalogPowerObservationLease> issueCatalogPowerObservationLease() const override
    {
        if (lastPowerObservation_ != PowerObservation::awake || sleepPending_ || sleepIntent_)
            return std::nullopt;
        return CatalogPowerObservationLease{powerEventGeneration_, PowerObservation::awake,
                                            PowerGateCapability{gateIdentity_, powerEventGeneration_}};
    }

    bool validateCatalogPowerObservationLease(const CatalogPowerObservationLease& lease) const override
    {
        return lease.capability.gateIdentity == gateIdentity_ && lease.expectedState == PowerObservation::awake &&
            lease.capability.issuedGeneration == lease.powerEventGeneration &&
            lease.powerEventGeneration == powerEventGeneration_ && lastPowerObservation_ == PowerObservation::awake &&
            !sleepPending_ && !sleepIntent_;
    }

    std::int64_t captureInterruptionGeneration() const override { return captureInterruptionGeneration_; }

    bool isCaptureInterruptionReportable(std::int64_t generation, const Uuid& assignmentID) const override
    {
        return !sleepPending_ && generation == captureInterruptionGeneration_ && activeAssignmentID_ == assignmentID &&
            !claims_.contains(assignmentID);
    }

    bool runActivationGuard(const SourceControlCommitLease& lease, const std::function<void()>& body) override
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
        if (claims_.contains(lease.targetAssignmentID) ||
            (lease.fromAssignmentID && claims_.contains(*lease.fromAssignmentID))) {
            return false;
        }
        if (lease.fromAssignmentID && activeAssignmentID_ != lease.fromAssignmentID &&
            activeAssignmentID_ != lease.targetAssignmentID) {
            return false;
        }
        ++guardRuns_;
        body();
        return true;
    }

private:
    Uuid gateIdentity_ = platform::randomUuid();
    std::int64_t powerEventGeneration_ = 0;
    PowerObservation lastPowerObservation_ = PowerObservation::awake;
    bool sleepIntent_ = false;
    bool sleepPending_ = false;
    std::int64_t sleepGeneration_ = 0;
    std::int64_t captureInterruptionGeneration_ = 0;
    std::int64_t operationGeneration_ = 0;
    std::optional<SourceControlCommitLease> currentLease_;
    std::optional<Uuid> activeAssignmentID_;
    std::set<Uuid> claims_;
    std::atomic<int> guardRuns_{0};
};

}  // namespace velmora::capture::testing
