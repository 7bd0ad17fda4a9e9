#include "pipeline/store/latency_stats_exporter.hpp"

#include "platform/text/unicode_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace velmora::pipeline {

namespace {

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

} // namespace

std::unique_ptr<LatencyStatsExporter> LatencyStatsExporter::makeIfConfigured(const defaults::UserDefaults& defaults)
{
    const auto path = defaults.string(defaultsKey);
    if (!path || path->empty())
        return nullptr;
    return open(*path);
}

std::unique_ptr<LatencyStatsExporter> LatencyStatsExporter::open(const std::filesystem::path& path)
{
    // O_APPEND puts every row at the end of the file, whatever else writes to it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (!writeAll(fd, header)) {
            ::close(fd);
            return nullptr;
        }
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
    } else {
        return nullptr;
    }
    return std::unique_ptr<LatencyStatsExporter>(new LatencyStatsExporter(fd));
}

LatencyStatsExporter::~LatencyStatsExporter()
{
    ::close(fd_);
}

std::string LatencyStatsExporter::formatTimestamp(Date date)
{
    const auto seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

void LatencyStatsExporter::record(const core::CaptionSegment& segment)
{
    if (!segment.speechEndedAt || !segment.translatedAt)
        return;
    const double latency = segment.translatedAt->secondsSince(*segment.speechEndedAt);
    const size_t length = segment.translatedText ? platform::text::graphemeCount(*segment.translatedText) : 0;
    const std::string row = fmt::format("{},{},{:.3f},{}\n", formatTimestamp(*segment.speechEndedAt),
                                        formatTimestamp(*segment.translatedAt), latency, length);
    // One write per row keeps rows whole; a failed row is dropped and the next one is tried.
    (void)writeAll(fd_, row);
}

} // namespace velmora::pipeline
