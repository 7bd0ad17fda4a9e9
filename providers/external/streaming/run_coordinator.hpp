// The serial actor that carries one external streaming run: its connection and the epoch that
// names it, the receiver and reconnect tasks, the run's own operation executor, and the one end of
// the run. What it does with the service's results lives in ExternalStreamingResults and the
// audio's numbering in RunAudioLedger; after every suspension it re-reads `terminated` and the
// connection epoch, and drops an outcome that no longer belongs to the run.
#pragma once

#include "core/session/audio.hpp"
#include "core/transcription/producer_fence.hpp"
#include "providers/asr_stream/asr_stream_configuration.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/envelope/consent_egress.hpp"
#include "providers/external/streaming/bounded_control.hpp"
#include "providers/external/streaming/run_audio_ledger.hpp"
#include "providers/external/streaming/run_event_stream.hpp"
#include "providers/external/streaming/run_operations.hpp"
#include "providers/external/streaming/streaming_results.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "providers/operation/operation_executor.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace velmora::providers::external {

// The waits of the snapshot, drain and finish controls.
struct ExternalASRAdapterDeadlines {
    std::chrono::milliseconds snapshot{1500};
    std::chrono::milliseconds drain{1500};
    std::chrono::milliseconds finish{4000};
};

struct ExternalRunCoordinatorSettings {
    core::TranscriptionRunID runID;
    Uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    std::int64_t initialSourceEpoch = 0;
    std::shared_ptr<ExternalProviderTransport> transport;
    ValidatedProviderRoute route;
    ASRStreamConfiguration configuration;
    AuthorizationLease authorization;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::optional<Uuid> assignmentID;
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate;
    bool requiresCloudConsent = false;
    ExternalASRAdapterDeadlines deadlines;
    runtime::Executor executor;
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::function<Date()> wallClock = &Date::now;
};

class ExternalRunCoordinator : public runtime::Actor, public std::enable_shared_from_this<ExternalRunCoordinator> {
public:
    using Failure = ExternalProviderTransportFailure;

    static std::shared_ptr<ExternalRunCoordinator> make(ExternalRunCoordinatorSettings settings,
                                                        std::shared_ptr<core::TranscriptionProducerFence> fence,
                                                        RunEventEmitter emitter);

    // Takes the preflight connection (or connects) and starts receiving; never throws.
    runtime::Awaitable<void> start(std::shared_ptr<ExternalASRConnection> preflight);
    // One chunk of the session's audio, in order; never throws.
    runtime::Awaitable<void> append(core::AudioChunk chunk);
    // The end of the audio: the finish control when anything was sent, then the normal end.
    runtime::Awaitable<void> finishInput();
    // The snapshot control through the acknowledged audio; its outcome is not looked at.
    runtime::Awaitable<void> snapshotFinalize();
    // The drain barrier of the pipeline's drain `producerOperationID` (0: none).
    runtime::Awaitable<void> drain(std::int64_t producerOperationID);
    // Never absent; optional as the run's actions are.
    runtime::Awaitable<std::optional<std::int64_t>> consumedWatermark();
    runtime::Awaitable<std::optional<std::int64_t>> producedEventWatermark();
    runtime::Awaitable<void> setSourceEpoch(std::int64_t sourceEpoch, std::int64_t fragmentEpoch);
    // Ends the run once; without a failure the event stream finishes normally.
    runtime::Awaitable<void> terminate(std::optional<Failure> failure);

    const std::shared_ptr<core::TranscriptionProducerFence>& producerFence() const { return fence_; }

    // What the run has been through, for the developer command and the tests; read on the strand.
    struct Observation {
        bool terminated = false;
        bool connected = false;
        std::int64_t connectionEpoch = 0;
        std::int64_t reconnects = 0;
        std::int64_t pulledChunks = 0;
        std::uint64_t lastSentSequence = 0;
        std::uint64_t lastConsumedSequence = 0;
        std::size_t pendingAudio = 0;
    };
    runtime::Awaitable<Observation> observe();

private:
    ExternalRunCoordinator(ExternalRunCoordinatorSettings settings,
                           std::shared_ptr<core::TranscriptionProducerFence> fence, RunEventEmitter emitter);

    // All on the strand.
    runtime::Awaitable<void> startOnStrand(std::shared_ptr<ExternalASRConnection> preflight);
    runtime::Awaitable<void> appendOnStrand(core::AudioChunk chunk);
    runtime::Awaitable<void> finishOnStrand();
    runtime::Awaitable<void> snapshotOnStrand();
    runtime::Awaitable<void> drainOnStrand(std::int64_t producerOperationID);
    runtime::Awaitable<void> handleOnStrand(ExternalASREvent event, std::int64_t epoch);
    runtime::Awaitable<void> receiverEndedOnStrand(std::exception_ptr error, std::int64_t epoch);
    runtime::Awaitable<void> reconnectOnStrand(std::int64_t epoch);
    void terminateNow(std::optional<Failure> failure);
    void resetConnectionAndReconnect();
    void startReceiver(std::shared_ptr<ExternalASRConnection> connection, std::int64_t epoch);
    void cancelConnection(std::shared_ptr<ExternalASRConnection> connection);
    // Emits; false when the run must stop (the event was lost, or the stream is gone).
    bool emit(core::TranscriptionEvent event);
    bool isCurrent(std::int64_t epoch) const { return !terminated_ && connectionEpoch_ == epoch; }
    bool drainInFlight(std::int64_t epoch) const;

    // Operations through the run's executor; each throws what the executor reports.
    runtime::Awaitable<std::shared_ptr<ExternalASRConnection>> connect();
    runtime::Awaitable<void> sendAudio(std::shared_ptr<ExternalASRConnection> connection, OutgoingAudioFrame frame,
                                       std::vector<float> samples);
    // The control under `operationID` bounded by `limit`: true when the service confirmed it.
    runtime::Awaitable<BoundedOutcome> boundedControl(std::shared_ptr<ExternalASRConnection> connection,
                                                      ASRControlMode mode, Uuid operationID, std::uint64_t through,
                                                      std::chrono::milliseconds limit);
    ProviderOperationEnvelope envelope(ProviderOperationKind kind, const Uuid& operationID) const;

    static runtime::Awaitable<void> receive(std::weak_ptr<ExternalRunCoordinator> weak,
                                            std::shared_ptr<ExternalASRConnection> connection, std::int64_t epoch);

    const ExternalRunCoordinatorSettings settings_;
    const RunOperationIdentity identity_;
    const std::shared_ptr<ProviderOperationExecutor> operationExecutor_;
    const std::shared_ptr<core::TranscriptionProducerFence> fence_;
    const RunEventEmitter emitter_;

    // On the strand only.
    bool terminated_ = false;
    bool started_ = false;
    std::int64_t connectionEpoch_ = 0;
    std::shared_ptr<ExternalASRConnection> connection_;
    std::optional<runtime::Task<void>> receiverTask_;
    std::optional<runtime::Task<void>> reconnectTask_;
    RunAudioLedger ledger_;
    ExternalStreamingResults results_;
    // Drain controls in flight, by the connection epoch they were sent on.
    std::map<std::int64_t, int> drainsInFlight_;
    std::int64_t reconnects_ = 0;
    // The pipeline's drain operations this run was asked for.
    std::set<std::int64_t> askedDrains_;
};

}  // namespace velmora::providers::external
