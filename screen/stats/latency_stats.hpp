// Latency records of screen translation (a region committed or confirmed, a frame admitted, a
// round recognising, looking up, translating and drawing, a cloud request admitted), and the CSV
// file they are appended to when "statsExportPath" names one.
#pragma once

#include "platform/files/append_only_file.hpp"

#include "core/health/stats_export.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::screen {

struct ScreenLatencyStatsEvent {
    enum class Phase {
        regionCommitted,
        regionConfirmed,
        framesCaptured,
        recognized,
        cacheMeasured,
        cacheMeasurementIncomplete,
        translated,
        rendered,
        cloudSubmitted,
    };

    Phase phase = Phase::regionConfirmed;
    std::int64_t regionEpoch = 0;
    std::int64_t blocksTotal = 0;
    std::int64_t blocksTranslated = 0;
    std::int64_t cacheHits = 0;
    std::int64_t cloudRequests = 0;
    std::optional<std::int64_t> frameStatus;  // the captured frame's raw status
    std::optional<double> latencySeconds;
    std::chrono::system_clock::time_point eventAt;

    friend bool operator==(const ScreenLatencyStatsEvent&, const ScreenLatencyStatsEvent&) = default;
};

std::string_view toString(ScreenLatencyStatsEvent::Phase phase);

// Owns the "-screen" statistics file for the life of the application; rows are written on the
// main thread, one write each. A failure leaves no exporter (a file that cannot be opened, or is
// not a regular file, is logged) or loses its row silently.
class ScreenLatencyStatsExporter {
public:
    static constexpr std::string_view header = "event_at,phase,region_epoch,blocks_total,blocks_translated,cache_hits,"
                                               "cloud_requests,frame_status,latency_seconds\n";

    // An exporter for the sibling of the path under "statsExportPath", or none when the key is
    // absent or empty, or the file can be neither created nor opened (then logged).
    static std::unique_ptr<ScreenLatencyStatsExporter> make(const defaults::UserDefaults& defaults);
    // Creates the file holding only the header when it does not exist; appends to an existing one.
    static std::unique_ptr<ScreenLatencyStatsExporter> open(const std::filesystem::path& path);

    // "/tmp/stats.csv" → "/tmp/stats-screen.csv", "/tmp/stats" → "/tmp/stats-screen".
    static std::filesystem::path screenPath(const std::filesystem::path& statsPath);
    // The row of an event, line feed included.
    static std::string row(const ScreenLatencyStatsEvent& event);
    // "2026-03-01T09:15:42.318Z": UTC with milliseconds.
    static std::string formatTimestamp(std::chrono::system_clock::time_point time);
    // "complete" (0) ... "stopped" (5), "unknown" for any other status.
    static std::string_view frameStatusName(std::int64_t status);

    ScreenLatencyStatsExporter(const ScreenLatencyStatsExporter&) = delete;
    ScreenLatencyStatsExporter& operator=(const ScreenLatencyStatsExporter&) = delete;

    // Main thread only.
    void record(const ScreenLatencyStatsEvent& event);

private:
    explicit ScreenLatencyStatsExporter(std::unique_ptr<files::AppendOnlyFile> file) : file_(std::move(file)) { }

    std::unique_ptr<files::AppendOnlyFile> file_;
};

}  // namespace velmora::screen
