#pragma once
// The values of the audio source catalog: what the system's listers report (visible applications,
// the sound server's client processes, input devices), what the catalog makes of them (one
// candidate per application, one per usable input device, the resolved default microphone) and
// the snapshot that carries it all, with both permission states, to its readers.
//
// Plain immutable values, compared and hashed field by field (sets as sets, lists in order).

#include "capture/catalog/source_availability.hpp"
#include "capture/selection/audio_source_selection.hpp"
#include "capture/source_control/source_control_types.hpp"
#include "platform/hash/member_hash.hpp"

#include <array>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velmora::capture {

// How an input device is attached. `virtualDevice` is the raw string "virtual".
enum class TransportKind { builtIn, usb, bluetooth, virtualDevice, other };

inline constexpr std::array<TransportKind, 5> allTransportKinds = {TransportKind::builtIn, TransportKind::usb,
                                                                   TransportKind::bluetooth,
                                                                   TransportKind::virtualDevice, TransportKind::other};

std::string_view toString(TransportKind kind);
// Nothing for any text that is not exactly one of the raw strings.
std::optional<TransportKind> transportKindFromString(std::string_view text);

enum class CatalogFreshness { fresh, stale, refreshing };

std::string_view toString(CatalogFreshness freshness);
std::optional<CatalogFreshness> catalogFreshnessFromString(std::string_view text);

// One running application as the application lister reports it.
struct CatalogVisibleApplication {
    std::string bundleIdentifier;  // the application identifier; never empty
    std::string displayName;
    std::int32_t processID = 0;

    auto tie() const { return std::tie(bundleIdentifier, displayName, processID); }
    friend bool operator==(const CatalogVisibleApplication& a, const CatalogVisibleApplication& b)
    {
        return a.tie() == b.tie();
    }
};

// One process that the sound server knows as a client. Its object identifier is its process id.
struct AudioProcessDescriptor {
    std::uint32_t objectID = 0;
    std::int32_t processID = 0;

    auto tie() const { return std::tie(objectID, processID); }
    friend bool operator==(const AudioProcessDescriptor& a, const AudioProcessDescriptor& b)
    {
        return a.tie() == b.tie();
    }
};

// One input device (a source that is not a monitor) as the input-device lister reports it.
struct InputDeviceDescriptor {
    std::string deviceUID;  // the source's name
    std::string displayName;
    std::optional<std::string> manufacturer;
    TransportKind transportKind = TransportKind::other;
    bool isConnected = true;
    bool isAlive = true;
    int inputChannelCount = 0;
    bool isPrivateAggregate = false;

    auto tie() const
    {
        return std::tie(deviceUID, displayName, manufacturer, transportKind, isConnected, isAlive, inputChannelCount,
                        isPrivateAggregate);
    }
    friend bool operator==(const InputDeviceDescriptor& a, const InputDeviceDescriptor& b)
    {
        return a.tie() == b.tie();
    }
};

// One capturable application: every process of one application identifier, with the client
// processes below them that make its sound.
struct LogicalApplicationCandidate {
    ApplicationSourceReference reference;
    std::string displayName;
    std::set<std::int32_t> mainProcessIDs;
    std::set<std::string> captureBundleIdentifiers;
    std::vector<std::uint32_t> captureProcessObjectIDs;  // ascending, no repeats
    SourceAvailability availability;
    std::optional<std::string> disambiguationText;

    auto tie() const
    {
        return std::tie(reference, displayName, mainProcessIDs, captureBundleIdentifiers, captureProcessObjectIDs,
                        availability, disambiguationText);
    }
    friend bool operator==(const LogicalApplicationCandidate& a, const LogicalApplicationCandidate& b)
    {
        return a.tie() == b.tie();
    }
};

// One usable input device.
struct MicrophoneCandidate {
    MicrophoneSourceReference reference;  // always the device case
    std::string displayName;
    std::optional<std::string> manufacturer;
    TransportKind transportKind = TransportKind::other;
    bool isConnected = true;
    bool isAlive = true;
    int inputChannelCount = 0;
    SourceAvailability availability;

    auto tie() const
    {
        return std::tie(reference, displayName, manufacturer, transportKind, isConnected, isAlive, inputChannelCount,
                        availability);
    }
    friend bool operator==(const MicrophoneCandidate& a, const MicrophoneCandidate& b) { return a.tie() == b.tie(); }
};

// The system default input, resolved against the usable devices.
struct SystemDefaultMicrophoneCandidate {
    std::optional<MicrophoneSourceReference> resolvedDeviceReference;
    std::optional<std::string> resolvedDisplayName;
    SourceAvailability availability;

    auto tie() const { return std::tie(resolvedDeviceReference, resolvedDisplayName, availability); }
    friend bool operator==(const SystemDefaultMicrophoneCandidate& a, const SystemDefaultMicrophoneCandidate& b)
    {
        return a.tie() == b.tie();
    }
};

// What can be captured now: the one value the catalog publishes.
struct SourceCatalogSnapshot {
    std::int64_t observationEpoch = 0;
    std::int64_t generation = 0;  // strictly increasing over one catalog's life, from 1
    std::vector<LogicalApplicationCandidate> applications;
    std::vector<MicrophoneCandidate> microphones;
    SystemDefaultMicrophoneCandidate systemDefaultMicrophone;
    SourceAvailability applicationPermission;
    SourceAvailability microphonePermission;
    CatalogFreshness freshness = CatalogFreshness::fresh;

    auto tie() const
    {
        return std::tie(observationEpoch, generation, applications, microphones, systemDefaultMicrophone,
                        applicationPermission, microphonePermission, freshness);
    }
    friend bool operator==(const SourceCatalogSnapshot& a, const SourceCatalogSnapshot& b)
    {
        return a.tie() == b.tie();
    }
};

}  // namespace velmora::capture

VELMORA_HASH_BY_TIE(velmora::capture::CatalogVisibleApplication)
VELMORA_HASH_BY_TIE(velmora::capture::AudioProcessDescriptor)
VELMORA_HASH_BY_TIE(velmora::capture::InputDeviceDescriptor)
VELMORA_HASH_BY_TIE(velmora::capture::LogicalApplicationCandidate)
VELMORA_HASH_BY_TIE(velmora::capture::MicrophoneCandidate)
VELMORA_HASH_BY_TIE(velmora::capture::SystemDefaultMicrophoneCandidate)
VELMORA_HASH_BY_TIE(velmora::capture::SourceCatalogSnapshot)
