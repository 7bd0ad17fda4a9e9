#include "pipeline_fixture.hpp"

#include "providers/wire/wire_contract_error.hpp"

namespace velmora::pipeline::testing {
namespace {

using core::TranslationStatus;
using Behaviour = FakeTranslationEngine::Behaviour;
using Provenance = providers::ProviderContentRejectionProvenance;
using Code = providers::ModelProviderFailureCode;
using WireError = providers::ProviderWireContractError;

class TranslationLoopTest : public PipelineFixture {
protected:
    void startLoop(core::LanguageTag target = {"zh-Hant"})
    {
        loop = spawnOnActor([this, target] { return pipeline.runTranslationLoop(engine, epoch, {"en"}, target); });
        settle();
    }

    // Commits a final of three words and waits until the loop is done with its segment.
    const core::CaptionSegment& translateOne(std::string text)
    {
        commitFinal(text + " and more", ++spoken);
        const Uuid id = lastSegment().id;
        runUntil([&] { return segment(id).translationStatus.isTerminal(); });
        settle();
        return segment(id);
    }

    const core::CaptionSegment& segment(const Uuid& id)
    {
        return *std::find_if(segments().begin(), segments().end(), [&](const auto& s) { return s.id == id; });
    }
    const core::CaptionSegment& lastSegment()
    {
        return *std::max_element(segments().begin(), segments().end(),
                                 [](const auto& a, const auto& b) { return a.finalSequence < b.finalSequence; });
    }

    static Behaviour rejected(Provenance provenance)
    {
        return FakeTranslationEngine::fail(WireError::translationContentRejected(provenance));
    }

