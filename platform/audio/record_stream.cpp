#include "platform/audio/record_stream.hpp"

#include "platform/audio/pulse_callback.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>
#include <utility>

namespace velmora::audio {

PulseRecordStream::PulseRecordStream(PulseConnection& connection, const RecordStreamSpec& spec, DataCallback onData,
                                     StateCallback onState)
    : connection_(connection), tag_(connection.beginRecordStream()), onData_(std::move(onData)),
      onState_(std::move(onState)), recordsSinkInput_(spec.monitorSinkInput.has_value()), sampleRate_(spec.sampleRate),
      channels_(spec.channels)
{
    pa_sample_spec sampleSpec{
        .format = PA_SAMPLE_FLOAT32NE, .rate = spec.sampleRate, .channels = static_cast<std::uint8_t>(spec.channels)};
    if (spec.channels == 0 || spec.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sampleSpec)) {
        connection.endRecordStream(tag_);
        throw AudioError(AudioErrorKind::streamFailed, PA_ERR_INVALID);
    }
    pa_channel_map map;
    pa_channel_map_init_auto(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PulseConnection::recordStreamTagProperty, std::to_string(tag_).c_str());
    stream_ = pa_stream_new_with_proplist(connection.context(), spec.streamName.c_str(), &sampleSpec, &map, properties);
    pa_proplist_free(properties);
    if (stream_ == nullptr) {
        int error = pa_context_errno(connection.context());
        connection.endRecordStream(tag_);
        throw AudioError(errorKindFromPulse(error, AudioErrorKind::streamFailed), error);
    }
    if (spec.monitorSinkInput && pa_stream_set_monitor_stream(stream_, *spec.monitorSinkInput) < 0) {
        int error = pa_context_errno(connection.context());
        pa_stream_unref(stream_);
        connection.endRecordStream(tag_);
        throw AudioError(AudioErrorKind::streamFailed, error);
    }
    pa_stream_set_state_callback(stream_, &PulseRecordStream::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);

    auto micros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(spec.fragment).count());
    pa_buffer_attr attributes{.maxlength = static_cast<std::uint32_t>(-1),
                              .tlength = static_cast<std::uint32_t>(-1),
                              .prebuf = static_cast<std::uint32_t>(-1),
                              .minreq = static_cast<std::uint32_t>(-1),
                              .fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(micros, &sampleSpec))};
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                (spec.dontMove ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    if (pa_stream_connect_record(stream_, spec.sourceName.c_str(), &attributes, flags) < 0) {
        int error = pa_context_errno(connection.context());
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        connection.endRecordStream(tag_);
        throw AudioError(errorKindFromPulse(error, AudioErrorKind::streamFailed), error);
    }
}

PulseRecordStream::~PulseRecordStream()
{
    detach();
    connection_.endRecordStream(tag_);
    switch (pa_stream_get_state(stream_)) {
    case PA_STREAM_READY:
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        return;
    case PA_STREAM_CREATING:
        // Not to be disconnected before the server has made it, nor let go: held until it settles
        // (disconnected then, should it become ready), and taken off the server now.
        pa_stream_set_state_callback(stream_, &PulseRecordStream::onAbandonedState, nullptr);
        connection_.sweepRecordStreams();
        return;
    case PA_STREAM_FAILED:
        // A making that timed out here may still go on there.
        pa_stream_unref(stream_);
        connection_.sweepRecordStreams();
        return;
    default: pa_stream_unref(stream_); return;
    }
}

void PulseRecordStream::onAbandonedState(pa_stream* stream, void*) noexcept
{
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY: pa_stream_disconnect(stream); return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    default: return;
    }
}

std::uint32_t PulseRecordStream::sourceIndex() const noexcept { return pa_stream_get_device_index(stream_); }

void PulseRecordStream::onStreamState(pa_stream* stream, void* userdata) noexcept
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        if (const pa_sample_spec* spec = pa_stream_get_sample_spec(stream)) {
            self->sampleRate_ = spec->rate;
            self->channels_ = spec->channels;
        }
        self->state_ = State::ready;
        self->runningIndex_ = pa_stream_get_index(stream);
        if (self->runningIndex_ != PA_INVALID_INDEX)
            self->connection_.noteRecordStreamRunning(self->runningIndex_, self->recordsSinkInput_);
        break;
    case PA_STREAM_FAILED:
        self->forgetRunning();
        self->state_ = State::ended;
        self->error_ = pa_context_errno(pa_stream_get_context(stream));
        if (self->error_ == 0)
            self->error_ = PA_ERR_UNKNOWN;
        break;
    case PA_STREAM_TERMINATED:
        self->forgetRunning();
        self->state_ = State::ended;
        self->error_ = PA_ERR_KILLED;
        break;
    default: return;
    }
    self->connection_.signal();
    // The callback may retire this stream: nothing is touched after it.
    if (self->onState_ && !self->detached_) {
        auto onState = self->onState_;
        auto state = self->state_;
        auto error = self->error_;
        guardCallback("streamState", [&] { onState(state, error); });
    }
}

void PulseRecordStream::onRead(pa_stream* stream, std::size_t, void* userdata) noexcept
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        // A hole (no data) is a gap the server could not fill: skip it.
        if (data != nullptr && !self->detached_)
            guardCallback("streamRead", [&] { self->deliver(data, bytes); });
        pa_stream_drop(stream);
    }
}

void PulseRecordStream::deliver(const void* data, std::size_t bytes)
{
    const std::size_t frameBytes = sizeof(float) * channels_;
    const auto* in = static_cast<const unsigned char*>(data);
    std::size_t total = partial_.size() + bytes;
    std::size_t wholeBytes = total - total % frameBytes;
    if (wholeBytes == 0) {
        partial_.insert(partial_.end(), in, in + bytes);
        return;
    }
    // A carried partial frame is shorter than a frame, so it always fits in `wholeBytes`.
    buffer_.resize(wholeBytes / sizeof(float));
    auto* out = reinterpret_cast<unsigned char*>(buffer_.data());
    std::memcpy(out, partial_.data(), partial_.size());
    std::size_t fromInput = wholeBytes - partial_.size();
    std::memcpy(out + partial_.size(), in, fromInput);
    partial_.assign(in + fromInput, in + bytes);
    if (onData_)
        onData_(std::span<const float>(buffer_), sampleRate_, channels_);
}

void PulseRecordStream::forgetRunning() noexcept
{
    if (runningIndex_ != PA_INVALID_INDEX)
        connection_.noteRecordStreamGone(std::exchange(runningIndex_, PA_INVALID_INDEX));
}

void PulseRecordStream::detach() noexcept
{
    forgetRunning();
    detached_ = true;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
}

void PulseRecordStream::retire(PulseConnection& connection, std::unique_ptr<PulseRecordStream> stream)
{
    if (!stream)
        return;
    if (!connection.inLoopThread())
        return;  // destroyed here, lock held
    // On the loop thread the stream may be inside one of its own callbacks: silence it now and
    // free it on the next loop iteration.
    stream->detach();
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(connection.mainloop()),
        [](pa_mainloop_api*, void* userdata) { delete static_cast<PulseRecordStream*>(userdata); }, stream.release());
}

}  // namespace velmora::audio
