#include "screen/stats/latency_stats.hpp"

#include "platform/defaults/defaults_entry.hpp"
#include "platform/log/log.hpp"

#include "runtime/main_thread.hpp"

#include <fmt/format.h>

#include <ctime>

namespace velmora::screen {

std::string_view toString(ScreenLatencyStatsEvent::Phase phase)
{
    using enum ScreenLatencyStatsEvent::Phase;
    switch (phase) {
    case regionCommitted: return "regionCommitted";
    case regionConfirmed: return "regionConfirmed";
    case framesCaptured: return "framesCaptured";
    case recognized: return "recognized";
    case cacheMeasured: return "cacheMeasured";
    case cacheMeasurementIncomplete: return "cacheMeasurementIncomplete";
    case translated: return "translated";
    case rendered: return "rendered";
    case cloudSubmitted: return "cloudSubmitted";
    }
    return "regionConfirmed";
}

std::unique_ptr<ScreenLatencyStatsExporter> ScreenLatencyStatsExporter::make(const defaults::UserDefaults& defaults)
{
    // Unreadable is not configured: nothing is exported, and the entry stays as it is.
    const auto path = defaults::readEntry(defaults, core::statsExportPathKey).value();
    if (!path || path->empty())
        return nullptr;
    return open(screenPath(*path));
}

std::unique_ptr<ScreenLatencyStatsExporter> ScreenLatencyStatsExporter::open(const std::filesystem::path& path)
{
    // A new file gets the header; appending keeps every row at the end whatever else writes there.
    auto file = files::AppendOnlyFile::open(path, header);
    if (!file) {
        // A path set by hand that yields no statistics says why, without the path itself.
        log::warning(log::Category::screen, "event=stats_file_refused file=screen error=\"{}\"",
                     file.error().message());
        return nullptr;
    }
    return std::unique_ptr<ScreenLatencyStatsExporter>(new ScreenLatencyStatsExporter(std::move(*file)));
}

std::filesystem::path ScreenLatencyStatsExporter::screenPath(const std::filesystem::path& statsPath)
{
    const auto extension = statsPath.extension();
    if (extension.empty())
        return statsPath.parent_path() / (statsPath.filename().string() + "-screen");
    return statsPath.parent_path() / (statsPath.stem().string() + "-screen" + extension.string());
}

std::string ScreenLatencyStatsExporter::formatTimestamp(std::chrono::system_clock::time_point time)
{
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    auto seconds = static_cast<std::time_t>(milliseconds / 1000);
    auto fraction = milliseconds % 1000;
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", std::string_view(text, length), fraction);
}

std::string_view ScreenLatencyStatsExporter::frameStatusName(std::int64_t status)
{
    static constexpr std::string_view names[] = {"complete", "idle", "blank", "suspended", "started", "stopped"};
    return status >= 0 && status < 6 ? names[status] : "unknown";
}

std::string ScreenLatencyStatsExporter::row(const ScreenLatencyStatsEvent& event)
{
    return fmt::format("{},{},{},{},{},{},{},{},{}\n", formatTimestamp(event.eventAt), toString(event.phase),
                       event.regionEpoch, event.blocksTotal, event.blocksTranslated, event.cacheHits,
                       event.cloudRequests,
                       event.frameStatus ? frameStatusName(*event.frameStatus) : std::string_view(),
                       event.latencySeconds ? fmt::format("{:.3f}", *event.latencySeconds) : std::string());
}

void ScreenLatencyStatsExporter::record(const ScreenLatencyStatsEvent& event)
{
    runtime::MainThread::assertCurrent();
    // One write per row keeps rows whole; a failed row is lost and the next one is tried.
    (void)file_->append(row(event));
}

}  // namespace velmora::screen
