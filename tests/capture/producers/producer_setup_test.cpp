// What the producers decide before they reach the sound server: refusals of a configuration that
// cannot capture anything, and which producer a capture plan gets.

#include "capture/producers/input_device_capture.hpp"
#include "capture/producers/microphone_capture.hpp"
#include "capture/producers/producer_factory.hpp"
#include "capture/producers/producer_texts.hpp"
#include "capture/producers/system_audio_tap_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::capture {
namespace {

// Points at a server that is never there: a producer that reaches it fails the test's expectation.
std::shared_ptr<audio::SharedPulseConnection> nowhere() {
    return std::make_shared<audio::SharedPulseConnection>(
        audio::PulseConnectOptions{.server = "unix:/nonexistent/velmora-no-server", .timeout = std::chrono::milliseconds(500)});
}

TEST(ProducerSetup, RefusesWhatCannotCaptureAnythingBeforeConnecting) {
    struct Case {
        std::string name;
        std::function<std::shared_ptr<CaptureProducer>()> make;
        bool withChunkHandler;
        std::string text;
    };
    const TapConfiguration emptyApplication{.excludesSelfProcess = false};
    const std::vector<Case> cases = {
        {"application tap naming nothing",
         [&] { return std::make_shared<SystemAudioTapCapture>(emptyApplication, nowhere()); }, true,
         producerText::emptyTapConfiguration},
        {"system tap without a chunk handler",
         [] { return std::make_shared<SystemAudioTapCapture>(TapConfiguration::allSystemAudio(), nowhere()); }, false,
         producerText::missingChunkHandler},
        {"input device without an identifier",
         [] { return std::make_shared<InputDeviceCapture>(std::nullopt, nowhere()); }, true,
         producerText::chosenMicrophoneMissing},
        {"input device with an empty identifier",
         [] { return std::make_shared<InputDeviceCapture>(std::string(), nowhere()); }, true,
         producerText::chosenMicrophoneMissing},
    };
    for (const auto& c : cases) {
        auto producer = c.make();
        CaptureProducer::ChunkHandler onChunk;
        if (c.withChunkHandler) onChunk = [](AudioChunk) {};
        try {
            producer->start(onChunk, [](CaptureDeviceEvent) {});
            ADD_FAILURE() << c.name << ": started";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error, CaptureError::captureSetupFailed(c.text)) << c.name;
        }
        producer->stop();
    }
}

TEST(ProducerSetup, AnUnreachableServerFailsTheStartWithTheProducersText) {
    struct Case {
        std::string name;
        std::shared_ptr<CaptureProducer> producer;
        std::string textPrefix;
    };
    std::vector<Case> cases;
    cases.push_back({"system", std::make_shared<SystemAudioTapCapture>(TapConfiguration::allSystemAudio(), nowhere()),
                     "裝置啟動失敗（"});
    cases.push_back({"device", std::make_shared<InputDeviceCapture>(std::string("velmora_mic"), nowhere()), "裝置啟動失敗（"});
    cases.push_back({"default", std::make_shared<MicrophoneCapture>(nowhere()), producerText::microphoneStartFailedPrefix});
    for (auto& c : cases) {
        try {
            c.producer->start([](AudioChunk) {}, [](CaptureDeviceEvent) {});
            ADD_FAILURE() << c.name << ": started";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.code(), CaptureError::Code::captureSetupFailed) << c.name;
            EXPECT_TRUE(error.text().starts_with(c.textPrefix)) << c.name << ": " << error.text();
        }
    }
}

TEST(ProducerFactory, GivesEachCapturePlanItsProducer) {
    auto connection = nowhere();
    auto application = makeSourceProducer(
        CaptureRecipe{CaptureRecipe::Application{"org.example.Player", {"org.example.Player"}, {412, 97}, 3}}, connection);
    auto* tap = dynamic_cast<SystemAudioTapCapture*>(application.get());
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(tap->configuration(), (TapConfiguration{.excludesSelfProcess = false,
                                                      .includedBundleIdentifiers = {"org.example.Player"},
                                                      .captureProcessObjectIDs = {412, 97},
                                                      .isProcessRestoreEnabled = false}));

    auto system = makeSourceProducer(CaptureRecipe{CaptureRecipe::AllSystemAudio{3}}, connection);
    ASSERT_NE(dynamic_cast<SystemAudioTapCapture*>(system.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SystemAudioTapCapture*>(system.get())->configuration(), TapConfiguration::allSystemAudio());

    auto byDefault = makeSourceProducer(
        CaptureRecipe{CaptureRecipe::Microphone{MicrophoneSourceReference::systemDefault(), std::nullopt, 3}}, connection);
    EXPECT_NE(dynamic_cast<MicrophoneCapture*>(byDefault.get()), nullptr);

    struct DeviceCase {
        std::optional<std::string> resolved;
        std::string expected;
    };
    for (const auto& c : std::vector<DeviceCase>{{"alsa_input.usb-2", "alsa_input.usb-2"}, {std::nullopt, "alsa_input.usb-1"}}) {
        auto producer = makeSourceProducer(
            CaptureRecipe{CaptureRecipe::Microphone{MicrophoneSourceReference::device("alsa_input.usb-1", "USB"), c.resolved, 3}},
            connection);
        auto* device = dynamic_cast<InputDeviceCapture*>(producer.get());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->deviceUID(), std::optional(c.expected));
    }

    EXPECT_NE(dynamic_cast<MicrophoneCapture*>(makeDefaultProducer(AudioSource::microphone, connection).get()), nullptr);
    auto simpleSystem = makeDefaultProducer(AudioSource::systemAudio, connection);
    ASSERT_NE(dynamic_cast<SystemAudioTapCapture*>(simpleSystem.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SystemAudioTapCapture*>(simpleSystem.get())->configuration(), TapConfiguration::allSystemAudio());
}

}  // namespace
}  // namespace velmora::capture
