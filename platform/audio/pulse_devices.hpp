#pragma once
// What the sound server reports about itself, its devices, its playing streams and its clients.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::audio {

struct PulseServerInfo {
    std::string defaultSinkName;  // empty when the server has no default sink
    std::string defaultSourceName;  // empty when the server has no default source
    std::string serverName;
    std::string serverVersion;

    bool operator==(const PulseServerInfo&) const = default;
};

struct PulseSink {
    std::uint32_t index = 0;
    std::string name;  // unique while the sink exists
    std::string description;
    std::string monitorSourceName;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;

    bool operator==(const PulseSink&) const = default;
};

struct PulseSource {
    std::uint32_t index = 0;
    std::string name;  // unique while the source exists: the device's identifier
    std::string description;
    std::optional<std::string> bus;  // `device.bus`: "usb", "bluetooth", "pci", ... when known
    bool isMonitor = false;  // the monitor of a sink, not an input device
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::optional<std::string> vendor;  // `device.vendor.name`
    std::optional<std::string> deviceClass;  // `device.class`: "sound", "filter", "abstract", ...

    bool operator==(const PulseSource&) const = default;
};

// One stream playing into a sink.
struct PulseSinkInput {
    std::uint32_t index = 0;
    std::optional<std::uint32_t> clientIndex;
    std::uint32_t sinkIndex = 0;
    std::optional<std::int32_t> processId;  // `application.process.id`
    std::string name;  // the stream's own name
    std::optional<std::string> applicationName;
    std::optional<std::string> applicationId;  // `application.id`
    std::optional<std::string> binary;  // `application.process.binary`
    bool corked = false;

    bool operator==(const PulseSinkInput&) const = default;
};

// One program connected to the server.
struct PulseClient {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::int32_t> processId;  // `application.process.id`
    std::optional<std::string> applicationName;
    std::optional<std::string> applicationId;
    std::optional<std::string> binary;

    bool operator==(const PulseClient&) const = default;
};

// Pulse has no permission prompt: access is authorized unless the server refused a record stream.
enum class MicrophoneAuthorization { authorized, denied };

}  // namespace velmora::audio
