#pragma once
// Pieces the taps share: opening a record stream and waiting until it runs, and calling the
// callbacks. Callbacks are held through shared pointers so that a stop() from inside one of them
// cannot destroy the function that is running.

#include "platform/audio/audio_tap.hpp"
#include "platform/audio/record_stream.hpp"

#include <memory>

namespace velmora::audio {

// Lock held, off the loop thread: opens a record stream and waits until it runs. Throws AudioError
// (the stream's own error kind, or timedOut) and leaves nothing behind on failure.
std::unique_ptr<PulseRecordStream> openRunningStream(PulseConnection& connection, const RecordStreamSpec& spec,
                                                     PulseRecordStream::DataCallback onData,
                                                     PulseRecordStream::StateCallback onState);

using SharedFramesCallback = std::shared_ptr<const AudioTap::FramesCallback>;
using SharedEventCallback = std::shared_ptr<const AudioTap::EventCallback>;

// Call the callback, if any, keeping exceptions on this side.
void emitEvent(SharedEventCallback onEvent, const AudioTapEvent& event) noexcept;
void emitFrames(SharedFramesCallback onFrames, const AudioFrames& frames) noexcept;

}  // namespace velmora::audio
