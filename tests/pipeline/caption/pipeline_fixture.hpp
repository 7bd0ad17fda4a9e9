// A caption pipeline whose actor and `main` both run on the test's own thread, with a session
// committed as the session start commits one, a fake translation engine and a recorder of the
// pipeline's runtime events.
#pragma once

#include "pipeline/caption/caption_pipeline.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

namespace velmora::pipeline::testing {

using platform::randomUuid;

// Answers each batch by its next behaviour, or with "譯" before every text. With `hold` set, a
// batch waits at the engine until the test releases it.
class FakeTranslationEngine final : public core::TranslationEngine {
public:
    using TranslationEngine::translate;
    using Behaviour = std::function<core::TranslationBatchResult(const core::TranslationBatch&)>;

    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override
    {
        batches.push_back(batch);
        if (hold) {
            auto gate = *hold;
            auto waiting = gate.wait();
            co_await std::move(waiting);
        }
        Behaviour behaviour = echo;
        if (!behaviours.empty()) {
            behaviour = std::move(behaviours.front());
            behaviours.pop_front();
        }
        co_return behaviour(batch);
    }

    static core::TranslationBatchResult echo(const core::TranslationBatch& batch)
    {
        std::vector<core::TranslationOutput> outputs;
        for (const auto& item : batch.items)
            outputs.push_back({item.segmentID, "譯" + item.text});
        return core::TranslationBatchResult::answering(batch, std::move(outputs));
    }

    // Every output with this text.
    static Behaviour answer(std::string text)
    {
        return [text](const core::TranslationBatch& batch) {
            std::vector<core::TranslationOutput> outputs;
            for (const auto& item : batch.items)
                outputs.push_back({item.segmentID, text});
            return core::TranslationBatchResult::answering(batch, std::move(outputs));
        };
    }

    template <class Error>
    static Behaviour fail(Error error)
    {
        return [error](const core::TranslationBatch&) -> core::TranslationBatchResult { throw error; };
    }

    std::vector<core::TranslationBatch> batches;
    std::deque<Behaviour> behaviours;
    std::optional<runtime::OneShot<void>> hold;
};

// A pair for `session` whose snapshot names a speech and a translation profile, both on the device.
inline models::SessionEnginePair makeEnginePair(Uuid session, std::shared_ptr<core::TranslationEngine> translation,
                                                Uuid translationAssignment = {},
                                                core::LanguageDirection direction = {{"en"}, {"zh-Hant"}})
{
    providers::ResolvedStageSnapshot speech;
    speech.assignment.assignmentID = randomUuid();
    speech.assignment.stage = models::ModelStage::transcription;
    speech.assignment.profileID = {"speech.profile"};
    speech.assignment.providerID = {"speech.provider"};
    providers::ResolvedStageSnapshot translating;
    translating.assignment.assignmentID = translationAssignment;
    translating.assignment.stage = models::ModelStage::translation;
    translating.assignment.profileID = {"translation.profile"};
    translating.assignment.providerID = {"translation.provider"};
    models::SessionEnginePair pair{models::SessionModelSnapshot(session, Date{0}, std::move(speech),
                                                                std::move(translating), std::move(direction))};
    pair.translation = std::move(translation);
    return pair;
}

class PipelineFixture : public ::testing::Test {
protected:
    PipelineFixture()
    {
        auto collect = [this]() -> runtime::Awaitable<void> {
            for (;;) {
                auto next = pipeline.runtimeEvents().next();
                auto event = co_await std::move(next);
                if (!event)
                    co_return;
                events.push_back(std::move(*event));
            }
        };
        boost::asio::co_spawn(main.executor(), collect, boost::asio::detached);
    }

    // Tasks still running end while the pipeline exists.
    ~PipelineFixture() override
    {
        for (auto& task : tasks)
            task.cancel();
        pipeline.runtimeEvents().cancel();
        main.runUntil(
            [this] { return std::all_of(tasks.begin(), tasks.end(), [](const auto& task) { return task.isDone(); }); });
    }

    PipelineState& s() { return pipeline.state(); }

