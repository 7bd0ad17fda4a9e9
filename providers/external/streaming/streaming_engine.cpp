#include "providers/external/streaming/streaming_engine.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "runtime/cancellation.hpp"

namespace velmora::providers::external {

namespace {

// The run's task: the first connection, then every chunk in order, then the end of the input.
runtime::Awaitable<void> runExternalAudioLoop(std::shared_ptr<ExternalRunCoordinator> coordinator,
                                              std::shared_ptr<runtime::AsyncStream<core::AudioChunk>> audio,
                                              std::shared_ptr<ExternalASRConnection> preflight)
{
    try {
        auto starting = coordinator->start(std::move(preflight));
        co_await std::move(starting);
        for (;;) {
            auto pulling = audio->next();
            auto chunk = co_await std::move(pulling);
            if (!chunk)
                break;
            auto appending = coordinator->append(std::move(*chunk));
            co_await std::move(appending);
        }
    } catch (...) {
        // Cancelled: the run is ending, and the end of the input below finds that out.
    }
    auto finishing = runtime::withThrowIfCancelledOff(coordinator->finishInput());
    try {
        co_await std::move(finishing);
    } catch (...) {
    }
}

}  // namespace

ExternalStreamingTranscriptionEngine::ExternalStreamingTranscriptionEngine(ExternalStreamingEngineFields fields)
    : fields_(std::move(fields)), preflight_(std::exchange(fields_.preflightConnection, nullptr))
{
}

std::shared_ptr<ExternalASRConnection> ExternalStreamingTranscriptionEngine::takePreflight()
{
    std::lock_guard lock(preflightMutex_);
    return std::exchange(preflight_, nullptr);
}

std::shared_ptr<ExternalRunCoordinator> ExternalStreamingTranscriptionEngine::latestCoordinator() const
{
    std::lock_guard lock(latestMutex_);
    return latest_;
}

core::TranscriptionRun ExternalStreamingTranscriptionEngine::startRun(runtime::AsyncStream<core::AudioChunk> audio,
                                                                      boost::uuids::uuid sessionID,
                                                                      std::int64_t sessionEpoch,
                                                                      std::int64_t sourceEpoch)
{
    auto [events, emitter] = RunEventEmitter::make();
    const core::TranscriptionRunID runID{platform::randomUuid()};
    auto fence = std::make_shared<core::TranscriptionProducerFence>(runID);

    ExternalRunCoordinatorSettings settings;
    settings.runID = runID;
    settings.sessionID = sessionID;
    settings.sessionEpoch = sessionEpoch;
    settings.initialSourceEpoch = std::max<std::int64_t>(sourceEpoch, 0);
    settings.transport = fields_.transport;
    settings.route = fields_.route;
    settings.configuration = fields_.configuration;
    settings.authorization = fields_.authorization;
    settings.profileID = fields_.profileID;
    settings.profileRevision = std::max<std::int64_t>(fields_.profileRevision, 0);
    settings.providerID = fields_.providerID;
    settings.assignmentID = fields_.assignmentID;
    settings.consentGate = fields_.consentGate;
    settings.requiresCloudConsent = fields_.requiresCloudConsent;
    settings.deadlines = fields_.deadlines;
    settings.executor = fields_.executor;
    settings.clock = fields_.clock;
    settings.wallClock = fields_.wallClock;
    const auto continuation = emitter.continuation();
    auto coordinator = ExternalRunCoordinator::make(std::move(settings), fence, std::move(emitter));
    {
        std::lock_guard lock(latestMutex_);
        latest_ = coordinator;
    }

    auto audioStream = std::make_shared<runtime::AsyncStream<core::AudioChunk>>(std::move(audio));
    auto audioTask =
        runtime::Task<void>::spawn(fields_.executor, [coordinator, audioStream, preflight = takePreflight()]() mutable {
            return runExternalAudioLoop(coordinator, audioStream, std::move(preflight));
        });
    // Weak: the handler lives in the stream the coordinator produces into.
    std::weak_ptr<ExternalRunCoordinator> weak = coordinator;
    const auto executor = fields_.executor;
    continuation.onTermination([audioTask, weak, executor](runtime::StreamTermination) {
        audioTask.cancel();
        if (auto coordinator = weak.lock())
            runtime::Task<void>::spawn(executor, [coordinator] { return coordinator->terminate(std::nullopt); });
    });

    core::TranscriptionRun run;
    run.id = runID;
    run.events = std::move(events);
    run.finalizeAction = [coordinator] { return coordinator->snapshotFinalize(); };
    run.drainAction = [coordinator] { return coordinator->drain(0); };
    run.drainOperationAction = [coordinator](std::int64_t operationID) { return coordinator->drain(operationID); };
    run.consumedAction = [coordinator] { return coordinator->consumedWatermark(); };
    run.producedEventWatermarkAction = [coordinator] { return coordinator->producedEventWatermark(); };
    run.sourceEpochAction = [coordinator](std::int64_t source, std::int64_t fragment) {
        return coordinator->setSourceEpoch(source, fragment);
    };
    run.producerFence = fence;
    run.drainRequiresContinuedAudio = false;
    return run;
}

runtime::Awaitable<void> ExternalStreamingTranscriptionEngine::teardownUnstarted()
{
    if (auto connection = takePreflight()) {
        auto cancelling = connection->cancel();
        co_await std::move(cancelling);
    }
}

}  // namespace velmora::providers::external
