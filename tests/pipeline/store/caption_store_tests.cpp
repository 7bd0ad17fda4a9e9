#include "pipeline/store/caption_store.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::pipeline {
namespace {

using core::TranslationStatus;
using platform::randomUuid;

class CaptionStoreTest : public ::testing::Test {
protected:
    // The fresh session at epoch 1.
    Uuid begin()
    {
        session = randomUuid();
        store.beginSession(session, core::AudioSource::systemAudio, clock, epoch);
        return session;
    }

    std::optional<Uuid> final(std::string text, double spokenAt = 10, std::optional<Uuid> sessionID = {},
                              std::optional<std::int64_t> sessionEpoch = {})
    {
        FinalSegmentWrite write;
        write.sourceText = std::move(text);
        write.spokenAt = Date{spokenAt};
        write.speechEndedAt = Date{spokenAt + 1};
        write.finalizedAt = Date{spokenAt + 2};
        write.sourceEpoch = 3;
        write.fragmentEpoch = 4;
        write.finalSequence = ++sequence;
        write.sessionID = sessionID.value_or(session);
        write.sessionEpoch = sessionEpoch.value_or(epoch);
        return store.appendFinal(std::move(write));
    }

    TranslationWaitingWrite waiting(std::int64_t attempt = 1, std::optional<Uuid> operation = {}) const
    {
        return {work, attempt, session, epoch, assignment, operation};
    }
    TranslationResultWrite result(Uuid operation) const { return {operation, work, session, epoch, assignment}; }

    const core::CaptionSegment& segment(const Uuid& id) const
    {
        const auto& segments = store.sessions().back().segments;
        return *std::find_if(segments.begin(), segments.end(), [&](const auto& s) { return s.id == id; });
    }

    runtime::TestMainThread main;
    Date clock{100};
    CaptionStore store{nullptr, [this] { return clock; }};
    Uuid session{};
    std::int64_t epoch = 1;
    std::int64_t sequence = 0;
    Uuid work = randomUuid();
    Uuid assignment = randomUuid();
};

TEST_F(CaptionStoreTest, AFinalPromotesTheVolatileLineAndOutdatesOlderUpdates)
{
    begin();
    std::vector<CaptionStore::Property> changes;
    store.observation().trackNextChange({CaptionStore::Property::currentVolatile},
                                        [&] { changes.push_back(CaptionStore::Property::currentVolatile); });
    store.updateVolatile("hello", Date{10}, 0, session);
    EXPECT_EQ(changes.size(), 1u);
    clock = Date{105};
    store.updateVolatile("hello there", Date{11}, 0, session);
    const auto line = *store.currentVolatile();
    EXPECT_EQ(line.sourceText, "hello there");
    EXPECT_EQ(line.spokenAt, Date{10});
    EXPECT_EQ(line.firstDisplayedAt, Date{100});
    store.updateVolatile("elsewhere", Date{11}, 0, randomUuid());
    EXPECT_EQ(store.currentVolatile()->sourceText, "hello there");

    const auto id = final("hello there, friend", 12);
    ASSERT_EQ(id, line.id);
    EXPECT_FALSE(store.currentVolatile());
    EXPECT_EQ(store.finalEpoch(), 1);
    const auto& promoted = segment(*id);
    EXPECT_EQ(promoted.spokenAt, Date{10});
    EXPECT_EQ(promoted.firstDisplayedAt, Date{100});
    EXPECT_EQ(promoted.sourceText, "hello there, friend");
    EXPECT_EQ(promoted.speechEndedAt, Date{13});
    EXPECT_EQ(promoted.finalSequence, 1);
    EXPECT_EQ(promoted.sourceEpoch, 3);
    EXPECT_EQ(promoted.fragmentEpoch, 4);
    EXPECT_EQ(promoted.state, core::SegmentState::finalized);
    EXPECT_EQ(promoted.translationStatus, TranslationStatus{});

    // An update read before that final carries the old epoch: it is refused.
    store.updateVolatile("hello there", Date{10}, 0, session);
    EXPECT_FALSE(store.currentVolatile());
    store.updateVolatile("next", Date{20}, 1, session);
    EXPECT_TRUE(store.currentVolatile());
}

TEST_F(CaptionStoreTest, FinalsKeepSpokenOrderAndLateOnesAreCounted)
{
    begin();
    const auto later = final("later", 20);
    const auto earlier = final("earlier", 15);
    const auto& segments = store.sessions().back().segments;
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].id, earlier);
    EXPECT_EQ(segments[1].id, later);
    EXPECT_NE(later, earlier);

    EXPECT_EQ(final("other session", 30, randomUuid()), std::nullopt);
    EXPECT_EQ(final("other epoch", 30, session, epoch + 1), std::nullopt);
    EXPECT_EQ(store.lateResultDiscarded(), 2);
    EXPECT_EQ(store.finalEpoch(), 2);
}

