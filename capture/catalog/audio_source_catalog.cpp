#include "capture/catalog/audio_source_catalog.hpp"

#include "platform/log/log.hpp"
#include "platform/text/collation.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>

namespace velmora::capture {

namespace {

using core::SafeSourceFailureCategory;

SourceAvailability catalogRefreshFailed()
{
    return SourceAvailability::refreshFailed(SafeSourceFailureCategory::catalogRefreshFailed);
}

// The order of a file manager, by the user's locale: case-insensitive, digits by value.
std::weak_ordering byDisplayName(const std::string& a, const std::string& b)
{
    return platform::text::localizedStandardCompare(a, b);
}

bool plainlyBefore(const std::string& a, const std::string& b) { return platform::text::canonicalTextOrder(a, b) < 0; }

// The client processes that belong to one application: its own, and those whose ancestry reaches
// one of its processes; ascending, without repeats.
std::vector<std::uint32_t> processObjectsOf(const std::set<std::int32_t>& mainProcessIDs,
                                            const std::vector<AudioProcessDescriptor>& processes,
                                            const std::vector<std::vector<std::int32_t>>& ancestries)
{
    std::vector<std::uint32_t> objects;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        bool belongs = mainProcessIDs.contains(processes[i].processID) ||
            std::ranges::any_of(ancestries[i], [&](std::int32_t pid) { return mainProcessIDs.contains(pid); });
        if (belongs)
            objects.push_back(processes[i].objectID);
    }
    std::ranges::sort(objects);
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    return objects;
}

}  // namespace

std::shared_ptr<AudioSourceCatalog>
AudioSourceCatalog::make(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock, Configuration configuration)
{
    return std::shared_ptr<AudioSourceCatalog>(
        new AudioSourceCatalog(std::move(executor), std::move(clock), std::move(configuration)));
}

AudioSourceCatalog::AudioSourceCatalog(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                       Configuration configuration)
    : Actor(std::move(executor)), clock_(std::move(clock)), configuration_(std::move(configuration))
{
}

bool AudioSourceCatalog::leaseIsValid(const CatalogPowerObservationLease& lease) const
{
    auto& gate = *configuration_.generationGate;
    std::lock_guard guard(gate.lock());
    return gate.validateCatalogPowerObservationLease(lease);
}

void AudioSourceCatalog::report(const core::SourceDiagnosticEvent& event, const Uuid& requestID) const
{
    if (configuration_.diagnosticsPort)
        configuration_.diagnosticsPort->record(event, requestID);
}

runtime::Awaitable<std::int64_t> AudioSourceCatalog::installObservation(CatalogPowerObservationLease lease)
{
    return onStrand([self = shared_from_this(), lease]() -> runtime::Awaitable<std::int64_t> {
        if (!self->leaseIsValid(lease))
            co_return self->installedBundle_ ? self->installedBundle_->epoch : 0;
        ++self->observationEpoch_;
        self->installedBundle_ = ObservationListenerBundle{self->observationEpoch_, platform::randomUuid()};
        co_return self->observationEpoch_;
    });
}

runtime::Awaitable<std::optional<SourceCatalogSnapshot>> AudioSourceCatalog::snapshot()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<std::optional<SourceCatalogSnapshot>> {
        co_return self->snapshot_;
    });
}

runtime::Awaitable<std::optional<SourceCatalogSnapshot>>
AudioSourceCatalog::requestRefresh(std::optional<core::CatalogKindGroup> kind, CatalogPowerObservationLease lease)
{
    return onStrand([self = shared_from_this(), kind, lease] { return self->refreshBody(kind, lease); });
}

