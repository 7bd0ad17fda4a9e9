#pragma once
// The application's one source-control generation gate: under one recursive lock, the power state
// (awake, asleep, the accepted sleep interruption), the commit lease of the source operation in
// flight, the source capture is bound to, and the generations that silently invalidate work begun
// before a sleep or before the default-input listener was registered again.
//
// Every member below except the constructor and the identity requires the caller to hold lock();
// none takes it and none suspends or throws. Callers hold the lock only around synchronous
// sections, never across a suspension. Lock order: this gate's lock before any other lock nested
// with it (the capture service's producer activation gate).

#include "capture/source_control/source_control_gate.hpp"
#include "capture/source_gate/source_control_records.hpp"
#include "runtime/cancellation.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

namespace velmora::capture {

// Told when a source operation passes one of its linearization points (1 to 4); tests use it to
// hold an operation at a point. The gate only keeps it.
class SourceControlLinearizationProbe {
public:
    virtual ~SourceControlLinearizationProbe() = default;
    virtual runtime::Awaitable<void> observe(int point, Uuid operationID) = 0;
};

class SourceControlGate final : public SourceControlGenerationGate {
public:
    // Presented, in effect, by every change of gate state: it ties each change to this one gate.
    struct MutationCapability {
        Uuid gateIdentity{};
        auto tie() const { return std::tie(gateIdentity); }
        friend bool operator==(const MutationCapability& a, const MutationCapability& b) { return a.tie() == b.tie(); }
    };

    // Starts not yet observed: asleep at power-event generation 0, so no catalog lease is issued and
    // no operation accepted until the launch wiring records generation 1 awake.
    explicit SourceControlGate(std::shared_ptr<SourceControlLinearizationProbe> linearizationProbe = nullptr);

    const Uuid& gateIdentity() const { return gateIdentity_; }
    const MutationCapability& mutationCapability() const { return mutationCapability_; }
    const std::shared_ptr<SourceControlLinearizationProbe>& linearizationProbe() const { return linearizationProbe_; }

    // ---- What the capture service and the catalog call ----
    std::int64_t captureInterruptionGeneration() const override { return captureInterruptionGeneration_; }
    bool isCaptureInterruptionReportable(std::int64_t generation, const Uuid& assignmentID) const override;
    bool runActivationGuard(const SourceControlCommitLease& lease, const std::function<void()>& body) override;
    std::optional<CatalogPowerObservationLease> issueCatalogPowerObservationLease() const override;
    bool validateCatalogPowerObservationLease(const CatalogPowerObservationLease& lease) const override;

    // ---- Power events (the application state) ----
    // The current intent for a newer will-sleep (a second one before the wake returns the first
    // unchanged); nothing, and no change, for a stale one.
    std::optional<SleepInterruptionIntent> acceptSleepEvent(std::int64_t generation, SleepCaptureScope scope);
    // At wake, once the intent's cleanup is terminal and the system is awake: retires the intent.
    void retireSleepIntentIfAwake();
    // Launch wiring: generation 1 awake, cleanup not terminal, unless a power event came first.
    void recordLaunchAwake();
    // Wake step one: a newer generation becomes the latest, observed awake.
    void observeWake(std::int64_t generation);
    void markIntentCleanupTerminal();
    void clearStoppingInterrupted();

    // ---- Source operations (the control chain) ----
    // Whether a new source operation may be accepted: awake, no sleep pending, not stopping an
    // interrupted capture, no pending claim on the active assignment.
    bool isQuiescent() const;
    // Whether `lease` may still commit: no sleep pending, the gate's current lease (snapshots
    // against the live generations), no claim on its assignments, and for a switch the active
    // assignment is its source or its target.
    bool isLeaseCurrent(const SourceControlCommitLease& lease) const;

    // Runs `body` (still under the lock) only while quiescent; its value, or nothing.
    template <class Body>
    std::optional<std::invoke_result_t<Body>> whenQuiescent(Body&& body)
    {
        if (!isQuiescent())
            return std::nullopt;
        return body();
    }
    // Runs `body` (still under the lock) only while `lease` is current; its value, or nothing.
    template <class Body>
    std::optional<std::invoke_result_t<Body>> withCurrentLease(const SourceControlCommitLease& lease, Body&& body)
    {
        if (!isLeaseCurrent(lease))
            return std::nullopt;
        return body();
    }

    // An accepted operation's lease becomes the current one.
    void setCurrentLease(SourceControlCommitLease lease);
    // A committed assignment becomes the bound source; claims keep only those of that assignment
    // at that source epoch.
    void commitActiveSource(const Uuid& assignmentID, std::int64_t sourceEpoch, SafeSourceKind kind);
    // No bound source, no claims, no current lease.
    void clearActiveSource();
    // A new registration of the default-input listener: the new listener generation.
    std::int64_t advanceDefaultListenerGeneration();

    // ---- Reads ----
    std::int64_t sleepGeneration() const { return sleepGeneration_; }
    std::int64_t defaultListenerGeneration() const { return defaultListenerGeneration_; }
    std::int64_t automaticWorkGeneration() const { return automaticWorkGeneration_; }
    bool sleepPending() const { return sleepPending_; }
    bool stoppingInterrupted() const { return stoppingInterrupted_; }
    const std::optional<SleepInterruptionIntent>& currentSleepIntent() const { return currentSleepIntent_; }
    const SleepPowerObservationState& powerObservation() const { return powerObservation_; }
    const std::optional<SourceControlCommitLease>& currentLease() const { return currentLease_; }
    const std::optional<Uuid>& activeAssignmentID() const { return activeAssignmentID_; }
    std::int64_t activeSourceSessionGeneration() const { return activeSourceSessionGeneration_; }
    SafeSourceKind activeSourceKind() const { return activeSourceKind_; }
    const std::map<Uuid, CaptureInterruptionClaim>& claims() const { return claims_; }

private:
    // Every change of state goes through it; a gate that is not itself stops the process.
    void checkMutationCapability() const;

    // Tests reach the three inputs that nothing in this system writes (claims, the stopping flag and
    // the capture-interruption generation) through this.
    friend struct SourceControlGateTesting;

    const Uuid gateIdentity_;
    const MutationCapability mutationCapability_;
    std::shared_ptr<SourceControlLinearizationProbe> linearizationProbe_;

    std::int64_t sleepGeneration_ = 0;
    std::int64_t defaultListenerGeneration_ = 0;
    std::int64_t automaticWorkGeneration_ = 0;
    std::int64_t captureInterruptionGeneration_ = 0;
    bool sleepPending_ = false;
    bool stoppingInterrupted_ = false;
    std::optional<SleepInterruptionIntent> currentSleepIntent_;
    SleepPowerObservationState powerObservation_;
    std::optional<SourceControlCommitLease> currentLease_;
    std::optional<Uuid> activeAssignmentID_;
    std::int64_t activeSourceSessionGeneration_ = 0;
    SafeSourceKind activeSourceKind_ = SafeSourceKind::systemAudio;
    std::map<Uuid, CaptureInterruptionClaim> claims_;
};

}  // namespace velmora::capture
