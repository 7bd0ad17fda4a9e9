#include "capture/producers/pulse_tap_producer.hpp"

#include "capture/conversion/audio_format_converter.hpp"
#include "core/source_diagnostics/source_diagnostics.hpp"
#include "platform/log/log.hpp"

#include <stdexcept>

namespace velmora::capture {

namespace {

// The converter and both handlers, shared with the tap's callbacks; used on the loop thread only.
struct Delivery {
    CaptureProducer::ChunkHandler onChunk;
    CaptureProducer::DeviceEventHandler onDeviceEvent;
    std::function<std::optional<CaptureDeviceEvent>(const audio::AudioTapEvent&)> mapping;
    AudioFormatConverter converter;

    void frames(const audio::AudioFrames& frames)
    {
        PcmBuffer buffer{PcmFormat{static_cast<double>(frames.sampleRate), frames.channels}, frames.samples};
        auto chunk = converter.convert(buffer, Date::fromSystemTime(frames.captureTime));
        if (chunk && onChunk)
            onChunk(std::move(*chunk));
    }

    void event(const audio::AudioTapEvent& event)
    {
        // A new device may deliver another format, or the same one from a fresh start: either way
        // the resampler's history belongs to the old device.
        if (event.kind == audio::AudioTapEventKind::switchedDevice)
            converter.reset();
        auto deviceEvent = mapping(event);
        if (deviceEvent && onDeviceEvent)
            onDeviceEvent(std::move(*deviceEvent));
    }
};

}  // namespace

PulseTapProducer::PulseTapProducer(std::shared_ptr<audio::SharedPulseConnection> connection)
    : connection_(std::move(connection))
{
}

PulseTapProducer::~PulseTapProducer() { stop(); }

void PulseTapProducer::checkBeforeStart(const ChunkHandler&) const { }

void PulseTapProducer::start(ChunkHandler onChunk, DeviceEventHandler onDeviceEvent)
{
    std::lock_guard guard(lock_);
    if (tap_)
        throw std::logic_error("producer started twice");
    checkBeforeStart(onChunk);
    auto delivery = std::make_shared<Delivery>();
    delivery->onChunk = std::move(onChunk);
    delivery->onDeviceEvent = std::move(onDeviceEvent);
    delivery->mapping = eventMapping();
    std::shared_ptr<audio::PulseConnection> connection;
    try {
        connection = connection_->acquire();
        auto tap = makeTap(connection);
        tap->start([delivery](const audio::AudioFrames& frames) { delivery->frames(frames); },
                   [delivery](const audio::AudioTapEvent& event) { delivery->event(event); });
        tap_ = std::move(tap);
        tapConnection_ = std::move(connection);
    } catch (const audio::AudioError& error) {
        log::warning(log::Category::capture, "event=producerStartFailed kind={} pulse={}",
                     audio::toString(error.kind()), error.pulseError());
        // A start the server left unanswered leaves nothing behind on it either.
        connection_->release(connection);
        // A server that did not make the stream in time (hung, or PipeWire whose session manager
        // links nothing) needs its own restart, never a retry or the App's.
        if (error.kind() == audio::AudioErrorKind::timedOut)
            throw core::SafeSourceFailureCategory::audioServerUnavailable;
        throw startError(error);
    }
}

bool PulseTapProducer::showsApplicationStream() const noexcept
{
    // A start or stop holds the lock for as long as the server takes: no answer then.
    std::unique_lock guard(lock_, std::try_to_lock);
    return guard && tap_ && tap_->showsApplicationStream();
}

bool PulseTapProducer::sourceUnrouted() const noexcept
{
    std::unique_lock guard(lock_, std::try_to_lock);
    return guard && tap_ && tap_->sourceUnrouted();
}

void PulseTapProducer::stop() noexcept
{
    std::unique_ptr<audio::AudioTap> tap;
    std::shared_ptr<audio::PulseConnection> connection;
    {
        std::lock_guard guard(lock_);
        tap = std::move(tap_);
        connection = std::move(tapConnection_);
    }
    if (tap)
        tap->stop();
    tap.reset();
    connection_->release(connection);
}

}  // namespace velmora::capture
