#include "pipeline_fixture.hpp"

namespace velmora::pipeline::testing {
namespace {

using Category = providers::ModelProviderFailureCategory;
using Provenance = providers::ProviderContentRejectionProvenance;

class FinalAssemblyTest : public PipelineFixture {
protected:
    // A final spoken at `spokenAt`, ended a second later; its identity carries `utterance`.
    void final(std::string text, double spokenAt, std::string utterance = "u")
    {
        core::TranscriptionEventIdentity identity{
            {}, session, epoch, 0, s().sourceEpoch, s().fragmentEpoch, std::move(utterance), 0, ++sequence};
        onActor([&, identity] {
            return pipeline.handleFinalEvent(text, Date{spokenAt}, Date{spokenAt + 1}, Date{spokenAt + 2}, identity,
                                             epoch, session);
        });
    }

    void flush()
    {
        onActor([&] { return pipeline.flushPendingFragment(session, epoch); });
    }

    // In the order they were written.
    std::vector<std::string> texts()
    {
        auto written = segments();
        std::sort(written.begin(), written.end(),
                  [](const auto& a, const auto& b) { return a.finalSequence < b.finalSequence; });
        std::vector<std::string> result;
        for (const auto& segment : written)
            result.push_back(segment.sourceText);
        return result;
    }

    std::int64_t sequence = 0;
};

TEST_F(FinalAssemblyTest, ShortFinalsAreHeldAndJoinedWithTheNextOne)
{
    beginSession();
    final("Hello,", 1);
    EXPECT_TRUE(segments().empty());
    final("how are you", 3, "second");
    ASSERT_EQ(texts(), std::vector<std::string>{"Hello how are you"});
    const auto& joined = segments()[0];
    EXPECT_EQ(joined.spokenAt, Date{1});
    EXPECT_EQ(joined.speechEndedAt, Date{4});
    EXPECT_EQ(joined.finalizedAt, Date{5});
    EXPECT_EQ(joined.transcriptionIdentity->utteranceID, "second");

    final("one", 10);
    final("two", 11);
    EXPECT_EQ(s().pendingFragment->text, "one two");
    final("three", 12);
    EXPECT_EQ(texts().back(), "one two three");

    // Without spaces a Chinese sentence is one word: held, and joined with a space.
    final("你好嗎？", 20);
    final("我很好。", 21);
    EXPECT_EQ(segments().size(), 2u);
    EXPECT_EQ(s().pendingFragment->text, "你好嗎？ 我很好。");
    final("你呢？", 22);
    EXPECT_EQ(texts().back(), "你好嗎？ 我很好。 你呢？");

    // A final that trims to nothing hands its times and identity to the held fragment.
    final("謝謝", 30);
    final("，…", 31, "empty");
    ASSERT_TRUE(s().pendingFragment);
    EXPECT_EQ(s().pendingFragment->text, "謝謝");
    EXPECT_EQ(s().pendingFragment->spokenAt, Date{30});
    EXPECT_EQ(s().pendingFragment->speechEndedAt, Date{32});
    EXPECT_EQ(s().pendingFragment->identity.utteranceID, "empty");
    flush();
    EXPECT_EQ(texts().back(), "謝謝");
    EXPECT_EQ(s().pendingFinals.size(), 4u);
}

TEST_F(FinalAssemblyTest, WhiteSpaceThatTrimmingKeepsIsNoCaption)
{
    beginSession();
    for (const char* blank : {"\r", "\xE3\x80\x80", "\xC2\xA0", " \r\n"})
        final(blank, 1);
    EXPECT_TRUE(segments().empty());
    EXPECT_TRUE(s().pendingFinals.empty());
    EXPECT_FALSE(s().pendingFragment);

    final("Hi", 2);
    final("\xE3\x80\x80", 3);
    ASSERT_TRUE(s().pendingFragment);
    EXPECT_EQ(s().pendingFragment->text, "Hi");
    flush();
    EXPECT_EQ(texts(), std::vector<std::string>{"Hi"});
    EXPECT_EQ(s().pendingFinals.size(), 1u);
}

TEST_F(FinalAssemblyTest, SpeechOfTheOldSourceIsNeverJoinedWithTheNewOne)
{
    beginSession();
    s().lastSwitchAt = Date{10};
    // The held fragment ended after the switch; a final that ended before it stands alone.
    final("new", 11);
    final("Old.", 8);
    EXPECT_EQ(texts(), std::vector<std::string>{"Old."});
    ASSERT_TRUE(s().pendingFragment);
    EXPECT_EQ(s().pendingFragment->text, "new");
    flush();

    // Before the switch and nothing held: committed however short.
    final("Bye", 7);
    EXPECT_EQ(texts().back(), "Bye");
    EXPECT_FALSE(s().pendingFragment);

    // A fragment from before the switch is committed before a final from after it is looked at.
    s().lastSwitchAt.reset();
    final("earlier", 8);
    s().lastSwitchAt = Date{10};
    final("later", 12);
    EXPECT_EQ(texts().back(), "earlier");
    EXPECT_EQ(s().pendingFragment->text, "later");
}

TEST_F(FinalAssemblyTest, TheTranslationQueueTakes200FinalsAndOneMebibyte)
{
    beginSession();
    s().pendingFinals.resize(199);
    final("still fits in", 1);
    EXPECT_EQ(s().pendingFinals.size(), 200u);
    EXPECT_TRUE(eventsOf<PipelineRuntimeEvent::ProviderFailed>().empty());
    final("one too many", 2);
    EXPECT_EQ(s().pendingFinals.size(), 200u);
    EXPECT_TRUE(s().translationBacklogExceeded);
    settle();
    const auto overflow = eventsOf<PipelineRuntimeEvent::ProviderFailed>();
    ASSERT_EQ(overflow.size(), 1u);
    EXPECT_EQ(overflow[0].failure.code, providers::ModelProviderFailureCode::backlogExceeded);
    const auto& failed = std::get<core::TranslationStatus::Failed>(segments().back().translationStatus.value);
    EXPECT_EQ(failed.safeFailure.code, providers::ModelProviderFailureCode::backlogExceeded);
    // Later overflows fail their segment without a further event.
    s().pendingFinals.clear();
    final("queue has room again", 3);
    EXPECT_TRUE(s().pendingFinals.empty());
    EXPECT_TRUE(std::holds_alternative<core::TranslationStatus::Failed>(segments().back().translationStatus.value));
    settle();
    EXPECT_EQ(eventsOf<PipelineRuntimeEvent::ProviderFailed>().size(), 1u);

    // Bytes, not characters: seven Chinese characters of three bytes and two spaces.
    const std::string text = "大家 早安 今天好";
    ASSERT_EQ(text.size(), 23u);
    beginSession();
    s().pendingFinalsByteCount = core::TranslationBatch::maximumTextBytes - text.size();
    final(text, 1);
    EXPECT_EQ(s().pendingFinals.size(), 1u);
    EXPECT_EQ(s().pendingFinalsByteCount, static_cast<std::int64_t>(core::TranslationBatch::maximumTextBytes));
    beginSession();
    s().pendingFinalsByteCount = core::TranslationBatch::maximumTextBytes - text.size() + 1;
    final(text, 1);
    EXPECT_TRUE(s().pendingFinals.empty());
    EXPECT_TRUE(s().translationBacklogExceeded);
}

TEST_F(FinalAssemblyTest, FinalNumbersStayUniqueAndARefusedWriteLeavesAGap)
{
    beginSession();
    store.updateVolatile("hello", Date{1}, s().finalEpoch, session);
    const auto volatileID = store.currentVolatile()->id;
    const core::TranscriptionEventIdentity identity{{}, session, epoch, 0, 0, 0, "u", 0, 1};
    auto write = [&](std::string text) {
        return pipeline.writeFinalSegment(text, Date{1}, Date{2}, Date{3}, identity, session, epoch);
    };
    const auto first = onActor([&] { return write("hello world"); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, volatileID);
    EXPECT_EQ(first->finalSequence, 1);
    EXPECT_EQ(s().finalEpoch, 1);

    // Two writes in flight at once (a flush overlapping a final) get numbers of their own.
    std::vector<std::int64_t> numbers;
    for (const char* text : {"second", "third"}) {
        spawnOnActor([&, text]() -> runtime::Awaitable<void> {
            auto written = co_await write(text);
            numbers.push_back(written->finalSequence);
        });
    }
    runUntil([&] { return numbers.size() == 2; });
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{2, 3}));