    // What the session start commits, with the session open in the store.
    void beginSession(std::int64_t sourceEpoch = 0)
    {
        session = randomUuid();
        auto& state = s();
        state.sessionEpoch += 1;
        epoch = state.sessionEpoch;
        state.running = true;
        state.activeRunToken = ++state.nextControlToken;
        auto pair = makeEnginePair(session, engine, translationAssignment);
        state.activeEnginePair = std::move(pair);
        state.finalsDrained = false;
        state.pendingFinals.clear();
        state.pendingFinalsByteCount = 0;
        state.translationBacklogExceeded = false;
        state.translationRuntimeFailureEmitted = false;
        state.translationFatalTripped = false;
        state.translationFatalFailure.reset();
        state.consecutiveContentRejections = 0;
        state.pendingFragment.reset();
        state.sourceEpoch = sourceEpoch;
        state.fragmentEpoch = 0;
        state.finalSequence = 0;
        state.transcriptionAdmissions.clear();
        state.lastTranscriptionEventSequence = 0;
        state.processedTranscriptionEventSequence = 0;
        state.drainedEventAdmissionWatermark.reset();
        state.vad = VadWatchdog();
        state.pumpedChunkCount = 0;
        state.pumpObservedChunkCount = 0;
        state.sourceObservedChunkCount = 0;
        state.lastSeenBoundaryID = 0;
        state.forwardingHold.reset();
        state.pendingDrain.reset();
        state.pendingVADFinalize.reset();
        state.finalizeInFlightSince.reset();
        state.speechSecondsSinceEvent = 0;
        state.sessionHasReceivedASREvent = false;
        state.stallReportEmitted = false;
        state.finalEventCount = 0;
        state.lastSwitchAt.reset();
        state.sessionStartedAt = clock->now();
        state.sourceStartedAt = state.sessionStartedAt;
        state.lastPumpChunkAt = clock->now();
        store.beginSession(session, core::AudioSource::systemAudio, Date{0}, epoch);
        // A translation loop of an earlier session wakes up and ends.
        if (state.finalsWaiter) {
            auto waiter = *state.finalsWaiter;
            state.finalsWaiter.reset();
            waiter.complete();
        }
    }

    // The stop's part that the loops see.
    void endSession()
    {
        s().running = false;
        s().sessionEpoch += 1;
        store.stopActiveSession(Date{1000});
    }

    // Runs `body` on the pipeline's actor until it finishes.
    template <class F>
    auto onActor(F body)
    {
        return main.run(pipeline.onStrand(std::move(body)));
    }

    runtime::Task<void> spawnOnActor(std::function<runtime::Awaitable<void>()> body)
    {
        tasks.push_back(runtime::Task<void>::spawn(pipeline.strand(), std::move(body)));
        return tasks.back();
    }

    void runUntil(const std::function<bool()>& done) { ASSERT_TRUE(main.runUntil(done)); }

    // Runs every handler that is ready, and those they make ready, until none is left. Everything
    // runs on this thread, so nothing can become ready later on its own.
    void settle()
    {
        auto& io = main.context();
        io.restart();
        while (io.poll() > 0)
            io.restart();
    }

    // Commits a final of the running session through final handling.
    void commitFinal(std::string text, double spokenAt = 1)
    {
        core::TranscriptionEventIdentity identity{{}, session, epoch, 0, s().sourceEpoch, s().fragmentEpoch, "u", 0, 1};
        onActor([&, identity]() {
            return pipeline.handleFinalEvent(text, Date{spokenAt}, Date{spokenAt + 1}, Date{spokenAt + 1.5}, identity,
                                             epoch, session);
        });
    }

    const std::vector<core::CaptionSegment>& segments() { return store.sessions().back().segments; }

    template <class Event>
    std::vector<Event> eventsOf() const
    {
        std::vector<Event> found;
        for (const auto& event : events)
            if (const auto* wanted = std::get_if<Event>(&event.value))
                found.push_back(*wanted);
        return found;
    }

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualSuspendingTime> clock = std::make_shared<runtime::ManualSuspendingTime>(
        runtime::SuspendingClock::time_point(std::chrono::seconds(100)));
    CaptionStore store{nullptr, [] { return Date{500}; }};
    std::shared_ptr<CaptionPipeline> owner = CaptionPipeline::make(main.executor(), main.executor(), store, clock);
    CaptionPipeline& pipeline = *owner;
    std::shared_ptr<FakeTranslationEngine> engine = std::make_shared<FakeTranslationEngine>();
    Uuid translationAssignment = randomUuid();
    Uuid session{};
    std::int64_t epoch = 0;
    std::vector<PipelineRuntimeEvent> events;
    std::vector<runtime::Task<void>> tasks;
};

}  // namespace velmora::pipeline::testing
