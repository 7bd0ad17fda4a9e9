#include "platform/audio/application_identity.hpp"

#include "platform/audio/pulse_devices.hpp"
#include "platform/files/files.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace velmora::audio {

namespace {

// Undoes systemd's unit-name escaping ("\x2d" for '-'); nothing when an escape is malformed.
std::optional<std::string> unescapeUnit(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x')
            return std::nullopt;
        unsigned value = 0;
        auto digits = text.substr(i + 2, 2);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (error != std::errc{} || end != digits.data() + digits.size() || value == 0)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

// A process may end at any moment, also between the open and the read (ESRCH): its file then
// reads as empty, like that of one that ended before.
std::string readProcFile(const std::filesystem::path& path)
{
    constexpr std::size_t limit = 64 * 1024;
    return files::readFile(path, limit).value_or(std::string());
}

}  // namespace

std::optional<std::string> desktopApplicationIdFromUnit(std::string_view unitName)
{
    constexpr std::string_view prefix = "app-";
    if (!unitName.starts_with(prefix))
        return std::nullopt;
    std::string_view body;
    if (unitName.ends_with(".scope")) {
        body = unitName.substr(prefix.size(), unitName.size() - prefix.size() - 6);
        // A scope's name ends in a random part of its own.
        auto dash = body.rfind('-');
        if (dash == std::string_view::npos)
            return std::nullopt;
        body = body.substr(0, dash);
    } else if (unitName.ends_with(".service")) {
        body = unitName.substr(prefix.size(), unitName.size() - prefix.size() - 8);
        if (auto at = body.find('@'); at != std::string_view::npos)
            body = body.substr(0, at);
    } else {
        return std::nullopt;
    }
    // Dashes inside the identifier are escaped, so a dash left here ends the launcher's name.
    if (auto dash = body.find('-'); dash != std::string_view::npos)
        body = body.substr(dash + 1);
    if (body.empty())
        return std::nullopt;
    auto id = unescapeUnit(body);
    if (!id || id->empty())
        return std::nullopt;
    return id;
}

std::optional<std::string> desktopApplicationIdFromCgroup(std::string_view cgroupText)
{
    // The unified hierarchy's line ("0::/user.slice/.../app-x-1.scope"), else systemd's own.
    std::string_view path;
    std::string_view fallback;
    std::size_t position = 0;
    while (position < cgroupText.size()) {
        auto end = cgroupText.find('\n', position);
        if (end == std::string_view::npos)
            end = cgroupText.size();
        auto line = cgroupText.substr(position, end - position);
        position = end + 1;
        if (line.starts_with("0::")) {
            path = line.substr(3);
        } else if (auto named = line.find(":name=systemd:"); named != std::string_view::npos) {
            fallback = line.substr(named + 14);
        }
    }
    if (path.empty() || path == "/")
        path = fallback;
    // The nearest enclosing application unit: a process may sit in a sub-group of its scope.
    while (!path.empty()) {
        auto slash = path.rfind('/');
        auto leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (auto id = desktopApplicationIdFromUnit(leaf))
            return id;
        if (slash == std::string_view::npos)
            break;
        path = path.substr(0, slash);
    }
    return std::nullopt;
}

std::optional<std::string> desktopApplicationIdOfProcess(std::int32_t processId, const std::filesystem::path& procRoot)
{
    if (processId <= 0)
        return std::nullopt;
    return desktopApplicationIdFromCgroup(readProcFile(procRoot / std::to_string(processId) / "cgroup"));
}

std::vector<DesktopApplicationProcess> desktopApplicationProcesses(const std::filesystem::path& procRoot)
{
    std::vector<DesktopApplicationProcess> processes;
    // Processes come and go while the folder is read: a step that fails ends the walk with what it
    // found, never with an exception.
    std::error_code error;
    for (std::filesystem::directory_iterator entries(procRoot, error), last; !error && entries != last;
         entries.increment(error)) {
        auto name = entries->path().filename().string();
        std::int32_t pid = 0;
        auto [end, parseError] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parseError != std::errc{} || end != name.data() + name.size() || pid <= 0)
            continue;
        if (auto id = desktopApplicationIdOfProcess(pid, procRoot))
            processes.push_back({pid, std::move(*id)});
    }
    std::ranges::sort(processes, {}, &DesktopApplicationProcess::processId);
    return processes;
}

ApplicationFacts factsOf(const PulseClient& client)
{
    ApplicationFacts facts{client.processId, client.applicationId, client.binary, client.applicationName};
    if (!facts.applicationName && !client.name.empty())
        facts.applicationName = client.name;
    return facts;
}

ApplicationFacts factsOf(const PulseSinkInput& input)
{
    return ApplicationFacts{input.processId, input.applicationId, input.binary, input.applicationName};
}

ApplicationFacts factsOf(const PulseSinkInput& input, const PulseClient* client)
{
    auto facts = factsOf(input);
    if (client == nullptr)
        return facts;
    const auto own = factsOf(*client);
    if (!facts.processId)
        facts.processId = own.processId;
    if (!facts.applicationId)
        facts.applicationId = own.applicationId;
    if (!facts.binary)
        facts.binary = own.binary;
    if (!facts.applicationName)
        facts.applicationName = own.applicationName;
    return facts;
}

bool isSoundServerClient(const PulseClient& client)
{
    static constexpr std::array<std::string_view, 5> serverPrograms = {"pipewire", "pipewire-pulse", "wireplumber",
                                                                       "pipewire-media-session", "pulseaudio"};
    return client.binary && std::ranges::find(serverPrograms, *client.binary) != serverPrograms.end();
}

bool isSessionManagerClient(const PulseClient& client)
{
    return client.binary && (*client.binary == "wireplumber" || *client.binary == "pipewire-media-session");
}

std::optional<std::string> applicationIdentity(const ApplicationFacts& facts, const std::filesystem::path& procRoot)
{
    if (facts.processId) {
        if (auto id = desktopApplicationIdOfProcess(*facts.processId, procRoot))
            return id;
    }
    if (facts.applicationId)
        return facts.applicationId;
    if (facts.binary)
        return facts.binary;
    return facts.applicationName;
}

}  // namespace velmora::audio
