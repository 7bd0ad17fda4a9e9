#include "capture/producers/input_device_capture.hpp"

#include "capture/producers/producer_texts.hpp"
#include "core/permissions/permissions.hpp"

#include <fmt/format.h>

namespace velmora::capture {

InputDeviceCapture::InputDeviceCapture(std::optional<std::string> deviceUID,
                                       std::shared_ptr<audio::SharedPulseConnection> connection)
    : PulseTapProducer(std::move(connection)), deviceUID_(std::move(deviceUID))
{
}

void InputDeviceCapture::checkBeforeStart(const ChunkHandler&) const
{
    if (!deviceUID_ || deviceUID_->empty())
        throw CaptureError::captureSetupFailed(producerText::chosenMicrophoneMissing);
}

std::unique_ptr<audio::AudioTap> InputDeviceCapture::makeTap(std::shared_ptr<audio::PulseConnection> connection) const
{
    return audio::makeInputSourceTap(std::move(connection), *deviceUID_);
}

CaptureError InputDeviceCapture::startError(const audio::AudioError& error) const
{
    switch (error.kind()) {
    case audio::AudioErrorKind::noSuchDevice:
        return CaptureError::captureSetupFailed(producerText::chosenMicrophoneMissing);
    case audio::AudioErrorKind::permissionDenied:
        // The sound server refusing access is this platform's microphone permission.
        return CaptureError::permissionDenied(core::microphonePermissionDeniedMessage());
    default: return CaptureError::captureSetupFailed(fmt::format(producerText::deviceStartFailed, error.pulseError()));
    }
}

PulseTapProducer::EventMapping InputDeviceCapture::eventMapping() const
{
    // The tap reports only endings: the device went away, its stream broke, or the server ended.
    return [](const audio::AudioTapEvent& event) -> std::optional<CaptureDeviceEvent> {
        if (event.kind == audio::AudioTapEventKind::switchedDevice)
            return std::nullopt;
        if (event.kind == audio::AudioTapEventKind::serverLost)
            return CaptureDeviceEvent::interrupted(producerText::audioServerLost);
        if (event.kind == audio::AudioTapEventKind::serverNotAnswering)
            return CaptureDeviceEvent::interrupted(producerText::audioServerNotAnswering);
        if (event.kind == audio::AudioTapEventKind::sessionManagerRoutesNothing)
            return CaptureDeviceEvent::interrupted(producerText::sessionManagerRoutesNothing);
        return CaptureDeviceEvent::interrupted(producerText::chosenMicrophoneDisconnected);
    };
}

}  // namespace velmora::capture
