#pragma once
// A running capture of one audio source of the sound server, delivering float32 samples at the
// device's own rate and channel count. Conversion to the pipeline's format happens above this layer.
//
// Threads: start() and stop() block and may be called from any thread but Pulse's loop thread
// (stop() also from there, inside a callback). Both callbacks run on Pulse's loop thread with the
// loop lock held: they must return quickly and never call a blocking member of this layer.

#include "platform/audio/pulse_connection.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>

namespace velmora::audio {

struct AudioFrames {
    std::span<const float> samples;  // interleaved, whole frames
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::chrono::system_clock::time_point captureTime;  // wall clock when the samples were handed over

    std::size_t frameCount() const noexcept { return channels == 0 ? 0 : samples.size() / channels; }
};

enum class AudioTapEventKind {
    switchedDevice,  // capture goes on, on the new default device `deviceName`
    deviceLost,  // the device went away; capture has stopped
    failed,  // capture could not follow the default, or its stream broke; capture has stopped
    serverLost,  // the connection to the sound server broke (it stopped or restarted); capture has stopped
    // The server gave no answer within the connection's timeout while the tap heard nothing (it is
    // stopped or hung); the tap's streams stay open and stop() ends them.
    serverNotAnswering,
    // The application left the server: no client or stream of it is left and its processes have
    // ended (a paused one keeps them). The tap stays open and stop() ends it.
    applicationEnded,
    // PipeWire's session manager is on the server and has routed nothing to the tap's source for
    // `sessionManagerGrace` (WirePlumber 0.4 started again links nothing while a sink it found in
    // use never finishes its set-up). The tap stays open and stop() ends it.
    sessionManagerRoutesNothing,
};

// How long a session manager on the server may leave the tap's source routed nowhere: one that
// works links a stream within a fraction of a second.
inline constexpr std::chrono::milliseconds sessionManagerGrace{10000};

struct AudioTapEvent {
    AudioTapEventKind kind = AudioTapEventKind::failed;
    std::string deviceName;  // the device's description, for `switchedDevice`
    bool defaultDeviceAvailable = false;  // whether the server has a default device of the tap's kind now

    bool operator==(const AudioTapEvent&) const = default;
};

class AudioTap {
public:
    using FramesCallback = std::function<void(const AudioFrames&)>;
    using EventCallback = std::function<void(const AudioTapEvent&)>;

    virtual ~AudioTap() = default;

    // Blocking; throws AudioError. Returns once the record stream runs (an application tap runs
    // also with no stream yet: it opens them as the application plays). At most once between stops.
    virtual void start(FramesCallback onFrames, EventCallback onEvent) = 0;
    // Blocking, never throws, harmless in any state. No callback runs after it returns.
    virtual void stop() noexcept = 0;
    // The description of the device captured now; empty when not running.
    virtual std::string deviceName() const = 0;
    // An application's tap: whether the server shows a stream of the application now, playing,
    // paused or delivering nothing. False for other taps. From any thread.
    virtual bool showsApplicationStream() const noexcept { return false; }
    // Whether the server shows the tap's source with no route to this client in its audio graph
    // (PipeWire without its session manager): nothing comes until it is routed again. From any
    // thread but Pulse's loop thread.
    virtual bool sourceUnrouted() const noexcept { return false; }
};

// Which playing streams belong to one application.
struct ApplicationSelector {
    std::set<std::int32_t> processIds;  // the application's processes; their descendants count too
    // Matched against a stream's `application.id` and its application identifier
    // (application_identity.hpp), so that an application named by the catalog is found again.
    std::set<std::string> applicationIds;

    bool operator==(const ApplicationSelector&) const = default;
};

// All system audio: the monitor of the default sink, following default-sink changes.
std::unique_ptr<AudioTap> makeSystemAudioTap(std::shared_ptr<PulseConnection> connection);

// One application: a monitor stream per sink input of its processes, mixed, following its new
// sink inputs. The mix has the default sink's rate and channel count at start.
std::unique_ptr<AudioTap> makeApplicationAudioTap(std::shared_ptr<PulseConnection> connection,
                                                  ApplicationSelector selector);

// An input source by name; never moved, so its loss is reported as `deviceLost`.
std::unique_ptr<AudioTap> makeInputSourceTap(std::shared_ptr<PulseConnection> connection, std::string sourceName);

// The default source, following default-source changes (up to three attempts, 300 ms apart, per
// change); default-sink changes are not followed.
std::unique_ptr<AudioTap> makeDefaultSourceTap(std::shared_ptr<PulseConnection> connection);

}  // namespace velmora::audio
