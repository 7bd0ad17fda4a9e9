#include "screen/stats/latency_stats.hpp"

#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// 2026-03-01T09:15:42.318Z
const std::chrono::system_clock::time_point sampleTime =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 15min + 42s + 318ms;

TEST(ScreenLatencyStatsExporter, TheScreenFileIsTheStatisticsPathsSibling)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/stats.csv", "/tmp/stats-screen.csv"},
        {"/tmp/stats", "/tmp/stats-screen"},
        {"/tmp/a.b.csv", "/tmp/a.b-screen.csv"},
        {"relative/log.txt", "relative/log-screen.txt"},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(ScreenLatencyStatsExporter::screenPath(given), fs::path(expected)) << given;
}

TEST(ScreenLatencyStatsExporter, RowsCarryEveryFieldInItsTextualForm)
{
    ScreenLatencyStatsEvent event{
        ScreenLatencyStatsEvent::Phase::rendered, 7, 5, 4, 3, 1, std::nullopt, 0.12345, sampleTime};
    EXPECT_EQ(ScreenLatencyStatsExporter::row(event), "2026-03-01T09:15:42.318Z,rendered,7,5,4,3,1,,0.123\n");
    event = {
        ScreenLatencyStatsEvent::Phase::regionConfirmed, 2, 0, 0, 0, 0, std::nullopt, std::nullopt, sampleTime - 318ms};
    EXPECT_EQ(ScreenLatencyStatsExporter::row(event), "2026-03-01T09:15:42.000Z,regionConfirmed,2,0,0,0,0,,\n");
    const std::pair<std::int64_t, const char*> statuses[] = {{0, "complete"},  {1, "idle"},    {2, "blank"},
                                                             {3, "suspended"}, {4, "started"}, {5, "stopped"},
                                                             {6, "unknown"},   {-1, "unknown"}};
    for (const auto& [status, name] : statuses) {
        event = {ScreenLatencyStatsEvent::Phase::framesCaptured, 1, 0, 0, 0, 0, status, std::nullopt, sampleTime};
        EXPECT_EQ(ScreenLatencyStatsExporter::row(event),
                  std::string("2026-03-01T09:15:42.318Z,framesCaptured,1,0,0,0,0,") + name + ",\n");
    }
}

TEST(ScreenLatencyStatsExporter, TheHeaderIsWrittenOnlyWhenTheFileIsCreated)
{
    runtime::TestMainThread main;
    TempDir folder;
    defaults::UserDefaults defaults(folder.path() / "defaults.json");
    ASSERT_TRUE(
        defaults::DefaultsEntry(defaults, core::statsExportPathKey).write((folder.path() / "stats.csv").string()));
    const ScreenLatencyStatsEvent event{
        ScreenLatencyStatsEvent::Phase::cloudSubmitted, 1, 0, 0, 0, 1, std::nullopt, std::nullopt, sampleTime};
    for (int launch = 0; launch < 2; ++launch) {
        auto exporter = ScreenLatencyStatsExporter::make(defaults);
        ASSERT_NE(exporter, nullptr);
        exporter->record(event);
    }
    const auto row = ScreenLatencyStatsExporter::row(event);
    EXPECT_EQ(readAll(folder.path() / "stats-screen.csv"), std::string(ScreenLatencyStatsExporter::header) + row + row);
    EXPECT_FALSE(fs::exists(folder.path() / "stats.csv"));
}

TEST(ScreenLatencyStatsExporter, WithoutAUsablePathThereIsNoExporterAndNoFile)
{
    TempDir folder;
    defaults::UserDefaults defaults(folder.path() / "defaults.json");
    EXPECT_EQ(ScreenLatencyStatsExporter::make(defaults), nullptr);
    ASSERT_TRUE(defaults::DefaultsEntry(defaults, core::statsExportPathKey).write(std::string()));
    EXPECT_EQ(ScreenLatencyStatsExporter::make(defaults), nullptr);
    ASSERT_TRUE(defaults::DefaultsEntry(defaults, core::statsExportPathKey)
                    .write((folder.path() / "missing" / "stats.csv").string()));
    EXPECT_EQ(ScreenLatencyStatsExporter::make(defaults), nullptr);
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

}  // namespace
}  // namespace velmora::screen
