// An owner that lets go of the pipeline, and of its store, while a session's task is still inside
// an engine: the pipeline's actor runs on worker threads, as in the application.
#include "session_fakes.hpp"

#include "runtime/event.hpp"

#include <atomic>

namespace velmora::pipeline::testing {
namespace {

// Holds every batch until released, deaf to its caller's cancellation meanwhile.
class DeafTranslationEngine final : public core::TranslationEngine {
public:
    using TranslationEngine::translate;
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override
    {
        entered = true;
        auto waiting = release.waitUncancellable();
        co_await std::move(waiting);
        finished = true;
        co_return FakeTranslationEngine::echo(batch);
    }
    runtime::Event<void> release;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};

TEST(PipelineLifetime, AnOwnerMayLetGoRightAfterAStopWhileAnEngineStillHoldsATask)
{
    runtime::TestMainThread main;
    runtime::WorkerPool workers(2);
    Checkpoints checkpoints;
    auto clock = std::make_shared<runtime::ManualClock>();
    auto capture = std::make_shared<FakeCaptureService>(checkpoints);
    auto speech = std::make_shared<FakeTranscriptionEngine>(workers.executor());
    auto translation = std::make_shared<DeafTranslationEngine>();
    auto resolver = std::make_shared<FakeResolver>(checkpoints, workers.executor(), speech, translation);
    CaptionPipelineServices services;
    services.capture = capture;
    services.engineResolver = resolver;
    services.permissions = std::make_shared<FakePermissions>(checkpoints);
    services.isAssetsReady = [](const std::set<models::ModelStage>&) { return true; };
    services.clock = clock;
    auto store = std::make_unique<CaptionStore>(nullptr, [] { return Date{500}; });
    auto pipeline = CaptionPipeline::make(workers.executor(), main.executor(), *store, services);
    const std::weak_ptr<CaptionPipeline> held = pipeline->weak_from_this();

    main.run(pipeline->startSession(core::AudioSource::systemAudio, std::nullopt));
    const Uuid session = resolver->pairs[0].snapshot.sessionID();
    const core::TranscriptionEventIdentity identity{{}, session, 1, 0, 0, 0, "u", 1, 1};
    speech->runs[0]->events.yield(
        {core::TranscriptionEvent::Final{identity, "a final sentence that is long enough", Date{1}, Date{2}, Date{3}}});
    ASSERT_TRUE(main.runUntil([&] { return translation->entered.load(); }));

    // The stop cancels the translation after its grace and gives up on it at its bound.
    auto stopping = runtime::Task<void>::spawn(main.executor(), [&] { return pipeline->stopSession(); });
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() >= 2; }));
    clock->advance(std::chrono::seconds(5));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(main.runUntil([&] { return stopping.isDone(); }));
    EXPECT_FALSE(translation->finished);

    // The owner lets go of both at once; the translation task still holds the pipeline, which goes
    // once the engine has answered and the loop has ended without reaching for the store.
    pipeline.reset();
    store.reset();
    EXPECT_FALSE(held.expired());
    translation->release.set();
    ASSERT_TRUE(main.runUntil([&] { return held.expired(); }));
    EXPECT_TRUE(translation->finished);
}

}  // namespace
}  // namespace velmora::pipeline::testing
