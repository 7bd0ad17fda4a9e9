// Appends one CSV row per translated caption segment (speech end, translation time, latency and
// text length) to a file the user names under "statsExportPath" in the user defaults, so that the
// delay from speech to translation can be measured outside the application. Main thread only.
#pragma once

#include "platform/files/append_only_file.hpp"

#include "core/health/stats_export.hpp"
#include "core/session/caption_segment.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace velmora::pipeline {

class LatencyStatsExporter {
public:
    static constexpr std::string_view header = "speech_ended_at,translated_at,latency_seconds,text_length\n";

    // An exporter for the path in "statsExportPath", or none when the key is absent, not a string
    // or empty, or the file cannot be opened.
    static std::unique_ptr<LatencyStatsExporter> makeIfConfigured(const defaults::UserDefaults& defaults);

    // Creates the file holding only the header when it does not exist; an existing file is
    // appended to as it is. None, logged, when the file can be neither created nor opened or is not
    // a regular file.
    static std::unique_ptr<LatencyStatsExporter> open(const std::filesystem::path& path);

    LatencyStatsExporter(const LatencyStatsExporter&) = delete;
    LatencyStatsExporter& operator=(const LatencyStatsExporter&) = delete;

    // One row in one write, for a segment with both `speechEndedAt` and `translatedAt`; write
    // errors are dropped.
    void record(const core::CaptionSegment& segment);

    // "2026-01-02T03:04:05Z": RFC 3339 in UTC, whole seconds.
    static std::string formatTimestamp(Date date);

private:
    explicit LatencyStatsExporter(std::unique_ptr<files::AppendOnlyFile> file) : file_(std::move(file)) { }

    std::unique_ptr<files::AppendOnlyFile> file_;
};

}  // namespace velmora::pipeline
