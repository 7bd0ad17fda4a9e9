#include "engines/apple/speech/source_timeline.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::engines::apple {
namespace {

using platform::speech::AudioTime;

TEST(SourceEpochAdmission, AdmitsUntaggedAndCurrentEpochChunksUnderTheCurrentScope)
{
    SourceEpochAdmission admission({-4, -2});
    EXPECT_EQ(admission.current(), (SourceScope{0, 0}));
    admission.setCurrent({2, 5});
    EXPECT_EQ(admission.admit(std::nullopt), (SourceScope{2, 5}));
    // The fragment is the current one whatever the chunk was fed under before.
    EXPECT_EQ(admission.admit(2), (SourceScope{2, 5}));
    EXPECT_EQ(admission.admit(1), std::nullopt);
    EXPECT_EQ(admission.admit(3), std::nullopt);
    admission.setCurrent({-3, -1});
    EXPECT_EQ(admission.current(), (SourceScope{0, 0}));
}

TEST(FedWatermark, SnapshotNeedsFedFramesAndAKnownRate)
{
    FedWatermark watermark;
    EXPECT_EQ(watermark.snapshot(), std::nullopt);
    watermark.addFrames(1600);
    EXPECT_EQ(watermark.snapshot(), std::nullopt);  // rate still unknown
    watermark.setSampleRate(16000.9);  // truncated to a whole rate
    EXPECT_EQ(watermark.snapshot(), (AudioTime{1600, 16000}));
    EXPECT_EQ(watermark.snapshot()->timescale, 16000);
    watermark.removeDroppedFrames(5000);
    EXPECT_EQ(watermark.frames(), 0);
    EXPECT_EQ(watermark.snapshot(), std::nullopt);
}

TEST(FedWatermarkDeathTest, SnapshotStopsOnARateBeyondThirtyTwoBits)
{
    FedWatermark watermark;
    watermark.addFrames(1);
    watermark.setSampleRate(std::numeric_limits<double>::infinity());
    EXPECT_DEATH(watermark.snapshot(), "sample rate");
    watermark.setSampleRate(4294967296.0);
    EXPECT_DEATH(watermark.snapshot(), "sample rate");
}

TEST(SourceIdentityTimeline, TouchingStretchesOfOneScopeMergeAndAScopeChangeStartsAnInterval)
{
    SourceIdentityTimeline timeline;
    timeline.append(1600, {1, 0}, 16000);
    timeline.append(1600, {1, 0}, 16000);
    timeline.append(800, {1, 1}, 16000);
    timeline.append(800, {1, 0}, 16000);
    using Interval = SourceIdentityTimeline::Interval;
    EXPECT_EQ(timeline.intervals(),
              (std::vector<Interval>{{0.0, 0.2, {1, 0}}, {0.2, 0.25, {1, 1}}, {0.25, 0.3, {1, 0}}}));
    EXPECT_DOUBLE_EQ(timeline.fedSeconds(), 0.3);
}

// Intervals: scope A on [0, 1), scope B on [1, 2), scope A again on [2, 3).
struct LookupCase {
    std::string name;
    friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
    double start;
    double end;
    std::optional<SourceScope> expected;
};

class SourceIdentityTimelineLookup : public ::testing::TestWithParam<LookupCase> { };

constexpr SourceScope scopeA{1, 0};
constexpr SourceScope scopeB{2, 0};
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST_P(SourceIdentityTimelineLookup, AnswersTheOneScopeCoveringTheRange)
{
    SourceIdentityTimeline timeline;
    timeline.append(16000, scopeA, 16000);
    timeline.append(16000, scopeB, 16000);
    timeline.append(16000, scopeA, 16000);
    EXPECT_EQ(timeline.scope(GetParam().start, GetParam().end), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceIdentityTimelineLookup,
                         ::testing::Values(LookupCase{"insideOneInterval", 0.2, 0.8, scopeA},
                                           LookupCase{"wholeInterval", 1.0, 2.0, scopeB},
                                           LookupCase{"endsAtTheBoundaryWithinTolerance", 0.5, 1.0000005, scopeA},
                                           LookupCase{"startsJustBeforeTheBoundary", 0.9999995, 1.5, scopeB},
                                           LookupCase{"pointInside", 1.5, 1.5, scopeB},
                                           LookupCase{"pointAtABoundaryIsTheLaterInterval", 1.0, 1.0, scopeB},
                                           LookupCase{"spansTwoScopes", 0.5, 1.5, std::nullopt},
                                           LookupCase{"spansBackToTheFirstScope", 0.5, 2.5, std::nullopt},
                                           LookupCase{"beyondTheRecordedAudio", 2.5, 3.5, std::nullopt},
                                           LookupCase{"pointAtTheEnd", 3.0, 3.0, std::nullopt},
                                           LookupCase{"negativeStart", -0.1, 0.5, std::nullopt},
                                           LookupCase{"endBeforeStart", 0.6, 0.5, std::nullopt},
                                           LookupCase{"notANumber", nan, 0.5, std::nullopt},
                                           LookupCase{"infiniteEnd", 0.5, inf, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(SourceIdentityTimeline, AGapInTheRecordedAudioAnswersNothing)
{
    // Only trimming leaves a gap at the front: a range reaching before the oldest kept interval.
    SourceIdentityTimeline timeline(2);
    timeline.append(16000, scopeA, 16000);
    timeline.append(16000, scopeB, 16000);
    timeline.append(16000, scopeA, 16000);
    ASSERT_EQ(timeline.intervals().size(), 2u);
    EXPECT_EQ(timeline.scope(0.2, 0.8), std::nullopt);
    EXPECT_EQ(timeline.scope(0.5, 1.5), std::nullopt);
    EXPECT_EQ(timeline.scope(1.2, 1.8), scopeB);
}

TEST(SourceIdentityTimeline, KeepsTheNewestTwelveThousandIntervals)
{
    SourceIdentityTimeline timeline;
    for (int i = 0; i < 12001; ++i)
        timeline.append(160, i % 2 == 0 ? scopeA : scopeB, 16000);
    const auto intervals = timeline.intervals();
    ASSERT_EQ(intervals.size(), 12000u);
    EXPECT_DOUBLE_EQ(intervals.front().startSeconds, 0.01);
    EXPECT_EQ(timeline.scope(0.0, 0.005), std::nullopt);
    EXPECT_EQ(timeline.scope(0.012, 0.018), scopeB);
}

// Scope A fed on [0, 2) and B on [2, 3); the analyzer dropped 0.25 s of queued input booked when
// 1 s was fed, so that its clock runs 0.25 s behind from some point before 1 s.
struct DropCase {
    std::string name;
    double start;
    double end;
    std::optional<SourceScope> expected;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class SourceIdentityTimelineAfterADrop : public ::testing::TestWithParam<DropCase> { };

TEST_P(SourceIdentityTimelineAfterADrop, AnswersTheScopeOfEveryPlaceTheRangeMayStandFor)
{
    SourceIdentityTimeline timeline;
    timeline.append(16000, scopeA, 16000);
    timeline.recordDropped(4000, 16000);
    timeline.append(16000, scopeA, 16000);
    timeline.append(16000, scopeB, 16000);
    EXPECT_EQ(timeline.scope(GetParam().start, GetParam().end), GetParam().expected);
    EXPECT_DOUBLE_EQ(timeline.droppedSeconds(), 0.25);
    EXPECT_DOUBLE_EQ(timeline.fedSeconds(), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceIdentityTimelineAfterADrop,
                         ::testing::Values(DropCase{"beforeOrAfterTheDropStillTheFirstScope", 0.2, 0.4, scopeA},
                                           DropCase{"pointBeforeOrAfterTheDrop", 0.5, 0.5, scopeA},
                                           // Past the fed clock at the booking: certainly after the dropped audio.
                                           DropCase{"certainlyAfterTheDropInTheFirstScope", 1.5, 1.7, scopeA},
                                           DropCase{"certainlyAfterTheDropInTheNextScope", 1.8, 2.0, scopeB},
                                           DropCase{"theAnalyzersLastAudio", 2.6, 2.75, scopeB},
                                           DropCase{"acrossTheScopeChangeOnceShifted", 1.7, 1.8, std::nullopt},
                                           DropCase{"nearTheBookingStillTheFirstScope", 0.9, 0.95, scopeA},
                                           DropCase{"beyondTheFedAudio", 2.9, 3.1, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(SourceIdentityTimeline, ADropBookedAtAScopeChangeLeavesTheRangesNearItUnattributed)
{
    // The dropped audio lies somewhere before 2 s: the analyzer's 1.6 s is fed 1.6 s or 2.1 s.
    SourceIdentityTimeline timeline;
    timeline.append(32000, scopeA, 16000);
    timeline.recordDropped(8000, 16000);
    timeline.append(16000, scopeB, 16000);
    EXPECT_EQ(timeline.scope(0.2, 1.4), scopeA);
    EXPECT_EQ(timeline.scope(1.6, 1.8), std::nullopt);
    EXPECT_EQ(timeline.scope(2.0, 2.4), scopeB);
}

TEST(TimelineMapper, MapsThroughTheFirstAnchorAtOrAfterThePoint)
{
    TimelineMapper mapper;
    const Date before = Date::now();
    const Date unanchored = mapper.wallTime(5.0);
    EXPECT_GE(unanchored, before);
    EXPECT_LE(unanchored, Date::now());

    // Chunk timestamps with a jump of 10 s between the second and the third chunk.
    mapper.append({0.1, Date{100.1}});
    mapper.append({0.2, Date{100.2}});
    mapper.append({0.3, Date{110.3}});
    EXPECT_DOUBLE_EQ(mapper.wallTime(0.05).secondsSinceReference, 100.05);
    EXPECT_DOUBLE_EQ(mapper.wallTime(0.2).secondsSinceReference, 100.2);
    EXPECT_DOUBLE_EQ(mapper.wallTime(0.25).secondsSinceReference, 110.25);
    EXPECT_DOUBLE_EQ(mapper.wallTime(0.5).secondsSinceReference, 110.5);  // beyond the last anchor
}

TEST(TimelineMapper, ExtrapolatesBeforeTheOldestKeptAnchor)
{
    TimelineMapper mapper(2);
    mapper.append({0.1, Date{100.1}});
    mapper.append({0.2, Date{200.2}});
    mapper.append({0.3, Date{200.3}});
    EXPECT_EQ(mapper.anchors().size(), 2u);
    EXPECT_DOUBLE_EQ(mapper.wallTime(0.05).secondsSinceReference, 200.05);
}

}  // namespace
}  // namespace velmora::engines::apple
