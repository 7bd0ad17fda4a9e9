#pragma once
// The producer of the default microphone: the server's default input, followed when it changes
// (up to three attempts, 300 ms apart, per change). Changes of the default output are not
// microphone changes.

#include "capture/producers/pulse_tap_producer.hpp"

namespace velmora::capture {

class MicrophoneCapture final : public PulseTapProducer {
public:
    explicit MicrophoneCapture(std::shared_ptr<audio::SharedPulseConnection> connection);

private:
    std::unique_ptr<audio::AudioTap> makeTap(std::shared_ptr<audio::PulseConnection> connection) const override;
    CaptureError startError(const audio::AudioError& error) const override;
    EventMapping eventMapping() const override;
};

}  // namespace velmora::capture
