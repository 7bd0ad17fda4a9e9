#include "providers/openai/realtime/realtime_transcription_engine.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "runtime/cancellation.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::providers::openai {

namespace {

// Feeds the run's audio in order, one append at a time; at the end of the audio (or once
// cancelled) the end-of-input drain and the normal shutdown follow unless the run already ended.
template <class Coordinator>
runtime::Awaitable<void> feedRealtimeAudio(std::shared_ptr<Coordinator> coordinator,
                                           runtime::AsyncStream<core::AudioChunk> audio)
{
    try {
        auto starting = coordinator->start();
        co_await std::move(starting);
        for (;;) {
            auto taking = audio.next();
            auto chunk = co_await std::move(taking);
            if (!chunk)
                break;
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (runtime::isCancelled(state))
                break;
            auto appending = coordinator->appendAudio(std::move(*chunk));
            co_await std::move(appending);
        }
    } catch (...) {
        // Cancelled: the intake stops; the ending below still runs.
    }
    co_await boost::asio::this_coro::reset_cancellation_state();
    bool terminated = false;
    auto reading = runtime::withThrowIfCancelledOff(
        coordinator->onCoordinator([&terminated](Coordinator& c) { terminated = c.terminated(); }));
    co_await std::move(reading);
    if (terminated)
        co_return;
    auto draining = runtime::withThrowIfCancelledOff(coordinator->drain(0));
    co_await std::move(draining);
    auto ending = runtime::withThrowIfCancelledOff(coordinator->shutdown(nullptr));
    co_await std::move(ending);
}

// One of the coordinator's counters, read on its strand.
template <class Coordinator>
runtime::Awaitable<std::optional<std::int64_t>> readRealtimeCounter(std::shared_ptr<Coordinator> coordinator,
                                                                    std::int64_t (Coordinator::*counter)() const)
{
    std::int64_t value = 0;
    auto reading = coordinator->onCoordinator([&value, counter](Coordinator& c) { value = (c.*counter)(); });
    co_await std::move(reading);
    co_return value;
}

}  // namespace

template <class Policy>
core::TranscriptionRun RealtimeTranscriptionEngine<Policy>::startRun(runtime::AsyncStream<core::AudioChunk> audio,
                                                                     boost::uuids::uuid sessionID,
                                                                     std::int64_t sessionEpoch,
                                                                     std::int64_t sourceEpoch)
{
    RealtimeRunCoordinatorConfiguration<Policy> c;
    c.runID = core::TranscriptionRunID{platform::randomUuid()};
    c.sessionID = sessionID;
    c.sessionEpoch = sessionEpoch;
    c.initialSourceEpoch = std::max<std::int64_t>(sourceEpoch, 0);
    c.transport = fields_.transport;
    c.route = fields_.route;
    c.configuration = fields_.configuration;
    c.authorization = fields_.authorization;
    c.profileID = fields_.profileID;
    c.profileRevision = fields_.profileRevision;
    c.assignmentID = fields_.assignmentID;
    c.consentGate = fields_.consentGate;
    c.requiresCloudConsent = Policy::compatible ? fields_.requiresCloudConsent : true;
    c.connectionFactory = fields_.connectionFactory;
    c.timings = fields_.timings;
    c.executor = fields_.executor;
    c.clock = fields_.clock;
    c.wallClock = fields_.wallClock;
    auto [coordinator, events] = Coordinator::make(std::move(c));
    {
        std::lock_guard lock(latestMutex_);
        latest_ = coordinator;
    }

    auto audioTask = runtime::Task<void>::spawn(fields_.executor, [coordinator, audio = std::move(audio)]() mutable {
        return feedRealtimeAudio<Coordinator>(coordinator, std::move(audio));
    });
    coordinator->onEventsTermination([audioTask, coordinator, executor = fields_.executor](runtime::StreamTermination) {
        audioTask.cancel();
        runtime::Task<void>::spawn(executor, [coordinator] { return coordinator->shutdown(nullptr); });
    });

    core::TranscriptionRun run{coordinator->runID(), std::move(events)};
    run.finalizeAction = [coordinator] { return coordinator->finalizeCommit(); };
    run.drainAction = [coordinator] { return coordinator->drain(0); };
    run.drainOperationAction = [coordinator](std::int64_t operationID) { return coordinator->drain(operationID); };
    run.consumedAction = [coordinator] { return readRealtimeCounter(coordinator, &Coordinator::pulledChunks); };
    run.producedEventWatermarkAction = [coordinator] {
        return readRealtimeCounter(coordinator, &Coordinator::eventSequence);
    };
    run.sourceEpochAction = [coordinator](std::int64_t source, std::int64_t fragment) {
        return coordinator->restartForSourceEpoch(source, fragment);
    };
    run.producerFence = coordinator->producerFence();
    run.drainRequiresContinuedAudio = false;
    return run;
}

template class RealtimeTranscriptionEngine<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeTranscriptionEngine<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
