#pragma once
// The producer of all system audio (the default output's monitor, following the default output as
// it changes) or of one application (its playing streams, mixed), as its TapConfiguration says.

#include "capture/contracts/tap_configuration.hpp"
#include "capture/producers/pulse_tap_producer.hpp"

namespace velmora::capture {

class SystemAudioTapCapture final : public PulseTapProducer {
public:
    SystemAudioTapCapture(TapConfiguration configuration, std::shared_ptr<audio::SharedPulseConnection> connection);

    const TapConfiguration& configuration() const { return configuration_; }

private:
    void checkBeforeStart(const ChunkHandler& onChunk) const override;
    std::unique_ptr<audio::AudioTap> makeTap(std::shared_ptr<audio::PulseConnection> connection) const override;
    CaptureError startError(const audio::AudioError& error) const override;
    EventMapping eventMapping() const override;

    TapConfiguration configuration_;
};

}  // namespace velmora::capture
