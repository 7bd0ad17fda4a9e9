#pragma once
// Which application a process or a playing stream belongs to. The desktop starts each application
// in a systemd unit named after its desktop entry ("app-gnome-org.gnome.Totem-4711.scope"); that
// name is the application's identifier where it exists, and what the sound server's client says
// of itself where it does not.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::audio {

struct PulseClient;
struct PulseSinkInput;

// The desktop application identifier in a systemd unit name: "app[-<launcher>]-<id>-<random>.scope"
// or "app[-<launcher>]-<id>[@<random>].service", with the unit escaping ("\x2d") undone. Nothing for
// any other unit.
std::optional<std::string> desktopApplicationIdFromUnit(std::string_view unitName);

// The same from the text of /proc/<pid>/cgroup: the unit the process's own cgroup is named after.
std::optional<std::string> desktopApplicationIdFromCgroup(std::string_view cgroupText);

std::optional<std::string> desktopApplicationIdOfProcess(std::int32_t processId,
                                                         const std::filesystem::path& procRoot = "/proc");

struct DesktopApplicationProcess {
    std::int32_t processId = 0;
    std::string applicationId;

    bool operator==(const DesktopApplicationProcess&) const = default;
};

// The processes that run in a desktop application's unit, in ascending process id.
std::vector<DesktopApplicationProcess> desktopApplicationProcesses(const std::filesystem::path& procRoot = "/proc");

// What a client or stream tells of its program, and what the desktop knows of its process.
struct ApplicationFacts {
    std::optional<std::int32_t> processId;
    std::optional<std::string> applicationId;  // `application.id`
    std::optional<std::string> binary;  // `application.process.binary`
    std::optional<std::string> applicationName;  // `application.name`
};

ApplicationFacts factsOf(const PulseClient& client);
ApplicationFacts factsOf(const PulseSinkInput& input);
// A stream's facts, each one it does not carry taken from its client: a program that plays
// through PipeWire's own interface puts its process only on its client, not on its streams.
ApplicationFacts factsOf(const PulseSinkInput& input, const PulseClient* client);

// Whether a client is a part of the sound server itself (PipeWire's daemon, its Pulse server, the
// session manager): those play no application's audio. Told by the program, not by the protocol:
// players that use PipeWire's own interface (pw-cat) carry no `client.api` either.
bool isSoundServerClient(const PulseClient& client);
// Whether the client is PipeWire's session manager (WirePlumber, or the older media session),
// which links every stream to its device.
bool isSessionManagerClient(const PulseClient& client);

// The application identifier: the desktop unit's, else `application.id`, else the binary's name,
// else `application.name`; nothing when none is known.
std::optional<std::string> applicationIdentity(const ApplicationFacts& facts,
                                               const std::filesystem::path& procRoot = "/proc");

}  // namespace velmora::audio
