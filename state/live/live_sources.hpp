// The real capture side of a caption session as the application wires it, for the developer
// commands and the live tests: the source-control generation gate (launched awake), the capture
// service over the sound server, the caption pipeline of a live session, and the source catalog,
// capture coordinator and control chain over them. Built and destroyed on `main`.
#pragma once

#include "capture/service/system_capture_service.hpp"
#include "capture/source_chain/source_control_chain.hpp"
#include "pipeline/live/live_caption_session.hpp"
#include "platform/audio/default_input_listener.hpp"
#include "platform/audio/pulse_connection.hpp"
#include "platform/defaults/user_defaults.hpp"

#include <memory>

namespace velmora::state {

class LiveSources {
public:
    struct Options {
        runtime::Executor main;
        // The pipeline's actor, the engines and the capture service.
        runtime::Executor workers;
        // The catalog's sound-server and process queries: a pool of their own.
        runtime::Executor queries;
        std::shared_ptr<defaults::UserDefaults> defaults;
        std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    };

    explicit LiveSources(Options options);
    LiveSources(const LiveSources&) = delete;
    LiveSources& operator=(const LiveSources&) = delete;

    const std::shared_ptr<audio::SharedPulseConnection>& connection() const { return connection_; }
    const std::shared_ptr<capture::SourceControlGate>& gate() const { return gate_; }
    const std::shared_ptr<capture::SystemCaptureService>& captureService() const { return captureService_; }
    pipeline::LiveCaptionSession& live() { return *live_; }
    // The live session's pipeline, shared for as long as this object lives.
    std::shared_ptr<pipeline::CaptionPipeline> pipeline();
    const std::shared_ptr<capture::AudioSourceCatalog>& catalog() const { return catalog_; }
    const std::shared_ptr<capture::SourceControlChain>& chain() const { return chain_; }

private:
    Options options_;
    std::shared_ptr<audio::SharedPulseConnection> connection_;
    std::shared_ptr<audio::DefaultInputListener> defaultInput_;
    std::shared_ptr<capture::SourceControlGate> gate_;
    std::shared_ptr<capture::SystemCaptureService> captureService_;
    std::unique_ptr<pipeline::LiveCaptionSession> live_;
    std::shared_ptr<capture::AudioSourceCatalog> catalog_;
    std::shared_ptr<capture::SourceControlChain> chain_;
};

}  // namespace velmora::state
