#include "capture/producers/producer_factory.hpp"

#include "capture/producers/input_device_capture.hpp"
#include "capture/producers/microphone_capture.hpp"
#include "capture/producers/system_audio_tap_capture.hpp"

namespace velmora::capture {

std::shared_ptr<CaptureProducer> makeDefaultProducer(AudioSource source,
                                                     std::shared_ptr<audio::SharedPulseConnection> connection)
{
    if (source == AudioSource::microphone)
        return std::make_shared<MicrophoneCapture>(std::move(connection));
    return std::make_shared<SystemAudioTapCapture>(TapConfiguration::allSystemAudio(), std::move(connection));
}

std::shared_ptr<CaptureProducer> makeSourceProducer(const CaptureRecipe& recipe,
                                                    std::shared_ptr<audio::SharedPulseConnection> connection)
{
    struct Visitor {
        std::shared_ptr<audio::SharedPulseConnection>& connection;

        std::shared_ptr<CaptureProducer> operator()(const CaptureRecipe::AllSystemAudio&) const
        {
            return std::make_shared<SystemAudioTapCapture>(TapConfiguration::allSystemAudio(), std::move(connection));
        }
        std::shared_ptr<CaptureProducer> operator()(const CaptureRecipe::Application& application) const
        {
            TapConfiguration configuration{.excludesSelfProcess = false,
                                           .includedBundleIdentifiers = application.captureBundleIdentifiers,
                                           .captureProcessObjectIDs = application.captureProcessObjectIDs,
                                           .isProcessRestoreEnabled = false};
            return std::make_shared<SystemAudioTapCapture>(std::move(configuration), std::move(connection));
        }
        std::shared_ptr<CaptureProducer> operator()(const CaptureRecipe::Microphone& microphone) const
        {
            if (std::holds_alternative<MicrophoneSourceReference::SystemDefault>(microphone.selection.value)) {
                return std::make_shared<MicrophoneCapture>(std::move(connection));
            }
            const auto& device = std::get<MicrophoneSourceReference::Device>(microphone.selection.value);
            return std::make_shared<InputDeviceCapture>(microphone.resolvedDeviceUID ? microphone.resolvedDeviceUID
                                                                                     : std::optional(device.deviceUID),
                                                        std::move(connection));
        }
    };
    return std::visit(Visitor{connection}, recipe.value);
}

}  // namespace velmora::capture
