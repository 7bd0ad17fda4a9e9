// The pipeline's actor on worker threads while `main` is the test's thread, as in the application:
// every store call crosses threads and comes back to the actor.
#include "pipeline_fixture.hpp"

namespace velmora::pipeline::testing {
namespace {

using core::TranscriptionEvent;

TEST(PipelineThreads, FinalsCrossToMainAndBackUntilTheyAreTranslated)
{
    runtime::TestMainThread main;
    runtime::WorkerPool workers(2);
    CaptionStore store;
    auto owner = CaptionPipeline::make(workers.executor(), main.executor(), store);
    CaptionPipeline& pipeline = *owner;
    auto engine = std::make_shared<FakeTranslationEngine>();
    const Uuid session = randomUuid();
    const core::TranscriptionRunID runID{randomUuid()};
    constexpr int finals = 40;

    store.beginSession(session, core::AudioSource::systemAudio, Date::now(), 1);
    auto [events, eventFeed] = runtime::AsyncThrowingStream<TranscriptionEvent>::make();
    auto [updates, updateFeed] = runtime::AsyncStream<VolatileUpdate>::make(runtime::BufferingPolicy::latestOnly());
    auto eventStream = std::make_shared<runtime::AsyncThrowingStream<TranscriptionEvent>>(std::move(events));
    std::vector<runtime::Task<void>> tasks;
    auto start = [&]() -> runtime::Awaitable<void> {
        auto& s = pipeline.state();
        s.sessionEpoch = 1;
        s.running = true;
        s.activeRunToken = ++s.nextControlToken;
        s.activeEnginePair = makeEnginePair(session, engine);
        tasks.push_back(runtime::Task<void>::spawn(pipeline.strand(), [&, eventStream, updateFeed] {
            return pipeline.runEventLoop(std::move(*eventStream), updateFeed, 1, session);
        }));
        tasks.push_back(runtime::Task<void>::spawn(
            pipeline.strand(), [&] { return pipeline.runTranslationLoop(engine, 1, {"en"}, {"zh-Hant"}); }));
        co_return;
    };
    main.run(pipeline.onStrand(start));

    // The volatile consumer of the session, on `main`.
    auto consume = [&, stream = std::make_shared<runtime::AsyncStream<VolatileUpdate>>(std::move(updates))]()
        -> runtime::Awaitable<void> {
        for (;;) {
            auto next = stream->next();
            auto update = co_await std::move(next);
            if (!update)
                co_return;
            store.updateVolatile(update->text, update->spokenAt, update->epoch, update->sessionID);
        }
    };
    tasks.push_back(runtime::Task<void>::spawn(main.executor(), consume));

    std::int64_t sequence = 0;
    for (int i = 0; i < finals; ++i) {
        const std::string utterance = "u" + std::to_string(i);
        const core::TranscriptionEventIdentity volatileIdentity{runID, {}, 0, 0, 0, 0, utterance, 0, ++sequence};
        eventFeed.yield({TranscriptionEvent::Volatile{volatileIdentity, "words of final", Date{double(i)}}});
        const core::TranscriptionEventIdentity finalIdentity{runID, {}, 0, 0, 0, 0, utterance, 1, ++sequence};
        eventFeed.yield({TranscriptionEvent::Final{finalIdentity, "words of final " + std::to_string(i),
                                                   Date{double(i)}, Date{i + 0.5}, Date{i + 0.6}}});
    }
    eventFeed.finish();
    ASSERT_TRUE(main.runUntil(
        [&] { return std::all_of(tasks.begin(), tasks.end() - 1, [](const auto& task) { return task.isDone(); }); }));
    const auto& segments = store.sessions().back().segments;
    ASSERT_EQ(segments.size(), static_cast<size_t>(finals));
    std::set<std::int64_t> numbers;
    for (size_t at = 0; at < segments.size(); ++at) {
        EXPECT_EQ(segments[at].sourceText, "words of final " + std::to_string(at));
        EXPECT_EQ(segments[at].translatedText, "譯words of final " + std::to_string(at));
        numbers.insert(segments[at].finalSequence);
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(finals));
    EXPECT_EQ(store.finalEpoch(), finals);
    EXPECT_FALSE(store.currentVolatile());
    tasks.back().cancel();
    ASSERT_TRUE(main.runUntil([&] { return tasks.back().isDone(); }));
}

}  // namespace
}  // namespace velmora::pipeline::testing
