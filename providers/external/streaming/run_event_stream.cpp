#include "providers/external/streaming/run_event_stream.hpp"

namespace velmora::providers::external {

std::pair<RunEventEmitter::Stream, RunEventEmitter> RunEventEmitter::make()
{
    auto [stream, continuation] = Stream::make(runtime::BufferingPolicy::newest(runEventBufferLimit));
    return {std::move(stream), RunEventEmitter(std::move(continuation))};
}

EmitOutcome RunEventEmitter::emit(core::TranscriptionEvent event) const
{
    const auto reported = continuation_.yieldReportingDrop(std::move(event));
    switch (reported.result) {
    case runtime::YieldResult::enqueued: return EmitOutcome::enqueued;
    case runtime::YieldResult::dropped:
        return reported.dropped && reported.dropped->isFinal() ? EmitOutcome::droppedFinal
                                                               : EmitOutcome::droppedVolatile;
    case runtime::YieldResult::terminated: return EmitOutcome::terminated;
    }
    return EmitOutcome::terminated;
}

}  // namespace velmora::providers::external
