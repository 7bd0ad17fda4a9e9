// Reading a dump the crash handler wrote, and the crash payload it stands for.
#pragma once

#include "diagnostics/crash/crash_subscriber.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::diagnostics {

struct CrashDump {
    std::int64_t signal = 0;
    Date time;
    std::string version;
    std::string binaryName;
    std::string buildIdHex;
    std::vector<std::uint64_t> frameOffsets;  // crashing thread, innermost first

    friend bool operator==(const CrashDump&, const CrashDump&) = default;
};

// Nothing for a text that is not a dump; a dump cut short after its header keeps the frames
// that were written.
std::optional<CrashDump> parseCrashDump(std::string_view text);

// The payload of one dump: one crash whose call-stack tree lists the frames in order, each with
// the binary's name, its build id's first 16 bytes as UUID, and the offset.
CrashDiagnosticPayload crashPayload(const CrashDump& dump);

}  // namespace velmora::diagnostics