TEST_F(CaptionStoreTest, BatchWritesApplyWholeOrNotAtAll)
{
    begin();
    const Uuid a = *final("first", 10);
    const Uuid b = *final("second", 11);
    const Uuid op = randomUuid();
    struct Case {
        const char* name;
        std::function<bool()> write;
        bool applied;
        std::int64_t counted;
    };
    const Case refusals[] = {
        {"attempt 3", [&] { return store.markTranslationWaiting({a}, waiting(3)); }, false, 1},
        {"attempt 0", [&] { return store.markTranslationWaiting({a}, waiting(0)); }, false, 1},
        {"a duplicate",
         [&] {
             return store.markTranslationWaiting({a, a}, waiting());
         },
         false, 1},
        {"no segment", [&] { return store.markTranslationWaiting({}, waiting()); }, false, 1},
        {"an unknown segment",
         [&] {
             return store.markTranslationWaiting({a, randomUuid()}, waiting());
         },
         false, 0},
        {"another epoch",
         [&] {
             auto stale = waiting();
             stale.sessionEpoch = epoch + 1;
             return store.markTranslationWaiting({a}, stale);
         },
         false, 1},
        {"completion before waiting",
         [&] {
             return store.completeTranslation({{a, "一"}}, {a}, result(op));
         },
         false, 0},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const auto before = store.lateResultDiscarded();
        EXPECT_EQ(c.write(), c.applied);
        EXPECT_EQ(store.lateResultDiscarded() - before, c.counted);
        EXPECT_EQ(segment(a).translationStatus, TranslationStatus{});
        EXPECT_EQ(segment(b).translationStatus, TranslationStatus{});
    }

    ASSERT_TRUE(store.markTranslationWaiting({a, b}, waiting(1, op)));
    const Uuid otherOp = randomUuid();
    const Case completions[] = {
        {"outputs naming a segment outside the batch",
         [&] {
             return store.completeTranslation({{a, "一"}, {randomUuid(), "二"}}, {a, b}, result(op));
         },
         false, 1},
        {"fewer outputs",
         [&] {
             return store.completeTranslation({{a, "一"}}, {a, b}, result(op));
         },
         false, 1},
        {"a blank translation",
         [&] {
             return store.completeTranslation({{a, "一"}, {b, " \n"}}, {a, b}, result(op));
         },
         false, 0},
        {"another operation",
         [&] {
             return store.completeTranslation({{a, "一"}, {b, "二"}}, {a, b}, result(otherOp));
         },
         false, 0},
        {"another work",
         [&] {
             auto foreign = result(op);
             foreign.workID = randomUuid();
             return store.completeTranslation({{a, "一"}, {b, "二"}}, {a, b}, foreign);
         },
         false, 0},
    };
    for (const auto& c : completions) {
        SCOPED_TRACE(c.name);
        const auto before = store.lateResultDiscarded();
        EXPECT_EQ(c.write(), c.applied);
        EXPECT_EQ(store.lateResultDiscarded() - before, c.counted);
        EXPECT_TRUE(std::holds_alternative<TranslationStatus::Waiting>(segment(a).translationStatus.value));
        EXPECT_TRUE(std::holds_alternative<TranslationStatus::Waiting>(segment(b).translationStatus.value));
    }

    clock = Date{200};
    ASSERT_TRUE(store.completeTranslation({{b, " 二 "}, {a, "一"}}, {a, b}, result(op)));
    EXPECT_EQ(segment(b).translatedText, " 二 ");  // as received
    EXPECT_EQ(segment(b).translatedAt, Date{200});
    EXPECT_EQ(segment(b).state, core::SegmentState::translated);
    EXPECT_EQ(segment(a).translationStatus, (TranslationStatus{TranslationStatus::Completed{"一", op, work}}));
    // Terminal now: neither a failure nor a new wait applies.
    const auto failure = providers::ModelProviderFailure::fromTemplate(
        providers::ModelProviderFailureCategory::unavailable, models::ModelStage::translation, {"p"}, {"q"});
    EXPECT_FALSE(store.failTranslation({a, b}, failure, result(op)));
    EXPECT_FALSE(store.markTranslationWaiting({a}, waiting(2)));
}

TEST_F(CaptionStoreTest, OperationIdentifiersBindOnlyWhenTheWaitNamedOne)
{
    begin();
    const Uuid open = *final("without operation", 10);
    const Uuid bound = *final("with operation", 11);
    const Uuid op = randomUuid();
    ASSERT_TRUE(store.markTranslationWaiting({open}, waiting(1)));
    ASSERT_TRUE(store.markTranslationWaiting({bound}, waiting(1, op)));
    // A second attempt replaces the wait.
    ASSERT_TRUE(store.markTranslationWaiting({bound}, waiting(2, op)));
    EXPECT_EQ(std::get<TranslationStatus::Waiting>(segment(bound).translationStatus.value).attempt, 2);

    const auto failure = providers::ModelProviderFailure::fromTemplate(
        providers::ModelProviderFailureCategory::protocolViolation, models::ModelStage::translation, {"p"}, {"q"});
    EXPECT_TRUE(store.failTranslation({open}, failure, result(randomUuid())));
    EXPECT_FALSE(store.failTranslation({bound}, failure, result(randomUuid())));
    EXPECT_TRUE(store.failTranslation({bound}, failure, result(op)));
    const auto& failed = std::get<TranslationStatus::Failed>(segment(bound).translationStatus.value);
    EXPECT_EQ(failed.safeFailure, failure);
    EXPECT_EQ(failed.operationID, op);
    EXPECT_EQ(segment(bound).state, core::SegmentState::finalized);
}

