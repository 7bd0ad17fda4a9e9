#pragma once
// What the audio source catalog asks of the system, one small interface per question. The system's
// own providers are in system_providers.hpp; tests give their own.

#include "capture/catalog/catalog_values.hpp"
#include "runtime/cancellation.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::capture {

class ApplicationCatalogListing {
public:
    virtual ~ApplicationCatalogListing() = default;
    // The visible running applications; throws when they cannot be listed.
    virtual runtime::Awaitable<std::vector<CatalogVisibleApplication>> visibleApplications() = 0;
};

class AudioProcessCatalogListing {
public:
    virtual ~AudioProcessCatalogListing() = default;
    // The processes the sound server knows; nothing when the query did not finish in time.
    virtual runtime::Awaitable<std::optional<std::vector<AudioProcessDescriptor>>> audioProcesses() = 0;
};

class InputDeviceCatalogListing {
public:
    virtual ~InputDeviceCatalogListing() = default;
    // The input devices; nothing when the query did not finish in time.
    virtual runtime::Awaitable<std::optional<std::vector<InputDeviceDescriptor>>> inputDevices() = 0;
    // The default input's identifier; nothing when there is none, it cannot be read, or time ran out.
    virtual runtime::Awaitable<std::optional<std::string>> defaultInputDeviceUID() = 0;
};

class TapCapabilityProbing {
public:
    virtual ~TapCapabilityProbing() = default;
    // Whether the audio of these applications and processes can be captured now; nothing when the
    // probe did not answer in time.
    virtual runtime::Awaitable<std::optional<SourceAvailability>>
    captureAvailability(std::set<std::string> bundleIdentifiers, std::vector<std::uint32_t> processObjectIDs) = 0;
};

class ProcessAncestryResolving {
public:
    virtual ~ProcessAncestryResolving() = default;
    // Nearest parent first, at most 32, never 0 or 1, cut before a parent that started after its
    // child (a reused process id).
    virtual std::vector<std::int32_t> ancestorProcessIDs(std::int32_t processID) const = 0;
};

}  // namespace velmora::capture
