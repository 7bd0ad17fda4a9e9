#pragma once
// One Pulse record stream of float32 samples from a source, or from the monitor of one sink input.
// Internal to the taps: created, used and destroyed with the connection's loop lock held.

#include "platform/audio/pulse_connection.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct pa_stream;

namespace velmora::audio {

struct RecordStreamSpec {
    std::string streamName;
    std::string sourceName;
    std::optional<std::uint32_t> monitorSinkInput;  // record only what this sink input plays
    std::uint32_t sampleRate = 48000;
    std::uint32_t channels = 2;
    bool dontMove = false;  // the server kills the stream when its source goes, instead of moving it
    std::chrono::milliseconds fragment{20};
};

class PulseRecordStream {
public:
    enum class State { connecting, ready, ended };
    // Interleaved samples, whole frames only.
    using DataCallback =
        std::function<void(std::span<const float> samples, std::uint32_t sampleRate, std::uint32_t channels)>;
    // `error` is the PA_ERR_* code of an ended stream (PA_ERR_KILLED: its source went away).
    using StateCallback = std::function<void(State state, int error)>;

    // Lock held. Throws AudioError when the stream cannot be made or connected.
    PulseRecordStream(PulseConnection& connection, const RecordStreamSpec& spec, DataCallback onData,
                      StateCallback onState);
    // Lock held, off the loop thread (use retire() there). Disconnects; no callback runs afterwards.
    ~PulseRecordStream();
    // Lock held, from any thread: destroys the stream now, or on the loop thread silences it at
    // once and frees it on the loop's next turn, since it may be inside its own callback.
    static void retire(PulseConnection& connection, std::unique_ptr<PulseRecordStream> stream);
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    State state() const noexcept { return state_; }
    int error() const noexcept { return error_; }
    std::uint32_t sourceIndex() const noexcept;

private:
    static void onStreamState(pa_stream* stream, void* self) noexcept;
    static void onAbandonedState(pa_stream* stream, void* unused) noexcept;
    static void onRead(pa_stream* stream, std::size_t bytes, void* self) noexcept;
    void deliver(const void* data, std::size_t bytes);
    void detach() noexcept;
    void forgetRunning() noexcept;

    PulseConnection& connection_;
    std::uint64_t tag_;  // the connection's tag of this stream
    pa_stream* stream_ = nullptr;
    DataCallback onData_;
    StateCallback onState_;
    State state_ = State::connecting;
    int error_ = 0;
    bool detached_ = false;
    bool recordsSinkInput_ = false;
    std::uint32_t runningIndex_ = static_cast<std::uint32_t>(-1);  // the server's index once it runs
    std::uint32_t sampleRate_;
    std::uint32_t channels_;
    std::vector<float> buffer_;  // whole frames handed to onData_
    std::vector<unsigned char> partial_;  // bytes of a frame split across reads
};

}  // namespace velmora::audio
