// The event stream of one external streaming run: it keeps the newest 256 events when the consumer
// lags, and an emission tells whether the run may go on: a volatile event pushed out is superseded
// by a later one, a final pushed out is lost.
#pragma once

#include "core/session/transcription_event.hpp"
#include "runtime/async_stream.hpp"

#include <cstddef>
#include <utility>

namespace velmora::providers::external {

inline constexpr std::size_t runEventBufferLimit = 256;

enum class EmitOutcome { enqueued, droppedVolatile, droppedFinal, terminated };

// The producing side; used from one producer at a time (the run coordinator's strand).
class RunEventEmitter {
public:
    using Stream = runtime::AsyncThrowingStream<core::TranscriptionEvent>;

    static std::pair<Stream, RunEventEmitter> make();

    EmitOutcome emit(core::TranscriptionEvent event) const;
    // True for enqueued and a dropped volatile event: the run goes on.
    static bool runGoesOn(EmitOutcome outcome)
    {
        return outcome == EmitOutcome::enqueued || outcome == EmitOutcome::droppedVolatile;
    }

    const Stream::Continuation& continuation() const { return continuation_; }

private:
    explicit RunEventEmitter(Stream::Continuation continuation) : continuation_(std::move(continuation)) { }

    Stream::Continuation continuation_;
};

}  // namespace velmora::providers::external
