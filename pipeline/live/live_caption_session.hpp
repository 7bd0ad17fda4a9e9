// A caption pipeline wired as the composition root wires it, around a capture service the caller
// chooses: the saved model selection resolved by the session engine resolver, the on-device
// engines and their asset preparation with the readiness answer, the system permissions and a
// caption store with the latency export the defaults ask for. For the developer command, the live
// end-to-end test and the latency benchmark. Built, prepared and destroyed on `main`.
#pragma once

#include "capture/service/audio_capture_service.hpp"
#include "engines/apple/readiness/model_readiness_coordinator.hpp"
#include "models/authority/session_direction_authority.hpp"
#include "models/store/model_profile_store.hpp"
#include "providers/registry/provider_registry.hpp"
#include "pipeline/caption/caption_pipeline.hpp"
#include "platform/defaults/user_defaults.hpp"

#include <memory>

namespace velmora::pipeline {

class LiveCaptionSession {
public:
    struct Options {
        runtime::Executor main;
        // The pipeline's actor and the engines' work run here.
        runtime::Executor workers;
        std::shared_ptr<defaults::UserDefaults> defaults;
        std::shared_ptr<capture::AudioCaptureService> capture;
        // Whether the microphone may be captured; authorized when empty.
        core::SystemPermissionsCoordinator::AuthorizationQuery microphoneAuthorization;
        std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
        // For measuring tools: wraps the resolver, to time the engines it makes.
        std::function<std::shared_ptr<models::SessionEngineResolving>(std::shared_ptr<models::SessionEngineResolving>)>
            wrapResolver;
        // When given, sessions run with the engines it makes instead of the saved selection's (a
        // profile file of velmora-dev, an end-to-end test's engines); wrapResolver still wraps it.
        std::shared_ptr<models::SessionEngineResolving> engineResolver;
    };

    explicit LiveCaptionSession(Options options);
    ~LiveCaptionSession();
    LiveCaptionSession(const LiveCaptionSession&) = delete;
    LiveCaptionSession& operator=(const LiveCaptionSession&) = delete;

    // Prepares the on-device assets of the saved direction and answers whether a session may start
    // (ready, or blocked with the reason shown to the user). On `main`.
    runtime::Awaitable<engines::apple::ModelReadinessState> prepare();

    CaptionPipeline& pipeline();
    CaptionStore& store();
    const core::LanguageDirection& direction() const;
    // The parts an application state is built over.
    const std::shared_ptr<models::SessionDirectionAuthority>& authority() const;
    const std::shared_ptr<engines::apple::ModelReadinessCoordinator>& readiness() const;
    const std::shared_ptr<engines::apple::AssetPreparation>& assetPreparation() const;
    models::ModelProfileStore& profiles();
    const providers::ProviderRegistry& registry() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace velmora::pipeline