    // The store's session ended before the write arrived: late, counted, no number returned.
    store.stopActiveSession(Date{9});
    EXPECT_FALSE(onActor([&] { return write("too late"); }));
    EXPECT_EQ(store.lateResultDiscarded(), 1);
    EXPECT_EQ(s().finalSequence, 4);
    EXPECT_EQ(s().finalEpoch, 3);
    // A stale pipeline epoch does not even reach the store.
    s().sessionEpoch += 1;
    EXPECT_FALSE(onActor([&] { return write("stale"); }));
    EXPECT_EQ(store.lateResultDiscarded(), 1);
    EXPECT_EQ(s().finalSequence, 4);
}

TEST_F(FinalAssemblyTest, TranslationFailuresNameTheSessionsTranslationEngine)
{
    const auto unnamed = pipeline.makeTranslationFailure(Category::protocolViolation);
    EXPECT_EQ(unnamed.profileID.rawValue, "translation.unspecified");
    EXPECT_EQ(unnamed.providerID.rawValue, "velmora.external-compatible.v1");
    EXPECT_EQ(unnamed.stage, models::ModelStage::translation);

    beginSession();
    const auto named = pipeline.makeTranslationFailure(Category::unavailable, Provenance::opaque);
    EXPECT_EQ(named.profileID.rawValue, "translation.profile");
    EXPECT_EQ(named.safeDiagnostics.providerID.rawValue, "translation.provider");
    EXPECT_EQ(named.safeDiagnostics.profileID.rawValue, "translation.profile");
    EXPECT_EQ(named.code, providers::ModelProviderFailureCode::serviceUnavailable);
    EXPECT_FALSE(named.contentRejectionProvenance);
    EXPECT_EQ(pipeline.makeTranslationFailure(Category::contentRejected, Provenance::providerSafety)
                  .contentRejectionProvenance,
              Provenance::providerSafety);
    EXPECT_EQ(pipeline.makeTranslationFailure(Category::capacityExceeded).code,
              providers::ModelProviderFailureCode::backlogExceeded);
}

}  // namespace
}  // namespace velmora::pipeline::testing
