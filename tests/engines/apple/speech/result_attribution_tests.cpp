#include "engines/apple/speech/result_attribution.hpp"

#include "engines/apple/speech/analyzer_feed.hpp"
#include "fake_analyzer.hpp"
#include "test_support/log_capture.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::engines::apple {
namespace {

using testing::result;
using State = core::TranscriptionProducerFenceSnapshot::State;
using Proof = core::TranscriptionSourceBoundaryProof;

constexpr SourceScope scopeA{2, 0};

// A run whose timeline holds scope A on [0, 1), scope (2, 1) on [1, 2) and scope (3, 0) on
// [2, 3), with one anchor per second starting at wall time 1000.
class ResultAttributionTest : public ::testing::Test {
protected:
    ResultAttributionTest()
    {
        timeline.append(16000, scopeA, 16000);
        timeline.append(16000, {2, 1}, 16000);
        timeline.append(16000, {3, 0}, 16000);
        for (int second = 1; second <= 3; ++second)
            mapper.append({double(second), Date{1000.0 + second}});
    }

    core::TranscriptionRunID runID{boost::uuids::random_generator()()};
    boost::uuids::uuid sessionID = boost::uuids::random_generator()();
    SourceIdentityTimeline timeline;
    TimelineMapper mapper;
    EventIdentityBox identities{runID, sessionID, 4};
    core::TranscriptionProducerFence fence{runID};

