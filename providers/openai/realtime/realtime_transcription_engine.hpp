// The realtime transcription engines of the official OpenAI service and of OpenAI-compatible
// services: each run gets a coordinator of its own, fed by an audio task, and the pipeline's
// actions reach that coordinator on its strand.
#pragma once

#include "core/transcription/transcription_engine.hpp"
#include "providers/openai/realtime/run_coordinator.hpp"

#include <memory>
#include <mutex>

namespace velmora::providers::openai {

template <class Policy>
struct RealtimeTranscriptionEngineFields {
    std::shared_ptr<const typename Policy::Transport> transport;
    ValidatedProviderRoute route;
    ASRStreamConfiguration configuration;
    std::shared_ptr<const consent::ModelCredentialLease> authorization;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    std::optional<Uuid> assignmentID;
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate;
    // Taken by the compatible engine; the official one always requires cloud consent.
    bool requiresCloudConsent = true;
    runtime::Executor executor;
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::function<Date()> wallClock = &Date::now;
    RealtimeRunTimings timings;
    // Replaces the transport's connect; set only by tests.
    RealtimeConnectionFactory connectionFactory;
};

template <class Policy>
class RealtimeTranscriptionEngine final : public core::TranscriptionEngine {
public:
    using Fields = RealtimeTranscriptionEngineFields<Policy>;
    using Coordinator = RealtimeRunCoordinator<Policy>;

    explicit RealtimeTranscriptionEngine(Fields fields) : fields_(std::move(fields)) { }

    core::TranscriptionRun startRun(runtime::AsyncStream<core::AudioChunk> audio, boost::uuids::uuid sessionID,
                                    std::int64_t sessionEpoch, std::int64_t sourceEpoch) override;

    const Fields& fields() const { return fields_; }
    // The coordinator of the latest run started; kept alive with the engine.
    std::shared_ptr<Coordinator> latestRun() const
    {
        std::lock_guard lock(latestMutex_);
        return latest_;
    }

private:
    const Fields fields_;
    mutable std::mutex latestMutex_;
    std::shared_ptr<Coordinator> latest_;
};

using OpenAIRealtimeTranscriptionEngine = RealtimeTranscriptionEngine<OpenAIRealtimeCoordinatorPolicy>;
using OpenAICompatibleRealtimeTranscriptionEngine =
    RealtimeTranscriptionEngine<OpenAICompatibleRealtimeCoordinatorPolicy>;

extern template class RealtimeTranscriptionEngine<OpenAIRealtimeCoordinatorPolicy>;
extern template class RealtimeTranscriptionEngine<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