    runtime::Task<void> loop;
    double spoken = 0;
};

TEST_F(TranslationLoopTest, ABatchTakesWhateverQueuedWhileTheEngineWorked)
{
    beginSession();
    startLoop();
    EXPECT_TRUE(engine->batches.empty());
    engine->hold = runtime::OneShot<void>();
    commitFinal("the first final", 1);
    runUntil([&] { return engine->batches.size() == 1; });
    EXPECT_EQ(engine->batches[0].items.size(), 1u);
    for (int i = 2; i <= 4; ++i)
        commitFinal("final number " + std::to_string(i), i);
    auto release = *engine->hold;
    engine->hold.reset();
    release.complete();
    runUntil([&] { return engine->batches.size() == 2; });
    const auto& batch = engine->batches[1];
    ASSERT_EQ(batch.items.size(), 3u);
    EXPECT_EQ(batch.items[0].text, "final number 2");
    EXPECT_EQ(batch.items[2].text, "final number 4");
    EXPECT_EQ(batch.items[0].finalSequence, 2);
    EXPECT_EQ(batch.sessionID, session);
    EXPECT_EQ(batch.sessionEpoch, epoch);
    EXPECT_EQ(batch.assignmentID, translationAssignment);
    EXPECT_EQ(batch.targetLanguage.rawValue, "zh-Hant");
    runUntil([&] { return lastSegment().translatedText.has_value(); });
    EXPECT_EQ(lastSegment().translatedText, "譯final number 4");

    // Finals drained with two still queued: one batch of two, then the loop ends.
    s().pendingFinals.clear();
    engine->hold = runtime::OneShot<void>();
    commitFinal("fifth final here", 5);
    runUntil([&] { return engine->batches.size() == 3; });
    commitFinal("sixth final here", 6);
    commitFinal("seventh final here", 7);
    onActor([&]() -> runtime::Awaitable<void> {
        pipeline.markFinalsDrained();
        co_return;
    });
    engine->hold->complete();
    engine->hold.reset();
    runUntil([&] { return loop.isDone(); });
    ASSERT_EQ(engine->batches.size(), 4u);
    EXPECT_EQ(engine->batches[3].items.size(), 2u);
}

TEST_F(TranslationLoopTest, AStopEndsAWaitingLoopAndARefusedWaitSkipsTheBatch)
{
    beginSession();
    // A final whose segment the store does not know: the batch is dropped unseen.
    s().pendingFinals.push_back({randomUuid(), "lost", session, epoch, translationAssignment, 0, 1});
    startLoop();
    EXPECT_TRUE(engine->batches.empty());
    EXPECT_EQ(translateOne("the next one").translationStatus.value.index(), 1u);  // completed
    EXPECT_EQ(engine->batches.size(), 1u);
    EXPECT_TRUE(events.empty());

    endSession();
    onActor([&]() -> runtime::Awaitable<void> {
        pipeline.markFinalsDrained();
        co_return;
    });
    runUntil([&] { return loop.isDone(); });
    EXPECT_EQ(engine->batches.size(), 1u);
    EXPECT_TRUE(events.empty());
}

TEST_F(TranslationLoopTest, TranslationsAreCleanedAndConvertedBeforeTheStoreSeesThem)
{
    beginSession();
    engine->behaviours.push_back([](const core::TranslationBatch& batch) {
        const char* answers[] = {"…", " 你好，", "这是测试"};
        std::vector<core::TranslationOutput> outputs;
        for (size_t at = 0; at < batch.items.size(); ++at)
            outputs.push_back({batch.items[at].segmentID, answers[at]});
        return core::TranslationBatchResult::answering(batch, std::move(outputs));
    });
    commitFinal("well well well", 1);
    commitFinal("hello to you", 2);
    commitFinal("this is a test", 3);
    startLoop();
    runUntil([&] { return segments().size() == 3 && segments()[2].translatedText.has_value(); });
    EXPECT_EQ(segments()[0].translatedText, "…");
    EXPECT_EQ(segments()[1].translatedText, "你好");
    EXPECT_EQ(segments()[2].translatedText, "這是測試");

    beginSession();
    engine->behaviours.push_back(FakeTranslationEngine::answer("这是测试"));
    startLoop({"zh-Hans"});
    EXPECT_EQ(translateOne("this is a test").translatedText, "这是测试");
}

TEST_F(TranslationLoopTest, FailuresTripTheSessionByTheirKindAndProvenance)
{
    auto foreignWork = [](const core::TranslationBatch& batch) {
        auto result = FakeTranslationEngine::echo(batch);
        result.workID = randomUuid();
        return result;
    };
    const auto networkFailure = providers::ModelProviderFailure::fromTemplate(
        providers::ModelProviderFailureCategory::network, models::ModelStage::translation, {"p"}, {"q"});
    const Behaviour echo = FakeTranslationEngine::echo;
    const auto opaque = rejected(Provenance::opaque);
    const auto heuristic = rejected(Provenance::appHeuristic);
    struct Case {
        const char* name;
        std::vector<Behaviour> answers;
        size_t engineCalls;
        bool tripped;
        std::optional<Code> reported;
    };
    const Case cases[] = {
        {"a foreign work identifier", {foreignWork, echo}, 1, true, Code::protocolViolation},
        {"three opaque rejections", {opaque, opaque, opaque}, 3, true, Code::contentRejected},
        {"an unspecified content rejection is opaque",
         {FakeTranslationEngine::fail(WireError(WireError::Case::contentRejected)), opaque, opaque},
         3,
         true,
         Code::contentRejected},
        {"a success between resets the count", {opaque, opaque, echo, opaque}, 4, false, std::nullopt},
        {"heuristic rejections neither count nor reset",
         {opaque, heuristic, heuristic, opaque, opaque},
         5,
         true,
         Code::contentRejected},
        {"heuristic rejections alone", {heuristic, heuristic, heuristic, heuristic}, 4, false, std::nullopt},
        {"a provider safety rejection", {rejected(Provenance::providerSafety), echo}, 1, true, Code::contentRejected},
        {"a provider failure passes unchanged",
         {FakeTranslationEngine::fail(networkFailure)},
         1,
         true,
         Code::connectionFailure},
        {"any other error", {FakeTranslationEngine::fail(std::runtime_error("x"))}, 1, true, Code::serviceUnavailable},
        {"a stale answer",
         {FakeTranslationEngine::fail(WireError(WireError::Case::staleEnvelope))},
         1,
         true,
         Code::cancelled},
        {"a malformed answer",
         {FakeTranslationEngine::fail(WireError(WireError::Case::malformedPayload))},
         1,
         true,
         Code::protocolViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        engine->batches.clear();
        engine->behaviours.assign(c.answers.begin(), c.answers.end());
        beginSession();
        startLoop();
        std::vector<TranslationStatus> statuses;
        for (size_t at = 0; at < c.answers.size(); ++at)
            statuses.push_back(translateOne("final " + std::to_string(at)).translationStatus);
        EXPECT_EQ(engine->batches.size(), c.engineCalls);
        EXPECT_EQ(s().translationFatalTripped, c.tripped);
        const auto reported = eventsOf<PipelineRuntimeEvent::ProviderFailed>();
        ASSERT_EQ(reported.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(reported[0].failure.code, *c.reported);
            EXPECT_EQ(reported[0].failure, *s().translationFatalFailure);
            // Batches after the trip fail with the same failure, without the engine.
            if (c.engineCalls < c.answers.size()) {
                EXPECT_EQ(std::get<TranslationStatus::Failed>(statuses.back().value).safeFailure, reported[0].failure);
            }
        }
    }
}

TEST_F(TranslationLoopTest, TheCleanedTextIsCheckedWithItsProvenanceBeforeTheStoreSeesIt)
{
    // Trimming turns ", # 標題" into a Markdown heading: an application heuristic, never a
    // protocol violation of the session.
    beginSession();
    engine->behaviours.push_back(FakeTranslationEngine::answer(", # 標題"));
    startLoop();
    const auto& segment = translateOne("a title");
    const auto& failed = std::get<TranslationStatus::Failed>(segment.translationStatus.value);
    EXPECT_EQ(failed.safeFailure.code, Code::contentRejected);
    EXPECT_EQ(failed.safeFailure.contentRejectionProvenance, Provenance::appHeuristic);
    EXPECT_FALSE(s().translationFatalTripped);
    EXPECT_TRUE(events.empty());
}

TEST_F(TranslationLoopTest, EventsAreSentOnlyWhileRunningAndTheBacklogReportsOnItsOwn)
{
    beginSession();
    s().running = false;
    engine->behaviours.push_back(rejected(Provenance::providerSafety));
    startLoop();
    translateOne("during a stop");
    EXPECT_TRUE(s().translationFatalTripped);
    EXPECT_TRUE(events.empty());

    beginSession();
    engine->behaviours.push_back(rejected(Provenance::providerSafety));
    startLoop();
    translateOne("reported failure");
    ASSERT_EQ(eventsOf<PipelineRuntimeEvent::ProviderFailed>().size(), 1u);
    s().pendingFinals.resize(200);
    commitFinal("does not fit anymore", 50);
    settle();
    const auto reported = eventsOf<PipelineRuntimeEvent::ProviderFailed>();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1].failure.code, Code::backlogExceeded);
}

}  // namespace
}  // namespace velmora::pipeline::testing
