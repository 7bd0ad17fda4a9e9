#pragma once
// Process ancestry from /proc: which processes a process descends from, with reused process ids
// told apart by start time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::audio {

struct ProcessStat {
    std::int32_t parentId = 0;
    std::uint64_t startTime = 0;  // clock ticks after boot
    bool exited = false;  // a zombie: it has ended and its parent has not collected it yet

    bool operator==(const ProcessStat&) const = default;
};

// Parses the text of /proc/<pid>/stat; the command name may hold spaces and parentheses.
std::optional<ProcessStat> parseProcessStat(std::string_view text);

std::optional<ProcessStat> readProcessStat(std::int32_t processId, const std::filesystem::path& procRoot = "/proc");

// Whether the process runs: it exists and has not exited.
bool processRuns(std::int32_t processId, const std::filesystem::path& procRoot = "/proc");

inline constexpr std::size_t maxAncestorCount = 32;

// The ancestors of `processId`, nearest parent first, at most 32, never 0 or 1. The chain stops at
// an unreadable parent and before a parent that started after its child (its id was reused).
std::vector<std::int32_t> ancestorProcessIds(std::int32_t processId, const std::filesystem::path& procRoot = "/proc");

}  // namespace velmora::audio
