// velmora-dev caption's view of a running caption session: the lines printed as the store and the
// pipeline's runtime events change.
#pragma once

#include "pipeline/caption/caption_pipeline.hpp"
#include "state/capture/capture_adapters.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace velmora::dev {

using state::CaptionStoreIntervals;
using state::PipelineSourceControl;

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
