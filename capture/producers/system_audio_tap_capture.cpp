#include "capture/producers/system_audio_tap_capture.hpp"

#include "capture/producers/producer_texts.hpp"
#include "core/permissions/permissions.hpp"

#include <fmt/format.h>

#include <limits>

namespace velmora::capture {

namespace {

bool isApplicationTap(const TapConfiguration& configuration) { return !configuration.excludesSelfProcess; }

// The process objects of this layer are the sound server's client process ids.
audio::ApplicationSelector selectorOf(const TapConfiguration& configuration)
{
    audio::ApplicationSelector selector;
    for (auto objectID : configuration.captureProcessObjectIDs) {
        if (objectID == 0 || objectID > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            continue;
        selector.processIds.insert(static_cast<std::int32_t>(objectID));
    }
    selector.applicationIds = configuration.includedBundleIdentifiers;
    return selector;
}

}  // namespace

SystemAudioTapCapture::SystemAudioTapCapture(TapConfiguration configuration,
                                             std::shared_ptr<audio::SharedPulseConnection> connection)
    : PulseTapProducer(std::move(connection)), configuration_(std::move(configuration))
{
}

void SystemAudioTapCapture::checkBeforeStart(const ChunkHandler& onChunk) const
{
    if (!onChunk)
        throw CaptureError::captureSetupFailed(producerText::missingChunkHandler);
    if (isApplicationTap(configuration_) && configuration_.includedBundleIdentifiers.empty() &&
        configuration_.captureProcessObjectIDs.empty()) {
        throw CaptureError::captureSetupFailed(producerText::emptyTapConfiguration);
    }
}

std::unique_ptr<audio::AudioTap>
SystemAudioTapCapture::makeTap(std::shared_ptr<audio::PulseConnection> connection) const
{
    // All system audio is the default output's monitor. This process plays nothing, so there is
    // nothing of its own to leave out.
    if (!isApplicationTap(configuration_))
        return audio::makeSystemAudioTap(std::move(connection));
    return audio::makeApplicationAudioTap(std::move(connection), selectorOf(configuration_));
}

CaptureError SystemAudioTapCapture::startError(const audio::AudioError& error) const
{
    switch (error.kind()) {
    case audio::AudioErrorKind::permissionDenied:
        return CaptureError::permissionDenied(core::systemAudioPermissionDeniedMessage() +
                                              fmt::format(producerText::permissionCodeSuffix, error.pulseError()));
    case audio::AudioErrorKind::noSuchDevice:
        return CaptureError::captureSetupFailed(fmt::format(producerText::noDefaultOutput, error.pulseError()));
    default: return CaptureError::captureSetupFailed(fmt::format(producerText::deviceStartFailed, error.pulseError()));
    }
}

PulseTapProducer::EventMapping SystemAudioTapCapture::eventMapping() const
{
    return [](const audio::AudioTapEvent& event) -> std::optional<CaptureDeviceEvent> {
        if (event.kind == audio::AudioTapEventKind::switchedDevice) {
            return CaptureDeviceEvent::recovered(event.deviceName.empty() ? producerText::newOutputDevice
                                                                          : event.deviceName);
        }
        if (event.kind == audio::AudioTapEventKind::serverLost)
            return CaptureDeviceEvent::interrupted(producerText::audioServerLost);
        if (event.kind == audio::AudioTapEventKind::serverNotAnswering)
            return CaptureDeviceEvent::interrupted(producerText::audioServerNotAnswering);
        if (event.kind == audio::AudioTapEventKind::sessionManagerRoutesNothing)
            return CaptureDeviceEvent::interrupted(producerText::sessionManagerRoutesNothing);
        if (event.kind == audio::AudioTapEventKind::applicationEnded)
            return CaptureDeviceEvent::interrupted(producerText::applicationEnded);
        return CaptureDeviceEvent::interrupted(producerText::outputRebuildFailed);
    };
}

}  // namespace velmora::capture
