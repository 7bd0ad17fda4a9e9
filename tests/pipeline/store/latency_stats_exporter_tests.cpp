#include "pipeline/store/caption_store.hpp"
#include "pipeline/store/latency_stats_exporter.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::pipeline {
namespace {

using platform::randomUuid;

std::string contents(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// 2026-03-04T05:06:07Z
constexpr double speechEnd = 1772600767.0;

TEST(LatencyStatsExporter, IsMadeOnlyForAUsablePath)
{
    TempDir dir;
    defaults::UserDefaults defaults(dir.path() / "defaults.json");
    EXPECT_EQ(LatencyStatsExporter::makeIfConfigured(defaults), nullptr);
    ASSERT_TRUE(defaults.set("statsExportPath", std::string()));
    EXPECT_EQ(LatencyStatsExporter::makeIfConfigured(defaults), nullptr);
    ASSERT_TRUE(defaults.set("statsExportPath", std::int64_t{7}));
    EXPECT_EQ(LatencyStatsExporter::makeIfConfigured(defaults), nullptr);
    const auto missingFolder = dir.path() / "missing" / "stats.csv";
    ASSERT_TRUE(defaults.set("statsExportPath", missingFolder.string()));
    EXPECT_EQ(LatencyStatsExporter::makeIfConfigured(defaults), nullptr);
    EXPECT_FALSE(std::filesystem::exists(missingFolder));

    const auto path = dir.path() / "stats.csv";
    ASSERT_TRUE(defaults.set("statsExportPath", path.string()));
    EXPECT_NE(LatencyStatsExporter::makeIfConfigured(defaults), nullptr);
    EXPECT_EQ(contents(path), "speech_ended_at,translated_at,latency_seconds,text_length\n");
    // Opened again: appended to, no second header.
    EXPECT_NE(LatencyStatsExporter::makeIfConfigured(defaults), nullptr);
    EXPECT_EQ(contents(path).size(), 58u);
}

// A FIFO under the key once hung the start of the application in the open; it is refused at once,
// and the log says why no statistics are written.
TEST(LatencyStatsExporter, AFifoIsRefusedAtOnceAndLogged)
{
    TempDir dir;
    const auto fifo = dir.path() / "stats.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    defaults::UserDefaults defaults(dir.path() / "defaults.json");
    ASSERT_TRUE(defaults::DefaultsEntry(defaults, core::statsExportPathKey).write(fifo.string()));

    LogCapture log;
    EXPECT_EQ(LatencyStatsExporter::makeIfConfigured(defaults), nullptr);
    EXPECT_NE(log.text().find("event=stats_file_refused file=caption"), std::string::npos) << log.text();
}

TEST(LatencyStatsExporter, TheStoreAddsARowPerTranslatedSegmentInBatchOrder)
{
    TempDir dir;
    const auto path = dir.path() / "stats.csv";
    {
        std::ofstream existing(path);
        existing << "earlier rows";
    }
    runtime::TestMainThread main;
    Date now = Date::fromUnixSeconds(speechEnd + 1.5);
    CaptionStore store(LatencyStatsExporter::open(path), [&] { return now; });
    const Uuid session = randomUuid();
    store.beginSession(session, core::AudioSource::systemAudio, Date::fromUnixSeconds(speechEnd - 60), 1);
    auto append = [&](std::string text) {
        FinalSegmentWrite write;
        write.sourceText = std::move(text);
        write.spokenAt = Date::fromUnixSeconds(speechEnd - 2);
        write.speechEndedAt = Date::fromUnixSeconds(speechEnd);
        write.finalizedAt = Date::fromUnixSeconds(speechEnd);
        write.sessionID = session;
        write.sessionEpoch = 1;
        return *store.appendFinal(std::move(write));
    };
    const Uuid first = append("good morning");
    const Uuid second = append("thank you all");
    const TranslationWaitingWrite waiting{randomUuid(), 1, session, 1, randomUuid(), std::nullopt};
    ASSERT_TRUE(store.markTranslationWaiting({second, first}, waiting));
    const TranslationResultWrite result{randomUuid(), waiting.workID, session, 1, waiting.assignmentID};
    ASSERT_TRUE(store.completeTranslation({{first, "早安"}, {second, "謝謝大家"}}, {second, first}, result));

    EXPECT_EQ(contents(path),
              "earlier rows"
              "2026-03-04T05:06:07Z,2026-03-04T05:06:08Z,1.500,4\n"
              "2026-03-04T05:06:07Z,2026-03-04T05:06:08Z,1.500,2\n");
}

TEST(LatencyStatsExporter, WritesNoRowWithoutBothTimes)
{
    TempDir dir;
    const auto path = dir.path() / "stats.csv";
    auto exporter = LatencyStatsExporter::open(path);
    ASSERT_NE(exporter, nullptr);
    core::CaptionSegment segment;
    segment.translatedText = "三個字";
    segment.translatedAt = Date::fromUnixSeconds(speechEnd);
    exporter->record(segment);
    segment.speechEndedAt = Date::fromUnixSeconds(speechEnd + 0.25);
    exporter->record(segment);  // a negative latency is written as computed
    EXPECT_EQ(contents(path),
              std::string(LatencyStatsExporter::header) + "2026-03-04T05:06:07Z,2026-03-04T05:06:07Z,-0.250,3\n");
}

}  // namespace
}  // namespace velmora::pipeline
