#pragma once
// What the three producers share: one tap of the audio layer, whose frames become pipeline chunks
// through the producer's own converter and whose events become device events.
//
// Threads: start() and stop() block and may be called from any thread. Chunks and device events
// are handed over on the sound server's loop thread, in order, as the tap delivers them; the
// handlers must return quickly.

#include "capture/contracts/capture_producer.hpp"
#include "platform/audio/audio_error.hpp"
#include "platform/audio/audio_tap.hpp"
#include "platform/audio/shared_pulse_connection.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::capture {

class PulseTapProducer : public CaptureProducer {
public:
    ~PulseTapProducer() override;

    void start(ChunkHandler onChunk, DeviceEventHandler onDeviceEvent) final;
    void stop() noexcept final;
    bool showsApplicationStream() const noexcept final;
    bool sourceUnrouted() const noexcept final;

    // The device event a tap event stands for, or nothing. Runs on the loop thread, after the
    // producer may have been destroyed: it must not reach the producer.
    using EventMapping = std::function<std::optional<CaptureDeviceEvent>(const audio::AudioTapEvent&)>;

    // What the user is told for a failed start and for the tap's events; public so that every
    // case can be checked without a sound server that fails on demand.
    virtual CaptureError startError(const audio::AudioError& error) const = 0;
    virtual EventMapping eventMapping() const = 0;

protected:
    explicit PulseTapProducer(std::shared_ptr<audio::SharedPulseConnection> connection);

    // Refusals that need no sound server; throws CaptureError.
    virtual void checkBeforeStart(const ChunkHandler& onChunk) const;
    virtual std::unique_ptr<audio::AudioTap> makeTap(std::shared_ptr<audio::PulseConnection> connection) const = 0;

private:
    std::shared_ptr<audio::SharedPulseConnection> connection_;
    mutable std::mutex lock_;  // serialises start and stop
    std::unique_ptr<audio::AudioTap> tap_;
    std::shared_ptr<audio::PulseConnection> tapConnection_;  // what tap_ runs on
};

}  // namespace velmora::capture
