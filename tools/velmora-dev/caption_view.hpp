// velmora-dev caption's view of a running caption session: the adapter through which source control
// drives the caption pipeline, the caption store as the interval recorder's store, and the lines
// printed as the store and the pipeline's runtime events change.
#pragma once

#include "capture/source_chain/source_control_seams.hpp"
#include "pipeline/caption/caption_pipeline.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace velmora::dev {

// The caption pipeline as the source capture coordinator drives it.
class PipelineSourceControl final : public capture::SourceControlPipeline {
public:
    explicit PipelineSourceControl(pipeline::CaptionPipeline& pipeline) : pipeline_(pipeline) { }
    runtime::Awaitable<void> startSession(core::AudioSource source, capture::SourceActivation activation) override;
    runtime::Awaitable<void> switchSource(capture::SourceActivation activation) override;

private:
    pipeline::CaptionPipeline& pipeline_;
};

// The caption store's source intervals, on `main`.
class CaptionStoreIntervals final : public capture::SourceIntervalStore {
public:
    explicit CaptionStoreIntervals(pipeline::CaptionStore& store) : store_(store) { }
    std::optional<capture::Uuid> activeSessionID() const override;
    void beginSourceInterval(capture::Uuid sessionID, capture::Uuid assignmentID, core::SafeSourceKind sourceKind,
                             std::int64_t sourceEpoch, Date at) override;
    void closeSourceInterval(capture::Uuid sessionID, Date at) override;

private:
    pipeline::CaptionStore& store_;
};

// Prints what the store receives (volatile lines, finals, translations and their failures), each
// once, as it arrives. On `main`.
class CaptionStorePrinter {
public:
    using Line = std::function<void(const std::string&)>;
    CaptionStorePrinter(pipeline::CaptionStore& store, Line line);
    ~CaptionStorePrinter();

private:
    void track();
    void print();

    pipeline::CaptionStore& store_;
    Line line_;
    runtime::ObservationRegistrar<pipeline::CaptionStore::Property>::Token token_ = 0;
    std::string lastVolatile_;
    std::set<std::string> printedFinals_;
    std::set<std::string> printedOutcomes_;
};

// One line for a runtime event of the pipeline.
std::string describe(const pipeline::PipelineRuntimeEvent& event);

}  // namespace velmora::dev
