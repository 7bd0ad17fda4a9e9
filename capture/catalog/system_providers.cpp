#include "capture/catalog/system_providers.hpp"

#include "capture/catalog/bounded_audio_query.hpp"
#include "capture/catalog/desktop_entries.hpp"
#include "platform/audio/application_identity.hpp"
#include "platform/audio/process_ancestry.hpp"
#include "platform/log/log.hpp"

#include <unistd.h>

#include <map>
#include <set>
#include <stdexcept>

namespace velmora::capture {

namespace {

using core::SafeSourceFailureCategory;

constexpr auto permissionProbeLimit = std::chrono::milliseconds(1500);

std::int32_t ownProcessId() { return static_cast<std::int32_t>(::getpid()); }

std::vector<CatalogVisibleApplication> listVisibleApplications(audio::SharedPulseConnection& shared,
                                                               const std::filesystem::path& procRoot,
                                                               DesktopEntryNames& entries)
{
    auto connection = shared.get();
    auto clients = connection->listClients();
    auto inputs = connection->listSinkInputs();
    return visibleApplicationsOf(clients, inputs, ownProcessId(), procRoot, entries);
}

std::vector<AudioProcessDescriptor> listClientProcesses(audio::SharedPulseConnection& shared)
{
    std::vector<AudioProcessDescriptor> processes;
    std::set<std::int32_t> seen;
    for (const auto& client : shared.get()->listClients()) {
        if (!client.processId || *client.processId <= 0 || !seen.insert(*client.processId).second)
            continue;
        processes.push_back(AudioProcessDescriptor{static_cast<std::uint32_t>(*client.processId), *client.processId});
    }
    return processes;
}

std::vector<InputDeviceDescriptor> listInputDevices(audio::SharedPulseConnection& shared)
{
    std::vector<InputDeviceDescriptor> devices;
    for (const auto& source : shared.get()->listInputSources()) {
        if (source.name.empty() || source.channels < 1)
            continue;
        devices.push_back(InputDeviceDescriptor{
            .deviceUID = source.name,
            .displayName = source.description.empty() ? source.name : source.description,
            .manufacturer = source.vendor,
            .transportKind = transportKindOf(source),
            .isConnected = true,
            .isAlive = true,
            .inputChannelCount = static_cast<int>(source.channels),
            .isPrivateAggregate = false,
        });
    }
    return devices;
}

// A query whose failure is no answer at all.
template <class T>
runtime::Awaitable<std::optional<T>> answerOrNothing(const SystemProviderContext& context,
                                                     std::chrono::nanoseconds limit, std::function<T()> query,
                                                     const char* what)
{
    std::optional<T> answer;
    try {
        auto operation = boundedAudioQuery<T>(context.queryPool, context.clock, limit, std::move(query));
        answer = co_await std::move(operation);
    } catch (const audio::AudioError& error) {
        log::info(log::Category::capture, "event=catalogQueryFailed query={} kind={} pulse={}", what,
                  audio::toString(error.kind()), error.pulseError());
    }
    if (!answer)
        log::info(log::Category::capture, "event=catalogQueryUnanswered query={}", what);
    co_return answer;
}

}  // namespace

std::vector<CatalogVisibleApplication> visibleApplicationsOf(const std::vector<audio::PulseClient>& clients,
                                                             const std::vector<audio::PulseSinkInput>& inputs,
                                                             std::int32_t self, const std::filesystem::path& procRoot,
                                                             DesktopEntryNames& entries)
{
    std::set<std::uint32_t> playingClients;
    std::set<std::int32_t> playingProcesses;
    for (const auto& input : inputs) {
        if (input.clientIndex)
            playingClients.insert(*input.clientIndex);
        if (input.processId)
            playingProcesses.insert(*input.processId);
    }
    const auto ownApplication = audio::desktopApplicationIdOfProcess(self, procRoot);

    // One name per application, so that all its processes show it alike.
    std::map<std::string, std::string> names;
    auto nameOf = [&](const std::string& id, const std::optional<std::string>& clientName) {
        auto found = names.find(id);
        if (found != names.end())
            return found->second;
        auto name = entries.displayName(id);
        if (!name)
            name = clientName ? *clientName : id;
        return names.emplace(id, *name).first->second;
    };

    std::vector<CatalogVisibleApplication> applications;
    std::set<std::pair<std::string, std::int32_t>> seen;
    std::set<std::string> listed;
    auto add = [&](const std::string& id, std::int32_t pid, const std::optional<std::string>& clientName) {
        if (pid == self || (ownApplication && id == *ownApplication))
            return;
        if (!seen.emplace(id, pid).second)
            return;
        listed.insert(id);
        applications.push_back(CatalogVisibleApplication{id, nameOf(id, clientName), pid});
    };
    // Every client process that plays is listed under its application: helpers the desktop
    // started apart from the application's first process still group with it. One that has ended
    // since the server named it (a browser's processes come and go) is left out.
    for (const auto& client : clients) {
        if (!client.processId || audio::isSoundServerClient(client))
            continue;
        if (!playingClients.contains(client.index) && !playingProcesses.contains(*client.processId))
            continue;
        auto facts = audio::factsOf(client);
        auto id = audio::applicationIdentity(facts, procRoot);
        if (id && audio::processRuns(*client.processId, procRoot))
            add(*id, *client.processId, facts.applicationName);
    }
    // Applications that play nothing yet, by the first process of their unit.
    for (const auto& process : audio::desktopApplicationProcesses(procRoot)) {
        if (!listed.contains(process.applicationId))
            add(process.applicationId, process.processId, std::nullopt);
    }
    return applications;
}

TransportKind transportKindOf(const audio::PulseSource& source)
{
    if (source.bus) {
        const auto& bus = *source.bus;
        if (bus == "pci" || bus == "isa" || bus == "platform")
            return TransportKind::builtIn;
        if (bus == "usb" || bus == "firewire" || bus == "thunderbolt")
            return TransportKind::usb;
        if (bus == "bluetooth")
            return TransportKind::bluetooth;
        return TransportKind::other;
    }
    // Without a bus: a source the server made of other sources is virtual.
    if (source.deviceClass && (*source.deviceClass == "filter" || *source.deviceClass == "abstract")) {
        return TransportKind::virtualDevice;
    }
    return TransportKind::other;
}

RunningApplicationLister::RunningApplicationLister(SystemProviderContext context, std::chrono::nanoseconds timeout)
    : context_(std::move(context)), timeout_(timeout), entries_(DesktopEntryNames::fromEnvironment())
{
}

runtime::Awaitable<std::vector<CatalogVisibleApplication>> RunningApplicationLister::visibleApplications()
{
    std::function<std::vector<CatalogVisibleApplication>()> query = [connection = context_.connection,
                                                                     procRoot = context_.procRoot, entries = entries_] {
        return listVisibleApplications(*connection, procRoot, *entries);
    };
    auto operation = boundedAudioQuery(context_.queryPool, context_.clock, timeout_, std::move(query));
    auto applications = co_await std::move(operation);
    if (!applications)
        throw std::runtime_error("the application listing did not finish in time");
    co_return std::move(*applications);
}

PulseProcessLister::PulseProcessLister(SystemProviderContext context, std::chrono::nanoseconds timeout)
    : context_(std::move(context)), timeout_(timeout)
{
}

runtime::Awaitable<std::optional<std::vector<AudioProcessDescriptor>>> PulseProcessLister::audioProcesses()
{
    std::function<std::vector<AudioProcessDescriptor>()> query = [connection = context_.connection] {
        return listClientProcesses(*connection);
    };
    auto operation = answerOrNothing(context_, timeout_, std::move(query), "processes");
    co_return co_await std::move(operation);
}

PulseInputDeviceLister::PulseInputDeviceLister(SystemProviderContext context, std::chrono::nanoseconds timeout)
    : context_(std::move(context)), timeout_(timeout)
{
}

runtime::Awaitable<std::optional<std::vector<InputDeviceDescriptor>>> PulseInputDeviceLister::inputDevices()
{
    std::function<std::vector<InputDeviceDescriptor>()> query = [connection = context_.connection] {
        return listInputDevices(*connection);
    };
    auto operation = answerOrNothing(context_, timeout_, std::move(query), "inputDevices");
    co_return co_await std::move(operation);
}

runtime::Awaitable<std::optional<std::string>> PulseInputDeviceLister::defaultInputDeviceUID()
{
    std::function<std::string()> query = [connection = context_.connection] {
        return connection->get()->serverInfo().defaultSourceName;
    };
    auto operation = answerOrNothing(context_, timeout_, std::move(query), "defaultInput");
    auto name = co_await std::move(operation);
    if (!name || name->empty())
        co_return std::nullopt;
    co_return name;
}

PulseTapCapabilityProbe::PulseTapCapabilityProbe(SystemProviderContext context, std::chrono::nanoseconds timeout)
    : context_(std::move(context)), timeout_(timeout)
{
}

runtime::Awaitable<std::optional<SourceAvailability>>
PulseTapCapabilityProbe::captureAvailability(std::set<std::string>, std::vector<std::uint32_t>)
{
    std::function<SourceAvailability()> query = [connection = context_.connection] {
        try {
            connection->get();
            return SourceAvailability::available();
        } catch (const audio::AudioError& error) {
            if (error.kind() == audio::AudioErrorKind::permissionDenied)
                return SourceAvailability::permissionRequired();
            throw;
        }
    };
    auto operation = answerOrNothing(context_, timeout_, std::move(query), "captureCapability");
    co_return co_await std::move(operation);
}

std::vector<std::int32_t> ProcAncestryResolver::ancestorProcessIDs(std::int32_t processID) const
{
    return audio::ancestorProcessIds(processID, procRoot_);
}

runtime::Awaitable<SourceAvailability> systemAudioAuthorization(SystemProviderContext context)
{
    std::function<SourceAvailability()> query = [connection = context.connection] {
        try {
            connection->get();
            return SourceAvailability::available();
        } catch (const audio::AudioError& error) {
            if (error.kind() == audio::AudioErrorKind::permissionDenied)
                return SourceAvailability::permissionRequired();
            return SourceAvailability::refreshFailed(SafeSourceFailureCategory::audioServerUnavailable);
        }
    };
    auto operation = boundedAudioQuery(context.queryPool, context.clock, permissionProbeLimit, std::move(query));
    auto answer = co_await std::move(operation);
    // Reaching the server is all this asks: a server that did not answer in time (hung, or one that
    // admits this client but shows it nothing) is the server failing, not the source list.
    co_return answer.value_or(SourceAvailability::refreshFailed(SafeSourceFailureCategory::audioServerUnavailable));
}

SourceAvailability microphoneAuthorization(const audio::SharedPulseConnection& connection)
{
    auto current = connection.current();
    if (current && current->microphoneAuthorization() == audio::MicrophoneAuthorization::denied) {
        return SourceAvailability::permissionRequired();
    }
    return SourceAvailability::available();
}

std::shared_ptr<AudioSourceCatalog> makeSystemCatalog(std::shared_ptr<SourceControlGenerationGate> generationGate,
                                                      runtime::Executor executor, SystemProviderContext context)
{
    using std::chrono::milliseconds;
    AudioSourceCatalog::Configuration configuration{
        .generationGate = std::move(generationGate),
        .applicationLister = std::make_shared<RunningApplicationLister>(context, milliseconds(1000)),
        .audioProcessLister = std::make_shared<PulseProcessLister>(context, milliseconds(1000)),
        .inputDeviceLister = std::make_shared<PulseInputDeviceLister>(context, milliseconds(1000)),
        .capabilityProbe = std::make_shared<PulseTapCapabilityProbe>(context, milliseconds(1500)),
        .processAncestry = std::make_shared<ProcAncestryResolver>(context.procRoot),
        .systemAudioAuthorization = [context] { return systemAudioAuthorization(context); },
        .microphoneAuthorization = [connection = context.connection] { return microphoneAuthorization(*connection); },
        .refreshDeadline = std::chrono::seconds(2),
        .diagnosticsPort = std::nullopt,
    };
    auto clock = context.clock;
    return AudioSourceCatalog::make(std::move(executor), std::move(clock), std::move(configuration));
}

}  // namespace velmora::capture
