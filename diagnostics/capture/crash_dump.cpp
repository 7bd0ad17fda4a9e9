#include "diagnostics/capture/crash_dump.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <charconv>

namespace velmora::diagnostics {

namespace {

template <class T>
std::optional<T> number(std::string_view text, int base)
{
    T value{};
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value, base);
    if (error != std::errc() || next != end || text.empty())
        return std::nullopt;
    return value;
}

std::optional<platform::Uuid> uuidOfBuildId(std::string_view hex)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return std::nullopt;
    platform::Uuid uuid{};
    for (std::size_t i = 0; i < uuid.size() && 2 * i < hex.size(); ++i) {
        auto byte = number<unsigned>(hex.substr(2 * i, 2), 16);
        if (!byte)
            return std::nullopt;
        uuid.data[i] = static_cast<std::uint8_t>(*byte);
    }
    return uuid;
}

}  // namespace

std::optional<CrashDump> parseCrashDump(std::string_view text)
{
    CrashDump dump;
    bool header = false, signal = false, time = false, version = false, binary = false, buildId = false;
    while (!text.empty()) {
        const auto lineEnd = text.find('\n');
        if (lineEnd == std::string_view::npos)
            break;  // a last line without its line feed was cut short
        const auto line = text.substr(0, lineEnd);
        text.remove_prefix(lineEnd + 1);
        if (!header) {
            if (line != "velmora-crash 1")
                return std::nullopt;
            header = true;
            continue;
        }
        const auto space = line.find(' ');
        const auto key = line.substr(0, space);
        const auto value = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        if (key == "signal") {
            auto parsed = number<std::int64_t>(value, 10);
            if (!parsed)
                return std::nullopt;
            dump.signal = *parsed;
            signal = true;
        } else if (key == "time") {
            auto parsed = number<std::int64_t>(value, 10);
            if (!parsed)
                return std::nullopt;
            dump.time = Date::fromUnixSeconds(static_cast<double>(*parsed));
            time = true;
        } else if (key == "version") {
            dump.version = std::string(value);
            version = true;
        } else if (key == "binary") {
            dump.binaryName = std::string(value);
            binary = true;
        } else if (key == "build-id") {
            dump.buildIdHex = std::string(value);
            buildId = true;
        } else if (key == "frame") {
            auto parsed = number<std::uint64_t>(value, 16);
            if (!parsed)
                return std::nullopt;
            dump.frameOffsets.push_back(*parsed);
        } else if (key == "end") {
            break;
        }
    }
    if (!(header && signal && time && version && binary && buildId))
        return std::nullopt;
    return dump;
}

CrashDiagnosticPayload crashPayload(const CrashDump& dump)
{
    boost::json::array frames;
    if (const auto uuid = uuidOfBuildId(dump.buildIdHex)) {
        for (const auto offset : dump.frameOffsets)
            frames.push_back(boost::json::object{{"binaryName", dump.binaryName},
                                                 {"binaryUUID", platform::uuidString(*uuid)},
                                                 {"offsetIntoBinaryTextSegment", offset}});
    }
    const boost::json::object tree{{"callStackPerThread", true},
                                   {"callStacks",
                                    boost::json::array{boost::json::object{
                                        {"threadAttributed", true}, {"callStackRootFrames", std::move(frames)}}}}};
    CrashDiagnosticReport report{dump.version, std::nullopt, std::nullopt, dump.signal, boost::json::serialize(tree)};
    return {dump.time, {std::move(report)}};
}

}  // namespace velmora::diagnostics
