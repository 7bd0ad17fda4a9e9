// Server events applied to a live run: volatile and final events, staleness, malformed and
// unknown messages, the transcript limit, commits, tolerated and fatal provider errors.
#include "coordinator_fixture.hpp"

namespace velmora::providers::openai::testing {
namespace {

using Code = ModelProviderFailureCode;
using Policy = OpenAICompatibleRealtimeCoordinatorPolicy;
using Coordinator = RealtimeRunCoordinator<Policy>;

struct EventsTest : ::testing::Test, CoordinatorHarness<Policy> {
    EventsTest() { make(); }

    core::TranscriptionEvent takeEvent()
    {
        auto outcome = next();
        if (!std::holds_alternative<core::TranscriptionEvent>(outcome))
            ADD_FAILURE() << "no event";
        return std::get<core::TranscriptionEvent>(outcome);
    }
    std::int64_t eventSequence()
    {
        std::int64_t value = 0;
        on([&](auto& c) { value = c.eventSequence(); });
        return value;
    }
    // A pending drain awaiting `items`, relying on a commit token of its own.
    std::shared_ptr<Coordinator::FirstResult> installDrain(std::set<std::string> items, bool acknowledged)
    {
        std::shared_ptr<Coordinator::FirstResult> box;
        on([&](Coordinator& c) {
            box = c.makeBox();
            Coordinator::DrainState drain;
            drain.id = platform::randomUuid();
            drain.waiter = box;
            drain.commitToken = *c.commitLedger().reserve();
            drain.commitAcknowledged = acknowledged;
            drain.awaitingItemIDs = std::move(items);
            c.pendingDrain() = drain;
        });
        return box;
    }
};

TEST_F(EventsTest, DeltasBecomeVolatileEventsAndACompletionOneFinal)
{
    on([&](Coordinator& c) { c.latestInputAt() = Date{5}; });
    deliver(delta("i1", "Hel"));
    now = Date{now.secondsSinceReference + 1};
    deliver(delta("i1", "lo"));
    deliver(completed("i1", "Hello."));
    deliver(delta("i1", "late"));
    deliver(completed("i1", "again"));
    const auto first = takeEvent();
    const auto second = takeEvent();
    const auto final = takeEvent();
    EXPECT_EQ(first.text(), "Hel");
    EXPECT_EQ(second.text(), "Hello");
    EXPECT_EQ(first.identity().revision, 0);
    EXPECT_EQ(second.identity().revision, 1);
    EXPECT_EQ(first.identity().eventSequence, 1);
    EXPECT_EQ(second.identity().eventSequence, 2);
    EXPECT_EQ(std::get<core::TranscriptionEvent::Volatile>(second.value).spokenAt, Date{5});
    ASSERT_TRUE(final.isFinal());
    const auto& closing = std::get<core::TranscriptionEvent::Final>(final.value);
    EXPECT_EQ(closing.text, "Hello.");
    EXPECT_EQ(closing.spokenAt, Date{5});
    EXPECT_EQ(closing.identity.revision, 1);
    EXPECT_EQ(closing.identity.eventSequence, 3);
    EXPECT_EQ(closing.identity.utteranceID, "i1");
    EXPECT_EQ(closing.identity.sessionEpoch, 3);
    EXPECT_EQ(eventSequence(), 3);  // nothing after the completion
}

TEST_F(EventsTest, AMessageOfAnEarlierConnectionIsNeitherDecodedNorApplied)
{
    deliver(delta("i1", "x"), 1);
    deliver("not json", 1);
    EXPECT_EQ(eventSequence(), 0);
    EXPECT_FALSE(terminated());
    deliver(delta("i1", "x"), 0);
    EXPECT_EQ(eventSequence(), 1);
}

TEST_F(EventsTest, AMalformedMessageEndsTheRunWithOneDecodeLine)
{
    LogCapture log;
    deliver(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1"})");
    EXPECT_TRUE(terminated());
    const auto text = log.text();
    EXPECT_NE(text.find("compatible realtime decode violation"), std::string::npos);
    EXPECT_EQ(text.find("apply violation"), std::string::npos);
    EXPECT_EQ(endCode(), Code::protocolViolation);
}

TEST_F(EventsTest, AnUnknownEventIsLoggedOnceAndTheRunGoesOn)
{
    LogCapture log;
    deliver(R"({"type":"response.something_new","item_id":"secret transcript"})");
    EXPECT_FALSE(terminated());
    const auto text = log.text();
    EXPECT_NE(text.find("compatible realtime unknown server event ignored"), std::string::npos);
    EXPECT_EQ(text.find("secret transcript"), std::string::npos);
}

TEST_F(EventsTest, AnItemTranscriptMayReachExactlyTheLimit)
{
    deliver(delta("i1", std::string(65535, 'a')));
    deliver(delta("i1", "b"));
    EXPECT_FALSE(terminated());
    LogCapture log;
    deliver(delta("i1", "c"));
    EXPECT_TRUE(terminated());
    EXPECT_NE(log.text().find("compatible realtime apply violation event=delta"), std::string::npos);
    takeEvent();
    EXPECT_EQ(takeEvent().text().size(), 65536u);
    EXPECT_EQ(endCode(), Code::backlogExceeded);
}

TEST_F(EventsTest, BlankOrFailedItemsAreRetiredWithoutAFinalAndSettleTheDrain)
{
    deliver(delta("i1", "x"));
    auto box = installDrain({"i1", "i2"}, true);
    deliver(completed("i1", " \n"));
    deliver(failed("i2"));  // never had a delta
    deliver(delta("i2", "late"));
    EXPECT_EQ(eventSequence(), 1);
    bool tombstoned = false;
    on([&](Coordinator& c) { tombstoned = c.ledger().isTombstoned("i1") && c.ledger().isTombstoned("i2"); });
    EXPECT_TRUE(tombstoned);
    EXPECT_FALSE(main.run(box->wait(1s)));  // completed, nothing emitted
}

// A service that breaks lines with CRLF, or slips a control character into a transcript, keeps the
// run: the text arrives with line feeds, a delta of nothing but controls adds nothing, and a
// completion of Unicode white space alone (an ideographic or no-break space) is blank.
TEST_F(EventsTest, ControlCharactersInTranscriptsKeepTheRunAndUnicodeSpaceIsBlank)
{
    deliver(delta("i1", "line one\r\n"));
    deliver(delta("i1", "\a\x1b"));
    deliver(completed("i1", "line one\r\nline two\a"));
    for (const char* blank : {"\u3000", "\u00a0", " \u3000\r\n"})
        deliver(completed("i2", blank));
    deliver(completed("i3", "\u00a0\u3000"));
    EXPECT_FALSE(terminated());
    EXPECT_EQ(takeEvent().text(), "line one\n");
    const auto final = takeEvent();
    ASSERT_TRUE(final.isFinal());
    EXPECT_EQ(final.text(), "line one\nline two");
    EXPECT_EQ(eventSequence(), 2);
    bool tombstoned = false;
    on([&](Coordinator& c) { tombstoned = c.ledger().isTombstoned("i2") && c.ledger().isTombstoned("i3"); });
    EXPECT_TRUE(tombstoned);
}

TEST_F(EventsTest, CommittedEventsSettleClientCommitsUnlessTheServerClosedTheItem)
{
    std::optional<OpenAIRealtimeCommitLedger::Token> first;
    on([&](Coordinator& c) { first = c.commitLedger().reserve(); });
    auto box = installDrain({}, false);
    deliver(speechStopped("vad"));
    deliver(committed("vad"));  // the server's own commit: no token taken
    std::size_t pending = 0;
    on([&](Coordinator& c) { pending = c.commitLedger().pending().size(); });
    EXPECT_EQ(pending, 2u);
    deliver(committed("mine-1"));  // takes the oldest token, not the drain's
    deliver(committed("mine-2"));  // the drain's token: acknowledged, now awaiting mine-2
    std::optional<std::string> committedItem;
    std::set<std::string> awaited;
    on([&](Coordinator& c) {
        committedItem = c.pendingDrain()->committedItemID;
        awaited = c.pendingDrain()->awaitingItemIDs;
    });
    EXPECT_EQ(committedItem, "mine-2");
    EXPECT_EQ(awaited, (std::set<std::string>{"vad", "mine-1", "mine-2"}));
    deliver(failed("vad"));
    deliver(failed("mine-1"));
    deliver(delta("mine-2", "x"));
    deliver(completed("mine-2", "x"));
    EXPECT_TRUE(main.run(box->wait(1s)));
}

TEST_F(EventsTest, ALongRunOfCommittedItemsStaysLive)
{
    for (int i = 0; i < 5000; ++i) {
        on([&](Coordinator& c) { c.commitLedger().reserve(); });
        deliver(committed("item-" + std::to_string(i)));
        deliver(failed("item-" + std::to_string(i)));
    }
    EXPECT_FALSE(terminated());
}

TEST_F(EventsTest, ACommitEmptyErrorIsToleratedAndSettlesTheCommitItNames)
{
    std::optional<OpenAIRealtimeCommitLedger::Token> oldest;
    const auto drainEvent = platform::randomUuid();
    on([&](Coordinator& c) { oldest = c.commitLedger().reserve(); });
    auto box = installDrain({}, false);
    on([&](Coordinator& c) { c.commitLedger().bind(drainEvent, c.pendingDrain()->commitToken); });
    {
        LogCapture log;
        deliver(providerError("invalid_request_error", "input_audio_buffer_commit_empty", platform::randomUuid()));
        EXPECT_NE(log.text().find("compatible realtime commit-empty error tolerated"), std::string::npos);
        EXPECT_NE(log.text().find("compatible commit-empty error ignored: stale client event id"), std::string::npos);
    }
    deliver(providerError("invalid_request_error", "input_audio_buffer_commit_empty", drainEvent));
    EXPECT_FALSE(main.run(box->wait(1s)));  // acknowledged without a committed item or a final
    std::vector<OpenAIRealtimeCommitLedger::Token> pending;
    on([&](Coordinator& c) { pending.assign(c.commitLedger().pending().begin(), c.commitLedger().pending().end()); });
    EXPECT_EQ(pending, (std::vector{*oldest}));
    deliver(providerError("invalid_request_error", "input_audio_buffer_commit_empty"));
    on([&](Coordinator& c) { pending.assign(c.commitLedger().pending().begin(), c.commitLedger().pending().end()); });
    EXPECT_TRUE(pending.empty());
    EXPECT_FALSE(terminated());
}

TEST(ProviderErrorEventsTest, AnyOtherProviderErrorEndsTheRunWithItsCode)
{
    struct Row {
        const char* type;
        const char* code;
        Code expected;
        ProviderRetryDisposition retry;
    };
    for (const Row& row :
         {Row{"rate_limit_error", "rate_limited", Code::rateLimited, ProviderRetryDisposition::none},
          Row{"authentication_error", "invalid_api_key", Code::authentication, ProviderRetryDisposition::permanent}}) {
        CoordinatorHarness<Policy> run;
        run.make();
        run.deliver(providerError(row.type, row.code));
        auto end = run.next();
        ASSERT_TRUE(std::holds_alternative<ModelProviderFailure>(end)) << row.code;
        EXPECT_EQ(std::get<ModelProviderFailure>(end).code, row.expected);
        EXPECT_EQ(std::get<ModelProviderFailure>(end).retryDisposition, row.retry);
    }
}

}  // namespace
}  // namespace velmora::providers::openai::testing
