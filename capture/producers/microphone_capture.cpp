#include "capture/producers/microphone_capture.hpp"

#include "capture/producers/producer_texts.hpp"
#include "core/permissions/permissions.hpp"

#include <string>

namespace velmora::capture {

namespace {

// What went wrong, in the user's words.
std::string describe(audio::AudioErrorKind kind)
{
    switch (kind) {
    case audio::AudioErrorKind::connectionFailed: return "無法連線到音訊伺服器";
    case audio::AudioErrorKind::permissionDenied: return "音訊伺服器拒絕存取";
    case audio::AudioErrorKind::noSuchDevice: return "找不到輸入裝置";
    case audio::AudioErrorKind::streamFailed: return "無法建立錄音串流";
    case audio::AudioErrorKind::timedOut: return "音訊伺服器沒有回應";
    }
    return "未知的錯誤";
}

}  // namespace

MicrophoneCapture::MicrophoneCapture(std::shared_ptr<audio::SharedPulseConnection> connection)
    : PulseTapProducer(std::move(connection))
{
}

std::unique_ptr<audio::AudioTap> MicrophoneCapture::makeTap(std::shared_ptr<audio::PulseConnection> connection) const
{
    return audio::makeDefaultSourceTap(std::move(connection));
}

CaptureError MicrophoneCapture::startError(const audio::AudioError& error) const
{
    switch (error.kind()) {
    case audio::AudioErrorKind::noSuchDevice: return CaptureError::captureSetupFailed(producerText::noMicrophoneFormat);
    case audio::AudioErrorKind::permissionDenied:
        // The sound server refusing access is this platform's microphone permission.
        return CaptureError::permissionDenied(core::microphonePermissionDeniedMessage());
    default:
        return CaptureError::captureSetupFailed(producerText::microphoneStartFailedPrefix + describe(error.kind()));
    }
}

PulseTapProducer::EventMapping MicrophoneCapture::eventMapping() const
{
    return [](const audio::AudioTapEvent& event) -> std::optional<CaptureDeviceEvent> {
        if (event.kind == audio::AudioTapEventKind::switchedDevice) {
            return CaptureDeviceEvent::recovered(event.deviceName.empty() ? producerText::currentInputDevice
                                                                          : event.deviceName);
        }
        if (event.kind == audio::AudioTapEventKind::serverLost)
            return CaptureDeviceEvent::interrupted(producerText::audioServerLost);
        if (event.kind == audio::AudioTapEventKind::serverNotAnswering)
            return CaptureDeviceEvent::interrupted(producerText::audioServerNotAnswering);
        if (event.kind == audio::AudioTapEventKind::sessionManagerRoutesNothing)
            return CaptureDeviceEvent::interrupted(producerText::sessionManagerRoutesNothing);
        // Capture could not go on; which text depends on whether there is an input to go back to.
        return CaptureDeviceEvent::interrupted(event.defaultDeviceAvailable ? producerText::microphoneChangeFailed
                                                                            : producerText::noMicrophoneAvailable);
    };
}

}  // namespace velmora::capture
