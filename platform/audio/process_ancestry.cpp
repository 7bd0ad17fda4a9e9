#include "platform/audio/process_ancestry.hpp"

#include "platform/files/files.hpp"

#include <charconv>
#include <string>

namespace velmora::audio {

namespace {

// A /proc file of one process holds a line or a few; anything far longer is not one.
constexpr std::size_t procFileLimit = 64 * 1024;

// The next space-separated field of `text` from `position`.
std::string_view nextField(std::string_view text, std::size_t& position)
{
    while (position < text.size() && text[position] == ' ')
        ++position;
    std::size_t start = position;
    while (position < text.size() && text[position] != ' ' && text[position] != '\n')
        ++position;
    return text.substr(start, position - start);
}

template <class T>
std::optional<T> number(std::string_view field)
{
    T value{};
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc{} || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view text)
{
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice num_threads itrealvalue starttime ..."
    auto close = text.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::size_t position = close + 1;
    const auto state = nextField(text, position);  // state (field 3)
    auto parent = number<std::int32_t>(nextField(text, position));  // ppid (field 4)
    for (int field = 5; field < 22; ++field)
        nextField(text, position);
    auto start = number<std::uint64_t>(nextField(text, position));  // starttime (field 22)
    if (!parent || !start)
        return std::nullopt;
    return ProcessStat{*parent, *start, state == "Z" || state == "X" || state == "x"};
}

std::optional<ProcessStat> readProcessStat(std::int32_t processId, const std::filesystem::path& procRoot)
{
    if (processId <= 0)
        return std::nullopt;
    // A process may end at any moment, also between the open and the read (ESRCH): it then has
    // no stat, like one that ended before.
    const auto text = files::readFile(procRoot / std::to_string(processId) / "stat", procFileLimit);
    if (!text)
        return std::nullopt;
    return parseProcessStat(*text);
}

bool processRuns(std::int32_t processId, const std::filesystem::path& procRoot)
{
    const auto stat = readProcessStat(processId, procRoot);
    return stat && !stat->exited;
}

std::vector<std::int32_t> ancestorProcessIds(std::int32_t processId, const std::filesystem::path& procRoot)
{
    std::vector<std::int32_t> chain;
    auto child = readProcessStat(processId, procRoot);
    if (!child)
        return chain;
    std::int32_t parentId = child->parentId;
    std::uint64_t childStart = child->startTime;
    while (parentId > 1) {
        auto parent = readProcessStat(parentId, procRoot);
        if (!parent || parent->startTime > childStart)
            break;
        chain.push_back(parentId);
        if (chain.size() >= maxAncestorCount)
            break;
        childStart = parent->startTime;
        parentId = parent->parentId;
    }
    return chain;
}

}  // namespace velmora::audio
