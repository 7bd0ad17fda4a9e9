#pragma once
// The contract of one audio producer (all system audio, one application, an input device, the
// default microphone) and what it reports about its device while it runs. The capture service is
// its only caller.

#include "capture/contracts/capture_error.hpp"
#include "core/session/audio.hpp"

#include <functional>
#include <string>

namespace velmora::capture {

using core::AudioChunk;

struct CaptureDeviceEvent {
    enum class Kind {
        recovered,  // capture went on, on another device; text is that device's name
        interrupted,  // capture of this source stopped or broke off; text is the user-facing reason
    };

    Kind kind = Kind::interrupted;
    std::string text;

    static CaptureDeviceEvent recovered(std::string newDeviceName)
    {
        return {Kind::recovered, std::move(newDeviceName)};
    }
    static CaptureDeviceEvent interrupted(std::string reason) { return {Kind::interrupted, std::move(reason)}; }

    friend bool operator==(const CaptureDeviceEvent&, const CaptureDeviceEvent&) = default;
};

class CaptureProducer {
public:
    using ChunkHandler = std::function<void(AudioChunk)>;
    using DeviceEventHandler = std::function<void(CaptureDeviceEvent)>;

    virtual ~CaptureProducer() = default;

    // Starts capture; both handlers are kept and called from the producer's own threads. Blocking
    // and possibly slow: the caller runs it off any latency-sensitive thread, against a deadline.
    // Throws CaptureError when capture cannot start. Starting a running producer is a programming
    // error.
    virtual void start(ChunkHandler onChunk, DeviceEventHandler onDeviceEvent) = 0;

    // Stops capture, releases the device and forgets both handlers. Blocking; callable from any
    // thread, also on a producer whose start finished late.
    virtual void stop() noexcept = 0;

    // The producer of one application: whether the sound server shows a stream of the
    // application now, playing, paused or delivering nothing. False for the others, and while a
    // start or stop is under way. Never blocks; from any thread.
    virtual bool showsApplicationStream() const noexcept { return false; }
    // Whether the sound server routes the source to nothing now (PipeWire without its session
    // manager), so that no audio can come until it does again. False while a start or stop is
    // under way. Never blocks on the producer; from any thread.
    virtual bool sourceUnrouted() const noexcept { return false; }
};

}  // namespace velmora::capture
