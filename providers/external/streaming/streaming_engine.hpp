// The transcription engine of an external-compatible profile: each run gets a producer fence, an
// event stream of the newest 256 and a run coordinator of its own, and the first run takes the
// connection that the factory opened as its start preflight. An engine that never runs gives that
// connection back through teardownUnstarted().
#pragma once

#include "core/transcription/transcription_engine.hpp"
#include "models/session/unstarted_engine_teardown.hpp"
#include "providers/external/streaming/run_coordinator.hpp"

#include <memory>
#include <mutex>

namespace velmora::providers::external {

struct ExternalStreamingEngineFields {
    std::shared_ptr<ExternalProviderTransport> transport;
    ValidatedProviderRoute route;
    ASRStreamConfiguration configuration;
    AuthorizationLease authorization;
    ExternalASRAdapterDeadlines deadlines;
    std::shared_ptr<ExternalASRConnection> preflightConnection;
    std::optional<Uuid> assignmentID;
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate;
    bool requiresCloudConsent = false;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    runtime::Executor executor;
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::function<Date()> wallClock = &Date::now;
};

class ExternalStreamingTranscriptionEngine final : public core::TranscriptionEngine,
                                                   public models::UnstartedEngineTeardown {
public:
    explicit ExternalStreamingTranscriptionEngine(ExternalStreamingEngineFields fields);

    // Does not suspend and does not fail: failures end the run's event stream.
    core::TranscriptionRun startRun(runtime::AsyncStream<core::AudioChunk> audio, boost::uuids::uuid sessionID,
                                    std::int64_t sessionEpoch, std::int64_t sourceEpoch) override;
    // Cancels the preflight connection when no run has taken it.
    runtime::Awaitable<void> teardownUnstarted() override;

    // The coordinator of the newest run (the developer command reads what it has been through).
    std::shared_ptr<ExternalRunCoordinator> latestCoordinator() const;

private:
    std::shared_ptr<ExternalASRConnection> takePreflight();

    // Set once; its preflight connection is moved into `preflight_`.
    ExternalStreamingEngineFields fields_;
    mutable std::mutex preflightMutex_;
    std::shared_ptr<ExternalASRConnection> preflight_;
    mutable std::mutex latestMutex_;
    std::shared_ptr<ExternalRunCoordinator> latest_;
};

}  // namespace velmora::providers::external