runtime::Awaitable<std::optional<SourceCatalogSnapshot>>
AudioSourceCatalog::refreshBody(std::optional<core::CatalogKindGroup> kind, CatalogPowerObservationLease lease)
{
    if (!leaseIsValid(lease))
        co_return std::nullopt;
    const auto catalogKind = kind.value_or(core::CatalogKindGroup::applications);
    ++generation_;
    const CatalogRefreshReceipt receipt{platform::randomUuid(), observationEpoch_, generation_, catalogKind};
    outstanding_[receipt.requestID] = receipt;
    report({core::SourceDiagnosticEvent::CatalogRefreshStarted{catalogKind}}, receipt.requestID);
    const auto started = clock_->now();

    // The actor is free while the work runs; the work's own steps come back onto it. A late result
    // is dropped, and the work is never cancelled.
    auto work = resolveCatalog(shared_from_this());
    auto race = runtime::withDeadline(strand(), *clock_, started + configuration_.refreshDeadline, std::move(work),
                                      runtime::LoserPolicy::leaveRunning);
    auto result = co_await std::move(race);

    const double elapsed = std::chrono::duration<double>(clock_->now() - started).count();
    const int latency = core::safeDurationBucket(elapsed);
    const bool stillValid = leaseIsValid(lease);
    auto finished = [&](core::SafeDiagnosticOutcome outcome) {
        const bool wasOutstanding = outstanding_.erase(receipt.requestID) > 0;
        if (!wasOutstanding)
            return;
        std::optional<SafeSourceFailureCategory> failure;
        if (outcome != core::SafeDiagnosticOutcome::success)
            failure = SafeSourceFailureCategory::catalogRefreshFailed;
        std::size_t count = 0;
        if (outcome == core::SafeDiagnosticOutcome::success && snapshot_) {
            count = catalogKind == core::CatalogKindGroup::applications ? snapshot_->applications.size()
                                                                        : snapshot_->microphones.size();
        }
        report({core::SourceDiagnosticEvent::CatalogRefreshFinished{
                   catalogKind, outcome, failure, latency, core::SourceDiagnosticEvent::cappedItemCount(count)}},
               receipt.requestID);
    };

    // A caller given nothing (a source switch, say) reports a failed refresh: the log says which
    // of the reasons it was.
    if (!result) {
        log::info(log::Category::capture, "event=catalogRefreshDropped reason={} generation={}",
                  stillValid ? "deadline" : "leaseLapsed", receipt.generation);
        finished(stillValid ? core::SafeDiagnosticOutcome::timedOut : core::SafeDiagnosticOutcome::failed);
        co_return std::nullopt;
    }
    if (!stillValid || receipt.generation != generation_ || receipt.observationEpoch != observationEpoch_ ||
        !outstanding_.contains(receipt.requestID)) {
        const char* reason = !stillValid                    ? "leaseLapsed"
            : receipt.observationEpoch != observationEpoch_ ? "newObservation"
            : receipt.generation != generation_             ? "newerRequest"
                                                            : "ended";
        log::info(log::Category::capture, "event=catalogRefreshDropped reason={} generation={} newest={}", reason,
                  receipt.generation, generation_);
        finished(core::SafeDiagnosticOutcome::failed);
        co_return std::nullopt;
    }
    ResolvedCatalog& resolved = *result;
    snapshot_ = SourceCatalogSnapshot{receipt.observationEpoch,
                                      receipt.generation,
                                      std::move(resolved.applications),
                                      std::move(resolved.microphones),
                                      std::move(resolved.systemDefaultMicrophone),
                                      resolved.applicationPermission,
                                      resolved.microphonePermission,
                                      CatalogFreshness::fresh};
    finished(core::SafeDiagnosticOutcome::success);
    co_return snapshot_;
}

runtime::Awaitable<AudioSourceCatalog::ResolvedCatalog>
AudioSourceCatalog::resolveCatalog(std::shared_ptr<AudioSourceCatalog> self)
{
    // The halves ask different providers, none waiting for another's answer: they run together
    // (each on the actor), so a slow machine's waits for the sound server overlap.
    auto resolvingMicrophones =
        runtime::Task<ResolvedMicrophones>::spawn(self->strand(), [self] { return resolveMicrophones(self); });
    auto resolvingApplications = resolveApplications(self);
    auto applications = co_await std::move(resolvingApplications);
    auto microphones = co_await resolvingMicrophones.value();
    auto microphonePermission = self->configuration_.microphoneAuthorization();
    co_return ResolvedCatalog{std::move(applications.candidates), std::move(microphones.candidates),
                              std::move(microphones.systemDefault), applications.permission, microphonePermission};
}

