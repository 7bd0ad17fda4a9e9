#include "platform/audio/tap_support.hpp"

#include "platform/audio/pulse_callback.hpp"

#include <pulse/pulseaudio.h>

namespace velmora::audio {

std::unique_ptr<PulseRecordStream> openRunningStream(PulseConnection& connection, const RecordStreamSpec& spec,
                                                     PulseRecordStream::DataCallback onData,
                                                     PulseRecordStream::StateCallback onState)
{
    auto stream = std::make_unique<PulseRecordStream>(connection, spec, std::move(onData), std::move(onState));
    bool settled = connection.waitUntil([&] { return stream->state() != PulseRecordStream::State::connecting; },
                                        connection.timeout());
    if (settled && stream->state() == PulseRecordStream::State::ready)
        return stream;
    int error = stream->error();
    stream.reset();
    if (!settled) {
        throw AudioError(connection.isConnected() ? AudioErrorKind::timedOut : AudioErrorKind::connectionFailed,
                         connection.isConnected() ? PA_ERR_TIMEOUT : PA_ERR_CONNECTIONTERMINATED);
    }
    throw AudioError(errorKindFromPulse(error, AudioErrorKind::streamFailed), error);
}

void emitEvent(SharedEventCallback onEvent, const AudioTapEvent& event) noexcept
{
    if (onEvent && *onEvent)
        guardCallback("tapEvent", [&] { (*onEvent)(event); });
}

void emitFrames(SharedFramesCallback onFrames, const AudioFrames& frames) noexcept
{
    if (onFrames && *onFrames)
        guardCallback("tapFrames", [&] { (*onFrames)(frames); });
}

}  // namespace velmora::audio
