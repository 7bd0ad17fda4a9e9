#pragma once
// The one gate of source control as the capture service and the source catalog see it: a recursive
// lock, the two checks that decide whether a producer may go live and whether its audio may still
// be reported, and the power leases under which a catalog refresh may publish. Source selection and
// switching control implements it; the capture service and the catalog only call it.

#include "capture/source_control/source_control_types.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

namespace velmora::capture {

class SourceControlGenerationGate {
public:
    virtual ~SourceControlGenerationGate();

    // Taken around each single call below; never held across a suspension.
    std::recursive_mutex& lock() const { return lock_; }

    // Caller holds lock().
    virtual std::int64_t captureInterruptionGeneration() const = 0;

    // Caller holds lock(). True only when no sleep is pending, `generation` is the gate's
    // capture-interruption generation, `assignmentID` is the active assignment and no interruption
    // claim stands for it. No effect.
    virtual bool isCaptureInterruptionReportable(std::int64_t generation, const Uuid& assignmentID) const = 0;

    // Caller holds lock() for the whole call. When `lease` is still current (no sleep pending, the
    // gate's current lease, unchanged generations, no claim against its assignments) runs `body`
    // once, still under the lock, and answers true; otherwise runs nothing and answers false.
    virtual bool runActivationGuard(const SourceControlCommitLease& lease, const std::function<void()>& body) = 0;

    // Caller holds lock(). A lease for the latest power event while the system is awake, with no
    // sleep pending or intended; nothing otherwise. Changes nothing.
    virtual std::optional<CatalogPowerObservationLease> issueCatalogPowerObservationLease() const = 0;

    // Caller holds lock(). Whether `lease` is still current: issued by this gate for its latest
    // power event, expecting `awake`, and the system still awake with no sleep pending or intended.
    virtual bool validateCatalogPowerObservationLease(const CatalogPowerObservationLease& lease) const = 0;

    // runActivationGuard with a body that answers a value: the value, or nothing when refused.
    template <class Body>
    std::optional<std::invoke_result_t<Body>> guarded(const SourceControlCommitLease& lease, Body&& body)
    {
        std::optional<std::invoke_result_t<Body>> result;
        runActivationGuard(lease, [&] { result.emplace(body()); });
        return result;
    }

protected:
    SourceControlGenerationGate() = default;

private:
    mutable std::recursive_mutex lock_;
};

}  // namespace velmora::capture