runtime::Awaitable<AudioSourceCatalog::ResolvedApplications>
AudioSourceCatalog::resolveApplications(std::shared_ptr<AudioSourceCatalog> self)
{
    const auto& configuration = self->configuration_;
    auto authorization = runtime::Task<SourceAvailability>::spawn(
        self->strand(), [self] { return self->configuration_.systemAudioAuthorization(); });

    std::vector<CatalogVisibleApplication> visible;
    bool listed = true;
    try {
        auto listing = configuration.applicationLister->visibleApplications();
        visible = co_await std::move(listing);
    } catch (const std::exception& error) {
        if (runtime::isCancellation(std::current_exception()))
            throw;
        log::info(log::Category::capture, "event=applicationListingFailed error={}", error.what());
        listed = false;
    } catch (...) {
        if (runtime::isCancellation(std::current_exception()))
            throw;
        listed = false;
    }
    const SourceAvailability permission = co_await authorization.value();
    if (!listed)
        co_return ResolvedApplications{{}, permission.isAvailable() ? catalogRefreshFailed() : permission};
    if (visible.empty())
        co_return ResolvedApplications{{}, permission};

    auto listingProcesses = configuration.audioProcessLister->audioProcesses();
    auto listedProcesses = co_await std::move(listingProcesses);
    const std::vector<AudioProcessDescriptor> processes =
        listedProcesses.value_or(std::vector<AudioProcessDescriptor>{});
    std::vector<std::vector<std::int32_t>> ancestries;
    ancestries.reserve(processes.size());
    for (const auto& process : processes)
        ancestries.push_back(configuration.processAncestry->ancestorProcessIDs(process.processID));

    struct Group {
        std::set<std::int32_t> processIDs;
        std::string displayName;
    };
    std::map<std::string, Group> groups;
    for (const auto& application : visible) {
        auto& group = groups[application.bundleIdentifier];
        group.processIDs.insert(application.processID);
        group.displayName = application.displayName;  // the one listed later names it
    }

    // Every candidate's probe is asked at once; their answers are taken in order.
    struct Probed {
        std::vector<std::uint32_t> objects;
        runtime::Task<std::optional<SourceAvailability>> availability;
    };
    std::vector<Probed> probes;
    probes.reserve(groups.size());
    for (const auto& [bundleIdentifier, group] : groups) {
        auto objects = processObjectsOf(group.processIDs, processes, ancestries);
        auto availability = runtime::Task<std::optional<SourceAvailability>>::spawn(
            self->strand(), [self, bundles = std::set<std::string>{bundleIdentifier}, objects] {
                return self->configuration_.capabilityProbe->captureAvailability(bundles, objects);
            });
        probes.push_back({std::move(objects), std::move(availability)});
    }

    std::vector<LogicalApplicationCandidate> candidates;
    candidates.reserve(groups.size());
    auto probe = probes.begin();
    for (const auto& [bundleIdentifier, group] : groups) {
        auto objects = std::move(probe->objects);
        std::set<std::string> bundles{bundleIdentifier};
        auto probed = co_await probe->availability.value();
        ++probe;
        candidates.push_back(LogicalApplicationCandidate{
            ApplicationSourceReference{bundleIdentifier, group.displayName},
            group.displayName,
            group.processIDs,
            std::move(bundles),
            std::move(objects),
            probed.value_or(catalogRefreshFailed()),
            std::nullopt,
        });
    }
    std::ranges::sort(candidates, [](const LogicalApplicationCandidate& a, const LogicalApplicationCandidate& b) {
        auto order = byDisplayName(a.displayName, b.displayName);
        if (order != 0)
            return order < 0;
        return plainlyBefore(a.reference.bundleIdentifier, b.reference.bundleIdentifier);
    });
    co_return ResolvedApplications{std::move(candidates), permission};
}

runtime::Awaitable<AudioSourceCatalog::ResolvedMicrophones>
AudioSourceCatalog::resolveMicrophones(std::shared_ptr<AudioSourceCatalog> self)
{
    auto lister = self->configuration_.inputDeviceLister;
    auto readingDefault = runtime::Task<std::optional<std::string>>::spawn(
        self->strand(), [lister] { return lister->defaultInputDeviceUID(); });
    auto listingDevices = lister->inputDevices();
    auto listedDevices = co_await std::move(listingDevices);
    const std::vector<InputDeviceDescriptor> devices = listedDevices.value_or(std::vector<InputDeviceDescriptor>{});
    const std::optional<std::string> defaultUID = co_await readingDefault.value();

    ResolvedMicrophones resolved;
    resolved.systemDefault.availability = SourceAvailability::unavailable(SafeSourceFailureCategory::sourceUnavailable);
    for (const auto& device : devices) {
        if (device.inputChannelCount <= 0 || device.isPrivateAggregate)
            continue;
        auto reference = MicrophoneSourceReference::device(device.deviceUID, device.displayName);
        if (defaultUID && device.deviceUID == *defaultUID && !resolved.systemDefault.resolvedDeviceReference) {
            resolved.systemDefault =
                SystemDefaultMicrophoneCandidate{reference, device.displayName, SourceAvailability::available()};
        }
        resolved.candidates.push_back(MicrophoneCandidate{
            std::move(reference),
            device.displayName,
            device.manufacturer,
            device.transportKind,
            device.isConnected,
            device.isAlive,
            device.inputChannelCount,
            device.isConnected && device.isAlive
                ? SourceAvailability::available()
                : SourceAvailability::unavailable(SafeSourceFailureCategory::sourceUnavailable),
        });
    }
    // Devices with identical names keep the lister's order.
    std::ranges::stable_sort(resolved.candidates, [](const MicrophoneCandidate& a, const MicrophoneCandidate& b) {
        auto order = byDisplayName(a.displayName, b.displayName);
        if (order != 0)
            return order < 0;
        return plainlyBefore(a.displayName, b.displayName);
    });
    co_return resolved;
}

}  // namespace velmora::capture
