#pragma once
// The system's providers behind the catalog's questions, over the sound server and /proc: the
// running applications (the server's clients and the desktop's application units), the client
// processes, the input devices and the default input, the capture capability, process ancestry and
// both permissions; and the factory that builds the catalog with them. Every server query runs on
// the query pool under a time limit.

#include "capture/catalog/audio_source_catalog.hpp"
#include "capture/catalog/catalog_providers.hpp"
#include "capture/catalog/desktop_entries.hpp"
#include "platform/audio/pulse_devices.hpp"
#include "platform/audio/shared_pulse_connection.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace velmora::capture {

// What every system provider shares.
struct SystemProviderContext {
    std::shared_ptr<audio::SharedPulseConnection> connection;
    runtime::Executor queryPool;  // a small pool of its own: a stalled query must not starve others
    std::shared_ptr<runtime::Clock> clock;
    std::filesystem::path procRoot = "/proc";
};

// How a source is attached, from its `device.bus` (and, without one, its `device.class`).
TransportKind transportKindOf(const audio::PulseSource& source);

// What RunningApplicationLister lists, from the server's clients and sink inputs and the processes
// under `procRoot`; `self` is this process. A process that ends meanwhile, at whichever of its
// files, is left out; it never fails the listing.
std::vector<CatalogVisibleApplication> visibleApplicationsOf(const std::vector<audio::PulseClient>& clients,
                                                             const std::vector<audio::PulseSinkInput>& inputs,
                                                             std::int32_t self, const std::filesystem::path& procRoot,
                                                             DesktopEntryNames& entries);

// The server's clients with a process that have a playback stream (each under its application
// identifier), but the server's own parts (isSoundServerClient), and one process of every desktop
// application unit that has no such client yet; never this process nor its own application. A
// program that only watches or records (pactl subscribe, a recorder, a loopback whose stream the
// server does not tie to it) has nothing to capture. Display names come from the desktop entry, else from the client's
// name. Throws when the server cannot be asked in time.
class RunningApplicationLister final : public ApplicationCatalogListing {
public:
    RunningApplicationLister(SystemProviderContext context, std::chrono::nanoseconds timeout);
    runtime::Awaitable<std::vector<CatalogVisibleApplication>> visibleApplications() override;

private:
    SystemProviderContext context_;
    std::chrono::nanoseconds timeout_;
    // Read from the environment when the lister is made; kept between refreshes.
    std::shared_ptr<DesktopEntryNames> entries_;
};

// The server's client processes; a process is its own object identifier.
class PulseProcessLister final : public AudioProcessCatalogListing {
public:
    PulseProcessLister(SystemProviderContext context, std::chrono::nanoseconds timeout);
    runtime::Awaitable<std::optional<std::vector<AudioProcessDescriptor>>> audioProcesses() override;

private:
    SystemProviderContext context_;
    std::chrono::nanoseconds timeout_;
};

// The sources that are not monitors, by name.
class PulseInputDeviceLister final : public InputDeviceCatalogListing {
public:
    PulseInputDeviceLister(SystemProviderContext context, std::chrono::nanoseconds timeout);
    runtime::Awaitable<std::optional<std::vector<InputDeviceDescriptor>>> inputDevices() override;
    runtime::Awaitable<std::optional<std::string>> defaultInputDeviceUID() override;

private:
    SystemProviderContext context_;
    std::chrono::nanoseconds timeout_;
};

// The server lets any client record any stream's monitor: capture is available while it accepts
// this client, and needs permission when it refuses access. Another failure gives no answer.
class PulseTapCapabilityProbe final : public TapCapabilityProbing {
public:
    PulseTapCapabilityProbe(SystemProviderContext context, std::chrono::nanoseconds timeout);
    runtime::Awaitable<std::optional<SourceAvailability>>
    captureAvailability(std::set<std::string> bundleIdentifiers, std::vector<std::uint32_t> processObjectIDs) override;

private:
    SystemProviderContext context_;
    std::chrono::nanoseconds timeout_;
};

class ProcAncestryResolver final : public ProcessAncestryResolving {
public:
    explicit ProcAncestryResolver(std::filesystem::path procRoot = "/proc") : procRoot_(std::move(procRoot)) { }
    std::vector<std::int32_t> ancestorProcessIDs(std::int32_t processID) const override;

private:
    std::filesystem::path procRoot_;
};

// Available while the server accepts this client, permission required when it refuses access,
// the audio server unavailable when it cannot be reached or does not answer within 1.5 s.
runtime::Awaitable<SourceAvailability> systemAudioAuthorization(SystemProviderContext context);

// Available unless the server refused a record stream of an input device.
SourceAvailability microphoneAuthorization(const audio::SharedPulseConnection& connection);

// The catalog with the system's providers: listers and the default input bounded at 1.0 s, the
// capability probe at 1.5 s, a refresh deadline of 2.0 s and no diagnostics port.
std::shared_ptr<AudioSourceCatalog> makeSystemCatalog(std::shared_ptr<SourceControlGenerationGate> generationGate,
                                                      runtime::Executor executor, SystemProviderContext context);

}  // namespace velmora::capture