TEST_F(CaptionStoreTest, StoppingKeepsTheSessionButNotItsSubtitles)
{
    begin();
    final("a subtitle", 10);
    store.updateVolatile("still speaking", Date{20}, 1, session);
    store.stopActiveSession(Date{300});
    EXPECT_FALSE(store.activeSession());
    EXPECT_FALSE(store.currentVolatile());
    EXPECT_EQ(store.contentGeneration(), 1);
    ASSERT_EQ(store.sessions().size(), 1u);
    const auto& stopped = store.sessions().back();
    EXPECT_EQ(stopped.stoppedAt, Date{300});
    EXPECT_TRUE(stopped.segments.empty());
    EXPECT_EQ(stopped.sourceIntervals.back().to, Date{300});

    store.stopActiveSession(Date{400});
    EXPECT_EQ(store.contentGeneration(), 1);
    EXPECT_EQ(final("too late"), std::nullopt);

    const Uuid old = session;
    begin();
    store.discardSession(old);
    EXPECT_EQ(store.sessions().size(), 2u);
    store.discardSession(session);
    EXPECT_EQ(store.sessions().size(), 1u);
    EXPECT_EQ(store.contentGeneration(), 2);
}

TEST_F(CaptionStoreTest, SessionsBeginWithTheIntervalOfTheirSource)
{
    using capture::CaptureRecipe;
    using capture::MicrophoneSourceReference;
    using Kind = core::SafeSourceKind;
    const std::pair<CaptureRecipe, Kind> recipes[] = {
        {CaptureRecipe{CaptureRecipe::AllSystemAudio{1}}, Kind::systemAudio},
        {CaptureRecipe{CaptureRecipe::Application{"org.example.player", {}, {}, 1}}, Kind::applicationAudio},
        {CaptureRecipe{CaptureRecipe::Microphone{MicrophoneSourceReference::systemDefault(), "mic", 1}},
         Kind::microphoneDefault},
        {CaptureRecipe{CaptureRecipe::Microphone{MicrophoneSourceReference::device("usb"), "usb", 1}},
         Kind::microphoneDevice},
    };
    for (const auto& [recipe, kind] : recipes) {
        const capture::ActiveSourceAssignment assignment{randomUuid(), capture::AudioSourceSelection::allSystemAudio(),
                                                         recipe, 7};
        const Uuid id = randomUuid();
        store.beginSession(id, assignment, Date{50}, 3);
        const auto interval = store.activeSession()->sourceIntervals.at(0);
        EXPECT_EQ(interval.sourceKind, kind);
        EXPECT_EQ(interval.source,
                  kind == Kind::microphoneDefault || kind == Kind::microphoneDevice ? core::AudioSource::microphone
                                                                                    : core::AudioSource::systemAudio);
        EXPECT_EQ(interval.assignmentID, assignment.assignmentID);
        EXPECT_EQ(interval.sourceEpoch, 7);
        EXPECT_EQ(interval.from, Date{50});
        EXPECT_FALSE(interval.to);
        store.stopActiveSession(Date{60});
    }

    store.beginSession(randomUuid(), core::AudioSource::microphone, Date{70}, 4);
    const auto simple = store.activeSession()->sourceIntervals.at(0);
    EXPECT_EQ(simple.sourceKind, Kind::microphoneDefault);
    EXPECT_EQ(simple.sourceEpoch, 0);

    // Intervals of the active session only.
    const Uuid active = store.activeSession()->id;
    store.beginSourceInterval(randomUuid(), randomUuid(), Kind::applicationAudio, 2, Date{75});
    store.beginSourceInterval(active, randomUuid(), Kind::applicationAudio, 2, Date{80});
    store.openSourceInterval(active, core::AudioSource::systemAudio, 3, Date{90});
    store.closeSourceInterval(active, Date{95});
    const auto intervals = store.activeSession()->sourceIntervals;
    ASSERT_EQ(intervals.size(), 3u);
    EXPECT_EQ(intervals[0].to, Date{80});
    EXPECT_EQ(intervals[1].source, core::AudioSource::systemAudio);
    EXPECT_EQ(intervals[1].to, Date{90});
    EXPECT_EQ(intervals[2].sourceEpoch, 3);
    EXPECT_EQ(intervals[2].to, Date{95});
}

}  // namespace
}  // namespace velmora::pipeline
