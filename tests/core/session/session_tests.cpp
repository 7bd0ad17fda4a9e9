#include "core/session/session.hpp"

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::core {
namespace {

Date at(double seconds) { return Date{seconds}; }

// A running session as the caption store makes it: one open interval from the start.
Session runningSession()
{
    Session session;
    session.id = boost::uuids::random_generator()();
    session.startedAt = at(100);
    session.sessionEpoch = 3;
    session.sourceIntervals.push_back(
        {AudioSource::systemAudio, SafeSourceKind::systemAudio, {}, 0, at(100), std::nullopt});
    return session;
}

TEST(SessionIntervals, OpeningClosesTheOpenIntervalAndNumbersTheNewOne)
{
    auto session = runningSession();
    session.openSourceInterval(AudioSource::microphone, std::nullopt, at(110));
    ASSERT_EQ(session.sourceIntervals.size(), 2u);
    EXPECT_EQ(session.sourceIntervals[0].to, at(110));
    const auto& opened = session.sourceIntervals[1];
    EXPECT_EQ(opened.sourceEpoch, 1);
    EXPECT_EQ(opened.source, AudioSource::microphone);
    EXPECT_EQ(opened.sourceKind, SafeSourceKind::microphoneDefault);
    EXPECT_EQ(opened.from, at(110));
    EXPECT_FALSE(opened.to);

    session.openSourceInterval(AudioSource::systemAudio, 7, at(120));
    EXPECT_EQ(session.sourceIntervals.back().sourceEpoch, 7);
    EXPECT_EQ(session.sourceIntervals.back().sourceKind, SafeSourceKind::systemAudio);
    EXPECT_NE(session.sourceIntervals[1].assignmentID, session.sourceIntervals[2].assignmentID);
}

TEST(SessionIntervals, ClosingTouchesOnlyAnOpenLastInterval)
{
    Session empty;
    empty.closeOpenSourceInterval(at(5));
    EXPECT_TRUE(empty.sourceIntervals.empty());

    auto session = runningSession();
    session.closeOpenSourceInterval(at(105));
    session.closeOpenSourceInterval(at(200));
    EXPECT_EQ(session.sourceIntervals.back().to, at(105));
}

TEST(SessionIntervals, StopClosesEvenAtAnEarlierDate)
{
    auto session = runningSession();
    session.stop(at(90));
    EXPECT_EQ(session.sourceIntervals.back().to, at(90));
    EXPECT_EQ(session.stoppedAt, at(90));
    EXPECT_FALSE(session.isActive());
}

TEST(SessionSegments, InsertionKeepsSpokenOrderAndIsStable)
{
    auto session = runningSession();
    auto segment = [&](double spokenAt, const char* text) {
        return CaptionSegment::makeVolatile(session.id, session.sessionEpoch, text, at(spokenAt), at(500));
    };
    for (double t : {10.0, 20.0, 30.0})
        session.insertSegment(segment(t, "first"));
    session.insertSegment(segment(15, "late"));
    session.insertSegment(segment(5, "earliest"));
    session.insertSegment(segment(20, "second twenty"));

    std::vector<std::pair<double, std::string>> order;
    for (const auto& s : session.segments)
        order.emplace_back(s.spokenAt.secondsSinceReference, s.sourceText);
    const std::vector<std::pair<double, std::string>> expected = {
        {5, "earliest"}, {10, "first"}, {15, "late"}, {20, "first"}, {20, "second twenty"}, {30, "first"}};
    EXPECT_EQ(order, expected);
}

TEST(CaptionSegment, AFreshVolatileSegment)
{
    const auto sessionID = boost::uuids::random_generator()();
    const auto segment = CaptionSegment::makeVolatile(sessionID, 4, "hello", at(10), at(11));
    EXPECT_EQ(segment.sessionID, sessionID);
    EXPECT_EQ(segment.sessionEpoch, 4);
    EXPECT_EQ(segment.sourceEpoch + segment.fragmentEpoch + segment.finalSequence, 0);
    EXPECT_FALSE(segment.transcriptionIdentity);
    EXPECT_EQ(segment.firstDisplayedAt, at(11));
    EXPECT_EQ(segment.state, SegmentState::volatile_);
    EXPECT_EQ(segment.sourceLifecycle, SourceLifecycle::volatile_);
    EXPECT_EQ(segment.translationStatus, TranslationStatus{});
    EXPECT_NE(segment.id, CaptionSegment::makeVolatile(sessionID, 4, "hello", at(10), at(11)).id);
}

TEST(TranslationStatus, TerminalCasesAndMemberwiseEquality)
{
    const boost::uuids::uuid work = boost::uuids::random_generator()();
    EXPECT_FALSE(TranslationStatus{}.isTerminal());
    EXPECT_FALSE((TranslationStatus{TranslationStatus::Waiting{work, 1, 3, work, std::nullopt}}.isTerminal()));
    EXPECT_TRUE((TranslationStatus{TranslationStatus::Cancelled{"sessionStopped", work}}.isTerminal()));
    EXPECT_TRUE((TranslationStatus{TranslationStatus::Completed{"你好", work, work}}.isTerminal()));
    EXPECT_NE((TranslationStatus{TranslationStatus::Waiting{work, 1, 3, work, std::nullopt}}),
              (TranslationStatus{TranslationStatus::Waiting{work, 2, 3, work, std::nullopt}}));
}

TEST(TranscriptionEventIdentity, EveryFieldTakesPartInEqualityAndHash)
{
    TranscriptionEventIdentity identity{
        {boost::uuids::random_generator()()}, boost::uuids::random_generator()(), 1, 0, 2, 3, "utt-1", 4, 5};
    auto revised = identity;
    revised.revision = 5;
    EXPECT_NE(identity, revised);
    EXPECT_NE(std::hash<TranscriptionEventIdentity>{}(identity), std::hash<TranscriptionEventIdentity>{}(revised));
}

TEST(AudioSource, JsonIsTheBareRawString)
{
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(AudioSource::microphone)), R"("microphone")");
    EXPECT_EQ(boost::json::value_to<AudioSource>(boost::json::parse(R"("systemAudio")")), AudioSource::systemAudio);
    for (const char* text : {R"("allSystemAudio")", R"({"microphone":{}})", "1"})
        EXPECT_THROW(boost::json::value_to<AudioSource>(boost::json::parse(text)), json::DecodeError) << text;
    EXPECT_EQ(json::enumFromString<SafeSourceKind>("applicationAudio"), SafeSourceKind::applicationAudio);
    EXPECT_EQ(json::enumFromString<SafeSourceKind>("application"), std::nullopt);
}

}  // namespace
}  // namespace velmora::core
