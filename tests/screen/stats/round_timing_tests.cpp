#include "screen/stats/round_timing.hpp"

#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace velmora::screen {
namespace {

using Timing = ScreenRoundTiming;

// Captures the "screen" log lines for the life of the test.
struct LogCapture {
    std::ostringstream lines;
    LogCapture()
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
        sink->set_pattern("%v");
        log::setSink(sink);
        log::setLevel(spdlog::level::info);
    }
    ~LogCapture() { log::setSink(nullptr); }
};

TEST(ScreenRoundTiming, TheLineNamesKindOutcomeCountsAndMarksInOrder)
{
    Timing::Event event{Timing::Kind::content,
                        Timing::Outcome::completed,
                        85.34,
                        412.66,
                        {14, 5, 5, 3, 2},
                        {{Timing::Stage::ocr, 201.0},
                         {Timing::Stage::groupAndAppearance, 12.44},
                         {Timing::Stage::cache, 0.3},
                         {Timing::Stage::translate, 198.6}}};
    EXPECT_EQ(Timing::logLine(event),
              "round kind=content outcome=completed originAge=85.3ms total=412.7ms lines=14 grouped=5 "
              "admitted=5 cache=3 pending=2 ocr=201.0ms group+appearance=12.4ms cache=0.3ms translate=198.6ms");
    event = {Timing::Kind::revalidation, Timing::Outcome::recognitionUnavailable, 0, 1.25, {}, {}};
    EXPECT_EQ(Timing::logLine(event),
              "round kind=revalidation outcome=recognition-unavailable originAge=0.0ms total=1.2ms lines=0 "
              "grouped=0 admitted=0 cache=0 pending=0 ");
}

TEST(ScreenRoundTiming, DisabledItReadsNoClockAndLogsNothing)
{
    LogCapture capture;
    auto timing = Timing::begin(false);
    timing.mark(Timing::Stage::ocr);
    timing.logRound(Timing::Kind::content, Timing::Outcome::completed, {}, {}, 10);
    EXPECT_FALSE(timing.started);
    EXPECT_TRUE(timing.marks.empty());
    EXPECT_EQ(capture.lines.str(), "");
}

TEST(ScreenRoundTiming, ASinkTakesTheRoundInsteadOfTheLog)
{
    LogCapture capture;
    auto timing = Timing::begin(true);
    timing.mark(Timing::Stage::ocr);
    timing.mark(Timing::Stage::cache);
    std::vector<Timing::Event> received;
    timing.logRound(
        Timing::Kind::content, Timing::Outcome::tooDense, {.lines = 4, .grouped = 81},
        [&](const auto& e) { received.push_back(e); }, -5);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].outcome, Timing::Outcome::tooDense);
    EXPECT_EQ(received[0].counts, (Timing::Counts{.lines = 4, .grouped = 81}));
    EXPECT_EQ(received[0].originAgeMilliseconds, 0);
    ASSERT_EQ(received[0].marks.size(), 2u);
    EXPECT_EQ(received[0].marks[1].stage, Timing::Stage::cache);
    EXPECT_GE(received[0].totalMilliseconds, received[0].marks[0].milliseconds + received[0].marks[1].milliseconds);
    EXPECT_EQ(capture.lines.str(), "");

    timing.logRound(Timing::Kind::content, Timing::Outcome::completed, {}, {},
                    std::numeric_limits<double>::quiet_NaN());
    EXPECT_NE(capture.lines.str().find("round kind=content outcome=completed originAge=0.0ms"), std::string::npos)
        << capture.lines.str();
}

}  // namespace
}  // namespace velmora::screen
