#pragma once
// Pieces the taps share: opening a record stream and waiting until it runs, and calling the
// callbacks. Callbacks are held through shared pointers so that a stop() from inside one of them
// cannot destroy the function that is running.

#include "platform/audio/audio_tap.hpp"
#include "platform/audio/record_stream.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// Watches the sound server under a running tap. Every check interval it asks the server for its
// information and then for what only its audio graph answers; a server that gives no answer to
// either within the connection's timeout (stopped or hung, PipeWire's daemon behind its Pulse
// server included) is reported once as `serverNotAnswering`, and the connection is abandoned. A
// paused source leaves a server that answers, and nothing is reported. It also tells whether the
// graph routes nothing to a stream of the tap that records a device; where PipeWire's session
// manager is on the server all the while, for `sessionManagerGrace`, that is reported once as
// `sessionManagerRoutesNothing`. Every member but unrouted() runs with the loop lock held.
class ServerWatch : public std::enable_shared_from_this<ServerWatch> {
public:
    static constexpr std::chrono::milliseconds checkInterval{2000};

    ServerWatch(std::shared_ptr<PulseConnection> connection, SharedEventCallback onEvent);
    void start();
    // No event after it returns.
    void stop() noexcept;
    // As the last answer told; from any thread.
    bool unrouted() const noexcept { return unrouted_.load(); }

private:
    void check();
    void answered(std::uint64_t probe, bool answered);
    void lookForSessionManager(bool unrouted);
    std::shared_ptr<PulseConnection> connection_;
    SharedEventCallback onEvent_;
    std::unique_ptr<PulseConnection::Timer> interval_;
    std::unique_ptr<PulseConnection::Timer> deadline_;
    std::uint64_t probe_ = 0;
    bool probing_ = false;
    bool stopped_ = false;
    std::atomic<bool> unrouted_{false};
    std::optional<std::chrono::steady_clock::time_point> routedNowhereSince_;  // with the session manager there
};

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
        auto events = std::make_shared<const EventCallback>(std::move(onEvent));
        auto watch = std::make_shared<ServerWatch>(core_->connection().shared_from_this(), events);
        std::weak_ptr<ServerWatch> weak = watch;
        core_->start(std::move(onFrames), [weak, events](const AudioTapEvent& event) {
            // Once the core has ended, what the server does is no longer this tap's news.
            if (event.kind != AudioTapEventKind::switchedDevice)
                if (auto watching = weak.lock())
                    watching->stop();
            if (*events)
                (*events)(event);
        });
        PulseConnection::LoopLock lock(core_->connection());
        watch_ = std::move(watch);
        watch_->start();
    }
    void stop() noexcept override
    {
        PulseSubscription subscription;
        std::shared_ptr<ServerWatch> watch;
        {
            PulseConnection::LoopLock lock(core_->connection());
            if (watch_)
                watch_->stop();
            watch = std::move(watch_);
            subscription = core_->stopLocked();
        }
    }
    std::string deviceName() const override
    {
        PulseConnection::LoopLock lock(core_->connection());
        return core_->deviceNameLocked();
    }
    bool showsApplicationStream() const noexcept override
    {
        if constexpr (requires(const Core& core) { core.showsApplicationStream(); })
            return core_->showsApplicationStream();
        else
            return false;
    }
    bool sourceUnrouted() const noexcept override
    {
        bool unrouted = false;
        if constexpr (requires(const Core& core) { core.sourceUnrouted(); })
            unrouted = core_->sourceUnrouted();
        // The watch is swapped under the loop lock: read it through a copy taken under it.
        std::shared_ptr<ServerWatch> watch;
        {
            PulseConnection::LoopLock lock(core_->connection());
            watch = watch_;
        }
        return unrouted || (watch && watch->unrouted());
    }

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<ServerWatch> watch_;  // under the loop lock
};

}  // namespace velmora::audio
