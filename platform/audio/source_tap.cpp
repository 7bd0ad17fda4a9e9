// The tap of one input source chosen by name. The stream is never moved, so the source's loss ends
// capture and is reported instead of silently recording something else.

#include "platform/audio/audio_tap.hpp"
#include "platform/audio/tap_support.hpp"

#include <pulse/def.h>

#include <stdexcept>

namespace velmora::audio {

namespace {

class SourceTapCore : public std::enable_shared_from_this<SourceTapCore> {
public:
    SourceTapCore(std::shared_ptr<PulseConnection> connection, std::string sourceName)
        : connection_(std::move(connection)), sourceName_(std::move(sourceName))
    {
    }

    void start(AudioTap::FramesCallback onFrames, AudioTap::EventCallback onEvent)
    {
        if (connection_->inLoopThread())
            throw std::logic_error("tap started on the Pulse loop thread");
        if (sourceName_.empty())
            throw AudioError(AudioErrorKind::noSuchDevice, PA_ERR_NOENTITY);
        PulseSource source = connection_->source(sourceName_);
        std::weak_ptr<SourceTapCore> weak = weak_from_this();
        auto subscription = connection_->subscribe([weak](const PulseChange& change) {
            if (auto self = weak.lock())
                self->onChange(change);
        });

        PulseConnection::LoopLock lock(*connection_);
        if (running_)
            throw std::logic_error("tap started twice");
        RecordStreamSpec spec{.streamName = "Velmora Input Device",
                              .sourceName = source.name,
                              .sampleRate = source.sampleRate,
                              .channels = source.channels,
                              .dontMove = true};
        auto onData = [weak](std::span<const float> samples, std::uint32_t rate, std::uint32_t channels) {
            auto self = weak.lock();
            if (!self || !self->running_)
                return;
            emitFrames(self->onFrames_, AudioFrames{samples, rate, channels, std::chrono::system_clock::now()});
        };
        auto onState = [weak](PulseRecordStream::State state, int error) {
            auto self = weak.lock();
            if (!self || !self->running_ || state != PulseRecordStream::State::ended)
                return;
            if (error == PA_ERR_ACCESS)
                self->connection_->noteSourceAccess(true);
            if (!self->connection_->isConnected())
                return self->end(AudioTapEventKind::serverLost);
            bool gone = error == PA_ERR_KILLED || error == PA_ERR_NOENTITY;
            self->end(gone ? AudioTapEventKind::deviceLost : AudioTapEventKind::failed);
        };
        try {
            stream_ = openRunningStream(*connection_, spec, onData, onState);
        } catch (const AudioError& error) {
            connection_->noteSourceAccess(error.kind() == AudioErrorKind::permissionDenied);
            throw;
        }
        connection_->noteSourceAccess(false);
        sourceIndex_ = source.index;
        description_ = source.description;
        onFrames_ = std::make_shared<const AudioTap::FramesCallback>(std::move(onFrames));
        onEvent_ = std::make_shared<const AudioTap::EventCallback>(std::move(onEvent));
        running_ = true;
        subscription_ = std::move(subscription);
    }

    PulseConnection& connection() const { return *connection_; }

    PulseSubscription stopLocked() noexcept
    {
        running_ = false;
        PulseRecordStream::retire(*connection_, std::move(stream_));
        onFrames_.reset();
        onEvent_.reset();
        return std::move(subscription_);
    }

    std::string deviceNameLocked() const { return running_ ? description_ : std::string(); }

private:
    void onChange(const PulseChange& change)
    {
        if (!running_)
            return;
        if (change.facility == PulseFacility::connection)
            return end(AudioTapEventKind::serverLost);
        // The kill of the stream says the same; whichever comes first reports it.
        if (change.facility == PulseFacility::source && change.type == PulseChangeType::removed &&
            change.index == sourceIndex_) {
            end(AudioTapEventKind::deviceLost);
        }
    }

    void end(AudioTapEventKind kind)
    {
        running_ = false;
        PulseRecordStream::retire(*connection_, std::move(stream_));
        auto onEvent = std::move(onEvent_);
        onFrames_.reset();
        emitEvent(onEvent, AudioTapEvent{kind, {}, false});
    }

    std::shared_ptr<PulseConnection> connection_;
    std::string sourceName_;
    // Guarded by the loop lock.
    PulseSubscription subscription_;
    std::unique_ptr<PulseRecordStream> stream_;
    SharedFramesCallback onFrames_;
    SharedEventCallback onEvent_;
    std::uint32_t sourceIndex_ = 0;
    std::string description_;
    bool running_ = false;
};

}  // namespace

std::unique_ptr<AudioTap> makeInputSourceTap(std::shared_ptr<PulseConnection> connection, std::string sourceName)
{
    return std::make_unique<CoreTap<SourceTapCore>>(
        std::make_shared<SourceTapCore>(std::move(connection), std::move(sourceName)));
}

}  // namespace velmora::audio
