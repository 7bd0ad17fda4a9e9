#pragma once
// Answers, on request and within a deadline, what can be captured now: the visible applications,
// each grouped with the client processes of its own processes and of those below them; the usable
// input devices; the default input resolved to one of them; and both permission states.
//
// A serial actor. Only the newest accepted refresh of the current observation epoch publishes, and
// only while its power lease is still valid, so no catalog is published across a system sleep.
// The catalog watches nothing itself: the observer tells the application state when to ask.

#include "capture/catalog/catalog_providers.hpp"
#include "capture/source_control/source_control_gate.hpp"
#include "core/source_diagnostics/source_diagnostics.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velmora::capture {

class AudioSourceCatalog final : public runtime::Actor, public std::enable_shared_from_this<AudioSourceCatalog> {
public:
    struct Configuration {
        std::shared_ptr<SourceControlGenerationGate> generationGate;
        std::shared_ptr<ApplicationCatalogListing> applicationLister;
        std::shared_ptr<AudioProcessCatalogListing> audioProcessLister;
        std::shared_ptr<InputDeviceCatalogListing> inputDeviceLister;
        std::shared_ptr<TapCapabilityProbing> capabilityProbe;
        std::shared_ptr<ProcessAncestryResolving> processAncestry;
        // Callable from any thread.
        std::function<runtime::Awaitable<SourceAvailability>()> systemAudioAuthorization;
        std::function<SourceAvailability()> microphoneAuthorization;
        std::chrono::nanoseconds refreshDeadline = std::chrono::seconds(2);
        std::optional<core::AudioSourceCatalogPort> diagnosticsPort;
    };

    static std::shared_ptr<AudioSourceCatalog> make(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                                    Configuration configuration);

    // Starts a new observation epoch when the lease is valid and answers it; otherwise changes
    // nothing and answers the installed epoch (0 when none). Refreshes accepted before a new epoch
    // end without publishing.
    runtime::Awaitable<std::int64_t> installObservation(CatalogPowerObservationLease lease);

    // Refreshes the whole catalog (the kind only labels the request; absent means applications) and
    // answers the new snapshot; nothing when the lease is not valid, the deadline passes, a newer
    // request or epoch supersedes it, or the lease lapses meanwhile.
    runtime::Awaitable<std::optional<SourceCatalogSnapshot>> requestRefresh(std::optional<core::CatalogKindGroup> kind,
                                                                            CatalogPowerObservationLease lease);

    // The last snapshot published, if any.
    runtime::Awaitable<std::optional<SourceCatalogSnapshot>> snapshot();

private:
    struct CatalogRefreshReceipt {
        Uuid requestID{};
        std::int64_t observationEpoch = 0;
        std::int64_t generation = 0;
        core::CatalogKindGroup catalogKind = core::CatalogKindGroup::applications;
    };
    struct ObservationListenerBundle {
        std::int64_t epoch = 0;
        Uuid bundleIdentity{};
    };
    struct ResolvedCatalog {
        std::vector<LogicalApplicationCandidate> applications;
        std::vector<MicrophoneCandidate> microphones;
        SystemDefaultMicrophoneCandidate systemDefaultMicrophone;
        SourceAvailability applicationPermission;
        SourceAvailability microphonePermission;
    };
    struct ResolvedApplications {
        std::vector<LogicalApplicationCandidate> candidates;
        SourceAvailability permission;
    };
    struct ResolvedMicrophones {
        std::vector<MicrophoneCandidate> candidates;
        SystemDefaultMicrophoneCandidate systemDefault;
    };

    AudioSourceCatalog(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock, Configuration configuration);

    runtime::Awaitable<std::optional<SourceCatalogSnapshot>> refreshBody(std::optional<core::CatalogKindGroup> kind,
                                                                         CatalogPowerObservationLease lease);
    bool leaseIsValid(const CatalogPowerObservationLease& lease) const;
    void report(const core::SourceDiagnosticEvent& event, const Uuid& requestID) const;

    // The work of one refresh. Providers that need no other answer are asked together: the
    // applications and the microphones, the permission and the application list, every
    // candidate's probe, the input devices and the default input.
    static runtime::Awaitable<ResolvedCatalog> resolveCatalog(std::shared_ptr<AudioSourceCatalog> self);
    static runtime::Awaitable<ResolvedApplications> resolveApplications(std::shared_ptr<AudioSourceCatalog> self);
    static runtime::Awaitable<ResolvedMicrophones> resolveMicrophones(std::shared_ptr<AudioSourceCatalog> self);

    std::shared_ptr<runtime::Clock> clock_;
    Configuration configuration_;

    std::int64_t observationEpoch_ = 0;
    std::int64_t generation_ = 0;
    std::optional<SourceCatalogSnapshot> snapshot_;
    std::optional<ObservationListenerBundle> installedBundle_;
    std::map<Uuid, CatalogRefreshReceipt> outstanding_;
};

}  // namespace velmora::capture
