#pragma once
// The producer of one input device chosen by its identifier (the source's name), whatever the
// default input is. It never moves to another device: the device's loss ends capture.

#include "capture/producers/pulse_tap_producer.hpp"

#include <optional>
#include <string>

namespace velmora::capture {

class InputDeviceCapture final : public PulseTapProducer {
public:
    InputDeviceCapture(std::optional<std::string> deviceUID, std::shared_ptr<audio::SharedPulseConnection> connection);

    const std::optional<std::string>& deviceUID() const { return deviceUID_; }

private:
    void checkBeforeStart(const ChunkHandler& onChunk) const override;
    std::unique_ptr<audio::AudioTap> makeTap(std::shared_ptr<audio::PulseConnection> connection) const override;
    CaptureError startError(const audio::AudioError& error) const override;
    EventMapping eventMapping() const override;

    std::optional<std::string> deviceUID_;
};

}  // namespace velmora::capture
