#include "capture/catalog/catalog_values.hpp"

#include "platform/json/json.hpp"

#include <boost/container_hash/hash.hpp>

#include <variant>

template <>
struct velmora::json::EnumStrings<velmora::capture::TransportKind> {
    using K = velmora::capture::TransportKind;
    static constexpr std::array values{
        std::pair{K::builtIn, std::string_view{"builtIn"}}, std::pair{K::usb, std::string_view{"usb"}},
        std::pair{K::bluetooth, std::string_view{"bluetooth"}}, std::pair{K::virtualDevice, std::string_view{"virtual"}},
        std::pair{K::other, std::string_view{"other"}}};
};

template <>
struct velmora::json::EnumStrings<velmora::capture::CatalogFreshness> {
    using F = velmora::capture::CatalogFreshness;
    static constexpr std::array values{std::pair{F::fresh, std::string_view{"fresh"}},
                                       std::pair{F::stale, std::string_view{"stale"}},
                                       std::pair{F::refreshing, std::string_view{"refreshing"}}};
};

namespace velmora::capture {

namespace {

// Field-by-field hashing: every field goes in, in declaration order.
struct Hasher {
    std::size_t seed = 0;

    template <class T>
    Hasher& add(const T& value)
    {
        boost::hash_combine(seed, value);
        return *this;
    }
    template <class T>
    Hasher& add(const std::optional<T>& value)
    {
        add(value.has_value());
        if (value) add(*value);
        return *this;
    }
    template <class T>
    Hasher& addAll(const T& range)
    {
        add(range.size());
        for (const auto& element : range) add(element);
        return *this;
    }
    Hasher& add(std::string_view value) { return add(std::hash<std::string_view>{}(value)); }
    Hasher& add(const SourceAvailability& value) { return add(hashValue(value)); }
    Hasher& add(TransportKind value) { return add(toString(value)); }
    Hasher& add(CatalogFreshness value) { return add(toString(value)); }
    Hasher& add(const ApplicationSourceReference& value) { return add(value.bundleIdentifier).add(value.displayNameSnapshot); }
    Hasher& add(const MicrophoneSourceReference& value)
    {
        add(value.value.index());
        if (const auto* device = std::get_if<MicrophoneSourceReference::Device>(&value.value)) {
            add(device->deviceUID).add(device->displayNameSnapshot);
        }
        return *this;
    }
};

}  // namespace

std::string_view toString(SourceAvailability::Kind kind)
{
    switch (kind) {
    case SourceAvailability::Kind::available: return "available";
    case SourceAvailability::Kind::permissionRequired: return "permissionRequired";
    case SourceAvailability::Kind::resolving: return "resolving";
    case SourceAvailability::Kind::unavailable: return "unavailable";
    case SourceAvailability::Kind::refreshFailed: return "refreshFailed";
    }
    return "unknown";
}

std::size_t hashValue(const SourceAvailability& availability)
{
    Hasher hasher;
    hasher.add(static_cast<int>(availability.kind)).add(availability.failure.has_value());
    if (availability.failure) hasher.add(static_cast<int>(*availability.failure));
    return hasher.seed;
}

std::string_view toString(TransportKind kind) { return json::enumToString(kind); }

std::optional<TransportKind> transportKindFromString(std::string_view text)
{
    return json::enumFromString<TransportKind>(text);
}

std::string_view toString(CatalogFreshness freshness) { return json::enumToString(freshness); }

std::optional<CatalogFreshness> catalogFreshnessFromString(std::string_view text)
{
    return json::enumFromString<CatalogFreshness>(text);
}

std::size_t hashValue(const CatalogVisibleApplication& value)
{
    return Hasher{}.add(value.bundleIdentifier).add(value.displayName).add(value.processID).seed;
}

std::size_t hashValue(const AudioProcessDescriptor& value)
{
    return Hasher{}.add(value.objectID).add(value.processID).seed;
}

std::size_t hashValue(const InputDeviceDescriptor& value)
{
    return Hasher{}
        .add(value.deviceUID)
        .add(value.displayName)
        .add(value.manufacturer)
        .add(value.transportKind)
        .add(value.isConnected)
        .add(value.isAlive)
        .add(value.inputChannelCount)
        .add(value.isPrivateAggregate)
        .seed;
}

std::size_t hashValue(const LogicalApplicationCandidate& value)
{
    return Hasher{}
        .add(value.reference)
        .add(value.displayName)
        .addAll(value.mainProcessIDs)
        .addAll(value.captureBundleIdentifiers)
        .addAll(value.captureProcessObjectIDs)
        .add(value.availability)
        .add(value.disambiguationText)
        .seed;
}

std::size_t hashValue(const MicrophoneCandidate& value)
{
    return Hasher{}
        .add(value.reference)
        .add(value.displayName)
        .add(value.manufacturer)
        .add(value.transportKind)
        .add(value.isConnected)
        .add(value.isAlive)
        .add(value.inputChannelCount)
        .add(value.availability)
        .seed;
}

std::size_t hashValue(const SystemDefaultMicrophoneCandidate& value)
{
    return Hasher{}.add(value.resolvedDeviceReference).add(value.resolvedDisplayName).add(value.availability).seed;
}

std::size_t hashValue(const SourceCatalogSnapshot& value)
{
    Hasher hasher;
    hasher.add(value.observationEpoch).add(value.generation).add(value.applications.size());
    for (const auto& application : value.applications) hasher.add(hashValue(application));
    hasher.add(value.microphones.size());
    for (const auto& microphone : value.microphones) hasher.add(hashValue(microphone));
    return hasher.add(hashValue(value.systemDefaultMicrophone))
        .add(value.applicationPermission)
        .add(value.microphonePermission)
        .add(value.freshness)
        .seed;
}

}  // namespace velmora::capture
