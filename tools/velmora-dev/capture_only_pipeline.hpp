// velmora-dev's stand-in for the caption pipeline under source control: it asks of the capture
// service what the pipeline's start and switch ask (prepare under the lease, the chain's commit,
// the check of the committed assignment, activation; for a switch the old producer is closed behind
// a boundary marker first) but transcribes nothing: it counts the audio of each source epoch.
#pragma once

#include "capture/service/system_capture_service.hpp"
#include "capture/source_chain/source_control_seams.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora::dev {

class CaptureOnlyPipeline final : public capture::SourceControlPipeline,
                                  public runtime::Actor,
                                  public std::enable_shared_from_this<CaptureOnlyPipeline> {
public:
    // Called on the pipeline's strand with one line to show.
    using Report = std::function<void(std::string line)>;

    static std::shared_ptr<CaptureOnlyPipeline> make(runtime::Executor executor, std::shared_ptr<capture::SystemCaptureService> capture,
                                                     Report report);

    runtime::Awaitable<void> startSession(core::AudioSource source, capture::SourceActivation activation) override;
    runtime::Awaitable<void> switchSource(capture::SourceActivation activation) override;
    // Stops capture and waits for the audio counter to end.
    runtime::Awaitable<void> stopSession();

private:
    CaptureOnlyPipeline(runtime::Executor executor, std::shared_ptr<capture::SystemCaptureService> capture, Report report)
        : runtime::Actor(std::move(executor)), capture_(std::move(capture)), report_(std::move(report))
    {
    }

    runtime::Awaitable<void> startBody(capture::SourceActivation activation);
    runtime::Awaitable<void> switchBody(capture::SourceActivation activation);
    // The committed assignment is accepted only for the lease's target, the recipe and its kind,
    // and the expected epoch (at least 1 at a start).
    bool accepts(const std::optional<capture::ActiveSourceAssignment>& assignment, const capture::SourceActivation& activation,
                 std::optional<std::int64_t> epoch) const;
    void reportCommit(const capture::ActiveSourceAssignment& assignment);
    runtime::Awaitable<void> count(capture::ChunkStream audio);
    std::string audioSummary() const;

    std::shared_ptr<capture::SystemCaptureService> capture_;
    Report report_;
    bool running_ = false;
    std::int64_t sourceEpoch_ = 0;
    std::int64_t boundarySequence_ = 0;
    std::optional<runtime::Task<void>> counter_;
    // Per source epoch: chunks and seconds heard. The counter moves to the next epoch at each
    // boundary marker.
    std::map<std::int64_t, std::pair<std::int64_t, double>> heard_;
    std::int64_t countingEpoch_ = 0;
};

} // namespace velmora::dev
