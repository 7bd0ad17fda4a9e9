// The caption pipeline as the application state and the source capture coordinator drive it.
#pragma once

#include "models/session/session_model_snapshot.hpp"
#include "pipeline/caption/pipeline_types.hpp"
#include "usage/session/session_usage_summary.hpp"

#include <optional>
#include <vector>

namespace velmora::pipeline {

class CaptionPipelineControl {
public:
    virtual ~CaptionPipelineControl() = default;

    // Starts a session on `source`, or under source control on the activation's source. Throws
    // PipelineError, capture::CaptureError, models::SessionEngineResolverError or the resolver's
    // or capture service's own errors; a failed start leaves nothing running.
    virtual runtime::Awaitable<void> startSession(core::AudioSource source,
                                                  std::optional<SourceActivation> activation) = 0;
    // Ends the running session, or cancels a start in progress; returns within about 6 s whatever
    // the session's tasks do. Never throws.
    virtual runtime::Awaitable<void> stopSession() = 0;
    // The running session's usage, or the frozen usage of the last stopped one.
    virtual runtime::Awaitable<std::vector<usage::SessionUsageSummary>> usageSummaries() = 0;
    // The running session's model snapshot (its engine pair's), nothing while no session runs.
    virtual runtime::Awaitable<std::optional<models::SessionModelSnapshot>> activeModelSnapshot() = 0;
    // Moves the running session to `to` behind a drain barrier.
    virtual runtime::Awaitable<void> switchAudioSource(core::AudioSource to) = 0;
    // Moves the running session to the activation's source behind a drain barrier.
    virtual runtime::Awaitable<void> switchSource(SourceActivation activation) = 0;
    // Drops the capture service's default-input change handler. Never fails.
    virtual runtime::Awaitable<void> deactivateDefaultInputListener() = 0;
};

}  // namespace velmora::pipeline
