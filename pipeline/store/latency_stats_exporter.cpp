#include "pipeline/store/latency_stats_exporter.hpp"

#include "platform/defaults/defaults_entry.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace velmora::pipeline {

std::unique_ptr<LatencyStatsExporter> LatencyStatsExporter::makeIfConfigured(const defaults::UserDefaults& defaults)
{
    // Unreadable is not configured: nothing is exported, and the entry stays as it is.
    const auto path = defaults::readEntry(defaults, core::statsExportPathKey).value();
    if (!path || path->empty())
        return nullptr;
    return open(*path);
}

std::unique_ptr<LatencyStatsExporter> LatencyStatsExporter::open(const std::filesystem::path& path)
{
    // Appending puts every row at the end of the file, whatever else writes to it.
    auto file = files::AppendOnlyFile::open(path, header);
    if (!file) {
        // A path set by hand that yields no statistics says why, without the path itself.
        log::warning(log::Category::pump, "event=stats_file_refused file=caption error=\"{}\"", file.error().message());
        return nullptr;
    }
    return std::unique_ptr<LatencyStatsExporter>(new LatencyStatsExporter(std::move(*file)));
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
    (void)file_->append(row);
}

}  // namespace velmora::pipeline
