#include "providers/external/streaming/run_event_stream.hpp"

namespace velmora::providers::external {

std::pair<RunEventEmitter::Stream, RunEventEmitter> RunEventEmitter::make()
{
    // Nothing is pinned: a full buffer drops its oldest event, which is the one element the
    // predicate is asked about before the drop, so the predicate tells emit() what went.
    auto droppedWasFinal = std::make_shared<bool>(false);
    auto [stream, continuation] = Stream::make(runtime::BufferingPolicy::newest(runEventBufferLimit),
                                               [droppedWasFinal](const core::TranscriptionEvent& event) {
                                                   *droppedWasFinal = event.isFinal();
                                                   return false;
                                               });
    return {std::move(stream), RunEventEmitter(std::move(continuation), std::move(droppedWasFinal))};
}

EmitOutcome RunEventEmitter::emit(core::TranscriptionEvent event) const
{
    *droppedWasFinal_ = false;
    switch (continuation_.yield(std::move(event))) {
    case runtime::YieldResult::enqueued: return EmitOutcome::enqueued;
    case runtime::YieldResult::dropped:
        return *droppedWasFinal_ ? EmitOutcome::droppedFinal : EmitOutcome::droppedVolatile;
    case runtime::YieldResult::terminated: return EmitOutcome::terminated;
    }
    return EmitOutcome::terminated;
}

}  // namespace velmora::providers::external
