#include "engines/apple/speech/analyzer_feed.hpp"

#include "fake_analyzer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velmora::engines::apple {

void PrintTo(const TimelineMapper::Anchor& anchor, std::ostream* os)
{
    *os << "(" << anchor.audioEnd << " s, " << anchor.wallTime.secondsSinceReference << ")";
}

void PrintTo(const SourceIdentityTimeline::Interval& interval, std::ostream* os)
{
    *os << "[" << interval.startSeconds << ", " << interval.endSeconds << ") " << interval.scope.sourceEpoch << "/"
        << interval.scope.fragmentEpoch;
}

namespace {

namespace speech = platform::speech;
using Anchor = TimelineMapper::Anchor;
using Interval = SourceIdentityTimeline::Interval;

core::AudioChunk chunk(std::size_t samples, double timestamp, std::optional<std::int64_t> sourceEpoch = std::nullopt)
{
    return {std::vector<float>(samples, 0.5f), Date{timestamp}, std::nullopt, sourceEpoch};
}

class AnalyzerFeedTest : public ::testing::Test {
protected:
    std::shared_ptr<FedWatermark> watermark = std::make_shared<FedWatermark>();
    std::shared_ptr<SourceEpochAdmission> admission = std::make_shared<SourceEpochAdmission>(SourceScope{1, 0});
    std::shared_ptr<TimelineMapper> mapper = std::make_shared<TimelineMapper>();
    std::shared_ptr<SourceIdentityTimeline> timeline = std::make_shared<SourceIdentityTimeline>();
    std::shared_ptr<DecodedScope> decoded = std::make_shared<DecodedScope>();
    std::shared_ptr<testing::FakeAnalyzer> analyzer = std::make_shared<testing::FakeAnalyzer>();

    AnalyzerFeed makeFeed(speech::AudioFormat format = speech::analyzerAudioFormat)
    {
        return AnalyzerFeed(format, {watermark, admission, mapper, timeline, decoded}, analyzer);
    }
};

TEST_F(AnalyzerFeedTest, FedAudioIsRecordedUnderTheCurrentScopeAndAnchoredAtItsEnd)
{
    auto feed = makeFeed();
    feed.feed(chunk(2000, 10.125, 1));
    admission->setCurrent({1, 3});
    feed.feed(chunk(1000, 10.1875));

    ASSERT_EQ(analyzer->inputs().size(), 2u);
    EXPECT_EQ(analyzer->inputs()[0], speech::convertForAnalyzer(std::vector<float>(2000, 0.5f)));
    EXPECT_EQ(mapper->anchors(), (std::vector<Anchor>{{0.125, Date{10.125}}, {0.1875, Date{10.1875}}}));
    EXPECT_EQ(timeline->intervals(), (std::vector<Interval>{{0.0, 0.125, {1, 0}}, {0.125, 0.1875, {1, 3}}}));
    EXPECT_EQ(watermark->frames(), 3000);
    EXPECT_EQ(watermark->consumedChunks(), 2);
}

// The analyzer's utterance ends where the scope of its audio changes: before the new scope's first
// frames reach it, through everything fed so far, so that no utterance holds audio of two scopes.
// The scope the analyzer decodes moves on only once it has ended that utterance.
TEST_F(AnalyzerFeedTest, TheAnalyzersUtteranceEndsWhereTheScopeOfItsAudioChanges)
{
    analyzer->holdFinalizes = true;
    auto feed = makeFeed();
    EXPECT_EQ(decoded->current(), std::nullopt);
    feed.feed(chunk(1600, 10.1));
    EXPECT_EQ(decoded->current(), (SourceScope{1, 0}));
    feed.feed(chunk(1600, 10.2));
    admission->setCurrent({2, 1});
    feed.feed(chunk(0, 10.25));  // nothing of the new scope reaches the analyzer yet
    EXPECT_TRUE(analyzer->finalizes().empty());
    feed.feed(chunk(1600, 10.3));
    feed.feed(chunk(1600, 10.4));
    EXPECT_EQ(analyzer->finalizes(), (std::vector<std::optional<speech::AudioTime>>{std::nullopt}));
    EXPECT_EQ(analyzer->inputsAtFinalizes(), (std::vector<std::size_t>{2}));
    EXPECT_EQ(decoded->current(), (SourceScope{1, 0}));
    analyzer->completeHeldFinalizes();
    EXPECT_EQ(decoded->current(), (SourceScope{2, 1}));
}

// Chunks that count as consumed but never reach the analyzer.
struct UnfedCase {
    std::string name;
    friend void PrintTo(const UnfedCase& c, std::ostream* os) { *os << c.name; }
    core::AudioChunk chunk;
};

class AnalyzerFeedUnfed : public AnalyzerFeedTest, public ::testing::WithParamInterface<UnfedCase> { };

TEST_P(AnalyzerFeedUnfed, LeavesTheFedAudioClockAndTheAnchorsAlone)
{
    auto feed = makeFeed();
    feed.feed(chunk(1600, 10.1));
    feed.feed(GetParam().chunk);
    feed.feed(chunk(1600, 10.5));

    EXPECT_EQ(watermark->consumedChunks(), 3);
    EXPECT_EQ(analyzer->fedFrames(), 3200);
    // The second fed chunk's audio follows the first's directly on the analyzer's clock, so the
    // mapper's clock must too.
    EXPECT_EQ(mapper->anchors(), (std::vector<Anchor>{{0.1, Date{10.1}}, {0.2, Date{10.5}}}));
    EXPECT_DOUBLE_EQ(feed.fedAudioClock(), timeline->fedSeconds());
    EXPECT_NEAR(mapper->wallTime(0.15).secondsSinceReference, 10.45, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalyzerFeedUnfed,
                         ::testing::Values(UnfedCase{"emptyChunk", chunk(0, 10.3)},
                                           UnfedCase{"otherSourceEpoch", chunk(1600, 10.3, 7)}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AnalyzerFeedTest, AFormatTheChunksCannotBeConvertedToGetsNothing)
{
    auto feed = makeFeed({44100.0, 2, speech::SampleType::float32});
    feed.feed(chunk(1600, 10.1));
    feed.feed(chunk(1600, 10.2));
    EXPECT_EQ(watermark->consumedChunks(), 2);
    EXPECT_TRUE(analyzer->inputs().empty());
    EXPECT_TRUE(mapper->anchors().empty());
    EXPECT_TRUE(timeline->intervals().empty());
    EXPECT_EQ(watermark->frames(), 0);
}

TEST_F(AnalyzerFeedTest, ADroppedInputTakesItsFramesBackAndIsBookedOnTheTimeline)
{
    auto feed = makeFeed();
    feed.feed(chunk(1600, 10.1));
    analyzer->yields.push_back({speech::InputYieldOutcome::dropped, 1600});
    feed.feed(chunk(800, 10.15));
    EXPECT_EQ(watermark->frames(), 800);
    EXPECT_EQ(watermark->consumedChunks(), 2);
    EXPECT_DOUBLE_EQ(timeline->droppedSeconds(), 0.1);
    EXPECT_DOUBLE_EQ(timeline->fedSeconds(), 0.15);  // the timeline never shrinks
}

}  // namespace
}  // namespace velmora::engines::apple