    std::optional<core::TranscriptionEvent> attribute(const platform::speech::SpeechTranscriberResult& r)
    {
        return attributeResult(r, {timeline, mapper, identities, fence});
    }
    core::TranscriptionEventIdentity identityOf(const platform::speech::SpeechTranscriberResult& r)
    {
        auto event = attribute(r);
        EXPECT_TRUE(event);
        return event ? event->identity() : core::TranscriptionEventIdentity{};
    }
    SourceScope scopeOf(const core::TranscriptionEventIdentity& identity)
    {
        return {identity.sourceEpoch, identity.fragmentEpoch};
    }
    State drainState(std::int64_t operationID = 1) { return fence.snapshot(operationID)->state; }
};

TEST_F(ResultAttributionTest, AResultWithoutTextIsSkippedWithoutAnyCheck)
{
    EXPECT_EQ(attribute(result("", 7.0, 9.0, true)), std::nullopt);
    EXPECT_EQ(identities.eventSequence(), 0);
    EXPECT_EQ(fence.snapshot(1), std::nullopt);
}

TEST_F(ResultAttributionTest, AnUtteranceCountsRevisionsAndItsFinalRepeatsTheLast)
{
    const std::vector<core::TranscriptionEventIdentity> stamped{
        identityOf(result("we", 0.1, 0.3, false)),
        identityOf(result("we will", 0.1, 0.5, false)),
        identityOf(result("we will go", 0.1, 0.6, true)),
        identityOf(result("to", 0.7, 0.8, true)),  // a final alone opens and closes an utterance
        identityOf(result("the", 0.85, 0.9, false)),
    };
    std::vector<std::int64_t> revisions;
    std::vector<std::int64_t> sequences;
    for (const auto& identity : stamped) {
        revisions.push_back(identity.revision);
        sequences.push_back(identity.eventSequence);
    }
    EXPECT_EQ(revisions, (std::vector<std::int64_t>{0, 1, 1, 0, 0}));
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(stamped[0].utteranceID, stamped[2].utteranceID);
    // Each utterance after a final is new, even of the same scope.
    EXPECT_NE(stamped[3].utteranceID, stamped[2].utteranceID);
    EXPECT_NE(stamped[4].utteranceID, stamped[3].utteranceID);
    EXPECT_TRUE(identities.hasOpenUtterance());
}

TEST_F(ResultAttributionTest, IdentitiesCarryTheRunSessionAndScope)
{
    const auto identity = identityOf(result("park", 1.2, 1.4, true));
    EXPECT_EQ(identity.runID, runID);
    EXPECT_EQ(identity.sessionID, sessionID);
    EXPECT_EQ(identity.sessionEpoch, 4);
    EXPECT_EQ(identity.connectionEpoch, 0);
    EXPECT_EQ(identity.sourceEpoch, 2);
    EXPECT_EQ(identity.fragmentEpoch, 1);
    EXPECT_EQ(identity.utteranceID.size(), 36u);
    EXPECT_FALSE(identities.hasOpenUtterance());
}

struct CrossSourceCase {
    std::string name;
    friend void PrintTo(const CrossSourceCase& c, std::ostream* os) { *os << c.name; }
    double start;
    double end;
};

class ResultAttributionCrossSource : public ResultAttributionTest,
                                     public ::testing::WithParamInterface<CrossSourceCase> { };

// A result of another scope while an utterance is open: the analyzer's utterance goes on, so the
// result goes on under the open utterance's scope, and its final closes that utterance; the mend is
// logged with its code, and the run goes on.
TEST_P(ResultAttributionCrossSource, AResultOfAnotherScopeWhileAnUtteranceIsOpenGoesOnUnderItsScope)
{
    LogCapture logs;
    const auto opened = identityOf(result("we", 0.1, 0.3, false));
    const auto goingOn = identityOf(result("we go", GetParam().start, GetParam().end, false));
    const auto closing = identityOf(result("we go", GetParam().start, GetParam().end, true));
    for (const auto& identity : {goingOn, closing}) {
        EXPECT_EQ(scopeOf(identity), scopeA);
        EXPECT_EQ(identity.utteranceID, opened.utteranceID);
    }
    EXPECT_FALSE(identities.hasOpenUtterance());
    EXPECT_FALSE(fence.hasOpenHypothesis(scopeA.sourceEpoch, scopeA.fragmentEpoch));
    const auto text = logs.text();
    EXPECT_NE(text.find("event=resultReattributed code=crossSourceHypothesis final=false"), std::string::npos);
    EXPECT_NE(text.find("event=resultReattributed code=crossSourceHypothesis final=true"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultAttributionCrossSource,
                         ::testing::Values(CrossSourceCase{"otherSourceEpoch", 2.2, 2.5},
                                           CrossSourceCase{"otherFragmentEpoch", 1.2, 1.5}),
                         [](const auto& info) { return info.param.name; });

// A result that no one scope covers is dropped while no utterance is open, and goes on under the
// open utterance's scope otherwise: its final closes that utterance and qualifies its drain.
TEST_F(ResultAttributionTest, AResultNotCoveredByExactlyOneScopeIsDroppedOrGoesOnUnderTheOpenUtterance)
{
    LogCapture logs;
    EXPECT_EQ(attribute(result("we will", 0.5, 1.5, false)), std::nullopt);
    EXPECT_EQ(attribute(result("we will", 2.5, 3.5, true)), std::nullopt);
    EXPECT_EQ(identities.eventSequence(), 0);
    EXPECT_NE(logs.text().find("event=resultDropped code=unattributedAudioRange final=false"), std::string::npos);

    const auto opened = identityOf(result("we", 0.1, 0.3, false));
    ASSERT_TRUE(fence.beginDrain({1, scopeA.sourceEpoch, scopeA.fragmentEpoch}));
    fence.completeDrainControl(1, false);
    // After a dropped second the range may stand for audio of the next scope too.
    timeline.recordDropped(16000, 16000);
    const auto closing = identityOf(result("we will", 0.1, 0.5, true));
    EXPECT_EQ(scopeOf(closing), scopeA);
    EXPECT_EQ(closing.utteranceID, opened.utteranceID);
    EXPECT_FALSE(identities.hasOpenUtterance());
    EXPECT_EQ(fence.snapshot(1)->proof, (Proof{scopeA.sourceEpoch, scopeA.fragmentEpoch, closing.eventSequence}));
    EXPECT_NE(logs.text().find("event=resultReattributed code=unattributedAudioRange final=true"), std::string::npos);
}

// After the analyzer dropped input, the timeline cannot tell which scope a range near a scope
// change stands for; the scope the analyzer was decoding when it emitted the result can. Only a
// result that neither places, with no utterance open, is dropped, and a dropped final is a warning.
TEST_F(ResultAttributionTest, TheScopeTheAnalyzerWasDecodingPlacesWhatTheTimelineCannot)
{
    constexpr SourceScope scopeB{2, 1};
    timeline.recordDropped(16000, 16000);
    struct Case {
        const char* name;
        double start;
        double end;
        bool isFinal;
        std::optional<SourceScope> decoded;
        std::optional<SourceScope> expected;
    };
    const Case cases[] = {
        {"a short final of the new scope", 1.2, 1.5, true, scopeB, scopeB},
        {"a volatile of the new scope", 1.1, 1.3, false, scopeB, scopeB},
        {"a final of the old scope", 0.6, 0.9, true, scopeA, scopeA},
        {"a final the analyzer did not place", 1.2, 1.5, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const auto event = attributeResult(result("we go", c.start, c.end, c.isFinal),
                                           {timeline, mapper, identities, fence}, c.decoded);
        if (!c.expected) {
            EXPECT_EQ(event, std::nullopt);
            const auto text = logs.text();
            const auto at = text.find("event=resultDropped code=unattributedAudioRange final=true");
            ASSERT_NE(at, std::string::npos) << text;
            const auto lineStart = text.rfind('\n', at);
            EXPECT_NE(text.substr(lineStart == std::string::npos ? 0 : lineStart, at).find("warning"),
                      std::string::npos)
                << text;
            continue;
        }
        ASSERT_TRUE(event);
        EXPECT_EQ(scopeOf(event->identity()), *c.expected);
        EXPECT_EQ(logs.text().find("event=result"), std::string::npos) << logs.text();
        // The volatile's utterance is closed by a final of its own scope.
        if (!c.isFinal) {
            EXPECT_TRUE(attribute(result("we go", 1.1, 1.4, true)));
        }
    }
    EXPECT_FALSE(identities.hasOpenUtterance());
}

TEST_F(ResultAttributionTest, DatesComeFromTheMapper)
{
    const auto volatileEvent = attribute(result("we", 0.25, 0.5, false));
    ASSERT_TRUE(volatileEvent);
    EXPECT_NEAR(std::get<core::TranscriptionEvent::Volatile>(volatileEvent->value).spokenAt.secondsSinceReference,
                1000.25, 1e-9);

    const Date before = Date::now();
    const auto closing = attribute(result("we will", 0.25, 0.75, true));
    ASSERT_TRUE(closing);
    const auto& final = std::get<core::TranscriptionEvent::Final>(closing->value);
    EXPECT_NEAR(final.spokenAt.secondsSinceReference, 1000.25, 1e-9);
    EXPECT_NEAR(final.speechEndedAt.secondsSinceReference, 1000.75, 1e-9);
    EXPECT_GE(final.finalizedAt, before);
    EXPECT_EQ(closing->text(), "we will");
}

TEST_F(ResultAttributionTest, WithoutAnchorsDatesAreNow)
{
    TimelineMapper empty;
    const Date before = Date::now();
    const auto event = attributeResult(result("we", 0.1, 0.2, true), {timeline, empty, identities, fence});
    ASSERT_TRUE(event);
    const auto& final = std::get<core::TranscriptionEvent::Final>(event->value);
    EXPECT_GE(final.spokenAt, before);
    EXPECT_GE(final.speechEndedAt, before);
    EXPECT_LE(final.speechEndedAt, Date::now());
}

// Whether a final closes the open volatile hypothesis depends on reaching its end.
struct ClosingCase {
    std::string name;
    friend void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }
    double finalEnd;
    bool closes;
};

class ResultAttributionClosing : public ResultAttributionTest, public ::testing::WithParamInterface<ClosingCase> { };

TEST_P(ResultAttributionClosing, AFinalClosesTheHypothesisOnlyWhenItReachesItsEnd)
{
    identityOf(result("we will", 0.1, 0.5, false));
    ASSERT_TRUE(fence.beginDrain({1, 2, 0}));
    identityOf(result("we will", 0.1, GetParam().finalEnd, true));
    EXPECT_EQ(fence.hasOpenHypothesis(2, 0), !GetParam().closes);
    fence.completeDrainControl(1, false);
    EXPECT_EQ(drainState(), GetParam().closes ? State::closed : State::open);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultAttributionClosing,
                         ::testing::Values(ClosingCase{"reachesTheEnd", 0.5, true},
                                           ClosingCase{"withinAMicrosecond", 0.5 - 1e-7, true},
                                           ClosingCase{"passesTheEnd", 0.9, true},
                                           ClosingCase{"aTenthShort", 0.4, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ResultAttributionTest, AQualifyingFinalWaitsForTheControlAndAVolatileAfterItVoidsIt)
{
    identityOf(result("we", 0.1, 0.2, false));  // 1
    ASSERT_TRUE(fence.beginDrain({1, 2, 0}));  // baseline 1
    identityOf(result("we will", 0.1, 0.3, true));  // 2 qualifies, control not completed
    EXPECT_EQ(drainState(), State::open);
    identityOf(result("go", 0.4, 0.5, false));  // 3 voids it
    fence.completeDrainControl(1, false);
    EXPECT_EQ(drainState(), State::open);
    identityOf(result("go to", 0.4, 0.6, true));  // 4 closes: the control has completed
    EXPECT_EQ(drainState(), State::closed);
    EXPECT_EQ(fence.snapshot(1)->proof, (Proof{2, 0, 4}));
}

TEST_F(ResultAttributionTest, AFinalAtOrBelowTheBaselineQualifiesNothing)
{
    identityOf(result("we", 0.1, 0.2, false));
    identityOf(result("we will", 0.1, 0.3, true));
    ASSERT_TRUE(fence.beginDrain({1, 2, 0}));  // baseline 2
    fence.completeDrainControl(1, false);
    EXPECT_EQ(drainState(), State::open);
}

TEST_F(ResultAttributionTest, AFinalOfAnotherScopeLeavesTheDrainAlone)
{
    ASSERT_TRUE(fence.beginDrain({1, 2, 0}));
    identityOf(result("park", 2.2, 2.4, false));
    identityOf(result("park", 2.2, 2.4, true));
    fence.completeDrainControl(1, false);
    EXPECT_EQ(drainState(), State::open);
    EXPECT_EQ(fence.snapshot(1)->producedEventWatermark, 2);
    EXPECT_FALSE(fence.hasOpenHypothesis(3, 0));
}

// The run's feeder and its result handling together, over an analyzer whose full queue drops
// 0.1 s of older input at every `dropEvery`-th hand-over. Chunks are 0.1 s long and stamped with
// the wall time at which their audio ends.
class ResultAttributionAfterDrops : public ::testing::Test {
protected:
    std::shared_ptr<FedWatermark> watermark = std::make_shared<FedWatermark>();
    std::shared_ptr<SourceEpochAdmission> admission = std::make_shared<SourceEpochAdmission>(scopeA);
    std::shared_ptr<TimelineMapper> mapper = std::make_shared<TimelineMapper>();
    std::shared_ptr<SourceIdentityTimeline> timeline = std::make_shared<SourceIdentityTimeline>();
    std::shared_ptr<testing::FakeAnalyzer> analyzer = std::make_shared<testing::FakeAnalyzer>();
    AnalyzerFeed feed{platform::speech::analyzerAudioFormat, {watermark, admission, mapper, timeline}, analyzer};
    core::TranscriptionRunID runID{boost::uuids::random_generator()()};
    EventIdentityBox identities{runID, boost::uuids::random_generator()(), 1};
    core::TranscriptionProducerFence fence{runID};
    int handOvers = 0;

    void feedChunks(int count, double firstEndsAt, int dropEvery)
    {
        for (int i = 0; i < count; ++i) {
            if (++handOvers % dropEvery == 0)
                analyzer->yields.push_back({platform::speech::InputYieldOutcome::dropped, 1600});
            feed.feed({std::vector<float>(1600, 0.25f), Date{firstEndsAt + 0.1 * i}, std::nullopt, std::nullopt});
        }
    }
    std::optional<core::TranscriptionEvent> attribute(const platform::speech::SpeechTranscriberResult& r)
    {
        return attributeResult(r, {*timeline, *mapper, identities, fence});
    }
};

TEST_F(ResultAttributionAfterDrops, AResultIsNeverDatedBeforeTheAudioItMayStandForWasFed)
{
    feedChunks(30, 1000.1, 3);  // fed until 1003.0; ten drops of 0.1 s
    ASSERT_EQ(analyzer->inputs().size(), 30u);
    const auto event = attribute(result("so we went home", 1.5, 2.0, true));
    ASSERT_TRUE(event);
    const auto& final = std::get<core::TranscriptionEvent::Final>(event->value);
    // The five drops booked before 1.5 s of audio was fed lie before the result's start, the six
    // booked before 2.0 s before its end: at least that much later in the fed audio.
    EXPECT_GE(final.spokenAt.secondsSinceReference, 1002.0 - 1e-9);
    EXPECT_GE(final.speechEndedAt.secondsSinceReference, 1002.6 - 1e-9);
    EXPECT_LE(final.speechEndedAt.secondsSinceReference, 1003.0 + 1e-9);
    EXPECT_LE(final.spokenAt, final.speechEndedAt);
}

// Scope A fed for 2 s until wall time 1002.0, the source switched at 1003.0, scope B fed for 1 s
// from 1005.0; every fifth hand-over dropped 0.1 s (0.6 s in all, the last after the switch).
struct SwitchCase {
    std::string name;
    friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
    double start;
    double end;
    std::optional<SourceScope> scope;  // nothing: the result may stand for either source's audio
};

class ResultAttributionAcrossASwitch : public ResultAttributionAfterDrops,
                                       public ::testing::WithParamInterface<SwitchCase> { };

TEST_P(ResultAttributionAcrossASwitch, AFinalIsDatedOnTheSideOfTheSwitchItsSourceIsOn)
{
    constexpr double switchedAt = 1003.0;
    feedChunks(20, 1000.1, 5);
    admission->setCurrent({3, 0});
    feedChunks(10, 1005.1, 5);

    const auto& c = GetParam();
    if (!c.scope) {
        // Nothing is open it could go on under: it is dropped.
        EXPECT_EQ(attribute(result("we will go", c.start, c.end, true)), std::nullopt);
        return;
    }
    const auto event = attribute(result("we will go", c.start, c.end, true));
    ASSERT_TRUE(event);
    EXPECT_EQ((SourceScope{event->identity().sourceEpoch, event->identity().fragmentEpoch}), *c.scope);
    // The pipeline takes a final that ended by the switch for the old source's speech.
    const auto& final = std::get<core::TranscriptionEvent::Final>(event->value);
    const bool newSource = *c.scope != scopeA;
    EXPECT_EQ(final.speechEndedAt.secondsSinceReference > switchedAt, newSource);
    EXPECT_EQ(final.spokenAt.secondsSinceReference > switchedAt, newSource);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultAttributionAcrossASwitch,
                         ::testing::Values(SwitchCase{"certainlyTheOldSource", 0.2, 0.4, scopeA},
                                           // Shifted past the four drops booked by then: fed from 2.15 s on.
                                           SwitchCase{"certainlyTheNewSource", 1.75, 1.9, SourceScope{3, 0}},
                                           SwitchCase{"mayBeEitherSource", 1.5, 1.7, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::engines::apple
