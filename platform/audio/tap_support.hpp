#pragma once
// Pieces the taps share: opening a record stream and waiting until it runs, and calling the
// callbacks. Callbacks are held through shared pointers so that a stop() from inside one of them
// cannot destroy the function that is running.

#include "platform/audio/audio_tap.hpp"
#include "platform/audio/record_stream.hpp"

#include <memory>
#include <string>
#include <utility>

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

// The tap a caller holds, over a core that the sound server's callbacks may still hold after the
// tap is gone; dropping the tap stops the core. A core offers start(), connection(), and, with the
// loop lock held, stopLocked() (which hands back its change subscription, dropped here once the
// lock is released) and deviceNameLocked().
template <class Core>
class CoreTap final : public AudioTap {
public:
    explicit CoreTap(std::shared_ptr<Core> core) : core_(std::move(core)) { }
    ~CoreTap() override { stop(); }

    void start(FramesCallback onFrames, EventCallback onEvent) override
    {
        core_->start(std::move(onFrames), std::move(onEvent));
    }
    void stop() noexcept override
    {
        PulseSubscription subscription;
        {
            PulseConnection::LoopLock lock(core_->connection());
            subscription = core_->stopLocked();
        }
    }
    std::string deviceName() const override
    {
        PulseConnection::LoopLock lock(core_->connection());
        return core_->deviceNameLocked();
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::audio
