// What the producers decide before they reach the sound server: refusals of a configuration that
// cannot capture anything, and which producer a capture plan gets.

#include "capture/producers/input_device_capture.hpp"
#include "capture/producers/microphone_capture.hpp"
#include "capture/producers/producer_factory.hpp"
#include "capture/producers/producer_texts.hpp"
#include "capture/producers/system_audio_tap_capture.hpp"
#include "core/permissions/permissions.hpp"
#include "test_support/user_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace velmora::capture {
namespace {

// Points at a server that is never there: a producer that reaches it fails the test's expectation.
std::shared_ptr<audio::SharedPulseConnection> nowhere()
{
    return std::make_shared<audio::SharedPulseConnection>(audio::PulseConnectOptions{
        .server = "unix:/nonexistent/velmora-no-server", .timeout = std::chrono::milliseconds(500)});
}

TEST(ProducerSetup, RefusesWhatCannotCaptureAnythingBeforeConnecting)
{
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
        if (c.withChunkHandler)
            onChunk = [](AudioChunk) {};
        try {
            producer->start(onChunk, [](CaptureDeviceEvent) {});
            ADD_FAILURE() << c.name << ": started";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error, CaptureError::captureSetupFailed(c.text)) << c.name;
        }
        producer->stop();
    }
}

TEST(ProducerSetup, AnUnreachableServerFailsTheStartWithTheProducersText)
{
    struct Case {
        std::string name;
        std::shared_ptr<CaptureProducer> producer;
        std::string textPrefix;
    };
    std::vector<Case> cases;
    cases.push_back({"system", std::make_shared<SystemAudioTapCapture>(TapConfiguration::allSystemAudio(), nowhere()),
                     "裝置啟動失敗（"});
    cases.push_back(
        {"device", std::make_shared<InputDeviceCapture>(std::string("velmora_mic"), nowhere()), "裝置啟動失敗（"});
    cases.push_back(
        {"default", std::make_shared<MicrophoneCapture>(nowhere()), producerText::microphoneStartFailedPrefix});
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

// The three producers, by the name a failure message gives them.
std::vector<std::pair<std::string, std::shared_ptr<PulseTapProducer>>> everyProducer()
{
    const TapConfiguration oneApplication{.excludesSelfProcess = false, .captureProcessObjectIDs = {412}};
    return {
        {"system", std::make_shared<SystemAudioTapCapture>(TapConfiguration::allSystemAudio(), nowhere())},
        {"application", std::make_shared<SystemAudioTapCapture>(oneApplication, nowhere())},
        {"device", std::make_shared<InputDeviceCapture>(std::string("velmora_mic"), nowhere())},
        {"default", std::make_shared<MicrophoneCapture>(nowhere())},
    };
}

TEST(ProducerTexts, DeviceEventsInTheUsersWords)
{
    using audio::AudioTapEventKind;
    struct Case {
        std::string name;
        std::shared_ptr<PulseTapProducer> producer;
        audio::AudioTapEvent event;
        std::optional<CaptureDeviceEvent> expected;
    };
    auto system = std::make_shared<SystemAudioTapCapture>(TapConfiguration::allSystemAudio(), nowhere());
    auto device = std::make_shared<InputDeviceCapture>(std::string("velmora_mic"), nowhere());
    auto microphone = std::make_shared<MicrophoneCapture>(nowhere());
    auto application = std::make_shared<SystemAudioTapCapture>(
        TapConfiguration{.excludesSelfProcess = false, .captureProcessObjectIDs = {412}}, nowhere());
    const std::vector<Case> cases = {
        {"system: new output",
         system,
         {AudioTapEventKind::switchedDevice, "USB 喇叭", true},
         CaptureDeviceEvent::recovered("USB 喇叭")},
        {"system: new output without a name",
         system,
         {AudioTapEventKind::switchedDevice, "", true},
         CaptureDeviceEvent::recovered("新輸出裝置")},
        {"system: could not rebuild",
         system,
         {AudioTapEventKind::failed, "", true},
         CaptureDeviceEvent::interrupted("輸出裝置變更後無法重建系統音訊擷取，請按「開始字幕」重新啟動。")},
        {"device: gone",
         device,
         {AudioTapEventKind::deviceLost, "", true},
         CaptureDeviceEvent::interrupted(
             "選定的麥克風已中斷連線，擷取已停止。請重新接上或改選其他麥克風後，按「開始字幕」重新啟動。")},
        {"device: never follows a default", device, {AudioTapEventKind::switchedDevice, "Other", true}, std::nullopt},
        {"device: the server stopped answering",
         device,
         {AudioTapEventKind::serverNotAnswering, "", true},
         CaptureDeviceEvent::interrupted(
             "音訊伺服器（PipeWire 或 PulseAudio）沒有回應，擷取已停止。請確認它正在執行（沒有回"
             "應時請重新啟動它）後，再按「開始字幕」。")},
        {"application: the session manager links nothing",
         application,
         {AudioTapEventKind::sessionManagerRoutesNothing, "", false},
         CaptureDeviceEvent::interrupted("PipeWire 的工作階段管理程式 WirePlumber "
                                         "正在執行，卻沒有把這個來源的聲音接到本 App（它重新啟動後可能無法再接上任何"
                                         "聲音），擷取已停止。請重新啟動 PipeWire（pipewire、pipewire-pulse 與 "
                                         "wireplumber 一起）後，再按「開始字幕」。")},
        {"default: the session manager links nothing",
         microphone,
         {AudioTapEventKind::sessionManagerRoutesNothing, "", true},
         CaptureDeviceEvent::interrupted("PipeWire 的工作階段管理程式 WirePlumber "
                                         "正在執行，卻沒有把這個來源的聲音接到本 App（它重新啟動後可能無法再接上任何"
                                         "聲音），擷取已停止。請重新啟動 PipeWire（pipewire、pipewire-pulse 與 "
                                         "wireplumber 一起）後，再按「開始字幕」。")},
        {"application: it quit",
         application,
         {AudioTapEventKind::applicationEnded, "", false},
         CaptureDeviceEvent::interrupted("選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。")},
        {"default: new input without a name",
         microphone,
         {AudioTapEventKind::switchedDevice, "", true},
         CaptureDeviceEvent::recovered("目前輸入裝置")},
        {"default: lost with another input",
         microphone,
         {AudioTapEventKind::deviceLost, "", true},
         CaptureDeviceEvent::interrupted("麥克風裝置變更後無法繼續擷取，請按「開始字幕」重新啟動。")},
        {"default: lost with no input left",
         microphone,
         {AudioTapEventKind::failed, "", false},
         CaptureDeviceEvent::interrupted("找不到可用的麥克風輸入裝置，擷取已停止。請接上或於系統設定選擇輸入裝置後，回"
                                         "到本 App 按「開始字幕」重新啟動。")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.producer->eventMapping()(c.event), c.expected) << c.name;
    }
}

// What each sound-server failure of a start becomes. A refused access is the permission of the
// source's kind: system audio's for the system and application producers, the microphone's for
// a chosen input device and the default microphone.
TEST(ProducerStartErrors, EachServerFailureBecomesTheProducersCaptureError)
{
    using audio::AudioErrorKind;
    struct Case {
        std::string producer;
        AudioErrorKind kind;
        CaptureError expected;
    };
    const auto systemDenied = core::systemAudioPermissionDeniedMessage() + "（錯誤碼 7）";
    const auto microphoneDenied = core::microphonePermissionDeniedMessage();
    const std::vector<Case> cases = {
        {"system", AudioErrorKind::permissionDenied, CaptureError::permissionDenied(systemDenied)},
        {"system", AudioErrorKind::noSuchDevice, CaptureError::captureSetupFailed("無法取得預設輸出裝置（7）")},
        {"system", AudioErrorKind::streamFailed, CaptureError::captureSetupFailed("裝置啟動失敗（7）")},
        {"application", AudioErrorKind::permissionDenied, CaptureError::permissionDenied(systemDenied)},
        {"application", AudioErrorKind::connectionFailed, CaptureError::captureSetupFailed("裝置啟動失敗（7）")},
        {"device", AudioErrorKind::permissionDenied, CaptureError::permissionDenied(microphoneDenied)},
        {"device", AudioErrorKind::noSuchDevice, CaptureError::captureSetupFailed("選定的麥克風已不存在")},
        {"device", AudioErrorKind::timedOut, CaptureError::captureSetupFailed("裝置啟動失敗（7）")},
        {"default", AudioErrorKind::permissionDenied, CaptureError::permissionDenied(microphoneDenied)},
        {"default", AudioErrorKind::noSuchDevice,
         CaptureError::captureSetupFailed("無法取得麥克風輸入格式（可能無可用輸入裝置）")},
        {"default", AudioErrorKind::connectionFailed,
         CaptureError::captureSetupFailed("麥克風擷取啟動失敗：無法連線到音訊伺服器")},
    };
    const auto producers = everyProducer();
    for (const auto& c : cases) {
        const auto found = std::ranges::find(producers, c.producer, &decltype(producers)::value_type::first);
        ASSERT_NE(found, producers.end()) << c.producer;
        EXPECT_EQ(found->second->startError(audio::AudioError(c.kind, 7)), c.expected)
            << c.producer << " " << audio::toString(c.kind);
    }
}

// Whatever the sound server answers, a start failure reads as Traditional Chinese: no server
// message, and no platform term ("tap") the user does not know.
TEST(ProducerTexts, StartFailuresCarryNoServerMessage)
{
    using audio::AudioErrorKind;
    for (const auto& [name, producer] : everyProducer()) {
        for (auto kind : {AudioErrorKind::connectionFailed, AudioErrorKind::permissionDenied,
                          AudioErrorKind::noSuchDevice, AudioErrorKind::streamFailed, AudioErrorKind::timedOut}) {
            const auto error = producer->startError(audio::AudioError(kind, 7));
            EXPECT_EQ(test::strayAsciiWords(error.text()), std::vector<std::string>{})
                << name << " " << audio::toString(kind) << ": " << error.text();
        }
    }
    for (const char* text : {producerText::missingChunkHandler, producerText::emptyTapConfiguration,
                             producerText::chosenMicrophoneMissing, producerText::noMicrophoneFormat}) {
        EXPECT_EQ(test::strayAsciiWords(text), std::vector<std::string>{}) << text;
    }
}

TEST(ProducerFactory, GivesEachCapturePlanItsProducer)
{
    auto connection = nowhere();
    auto application = makeSourceProducer(
        CaptureRecipe{CaptureRecipe::Application{"org.example.Player", {"org.example.Player"}, {412, 97}, 3}},
        connection);
    auto* tap = dynamic_cast<SystemAudioTapCapture*>(application.get());
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(tap->configuration(),
              (TapConfiguration{.excludesSelfProcess = false,
                                .includedBundleIdentifiers = {"org.example.Player"},
                                .captureProcessObjectIDs = {412, 97},
                                .isProcessRestoreEnabled = false}));

    auto system = makeSourceProducer(CaptureRecipe{CaptureRecipe::AllSystemAudio{3}}, connection);
    ASSERT_NE(dynamic_cast<SystemAudioTapCapture*>(system.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SystemAudioTapCapture*>(system.get())->configuration(), TapConfiguration::allSystemAudio());

    auto byDefault = makeSourceProducer(
        CaptureRecipe{CaptureRecipe::Microphone{MicrophoneSourceReference::systemDefault(), std::nullopt, 3}},
        connection);
    EXPECT_NE(dynamic_cast<MicrophoneCapture*>(byDefault.get()), nullptr);

    struct DeviceCase {
        std::optional<std::string> resolved;
        std::string expected;
    };
    for (const auto& c :
         std::vector<DeviceCase>{{"alsa_input.usb-2", "alsa_input.usb-2"}, {std::nullopt, "alsa_input.usb-1"}}) {
        auto producer =
            makeSourceProducer(CaptureRecipe{CaptureRecipe::Microphone{
                                   MicrophoneSourceReference::device("alsa_input.usb-1", "USB"), c.resolved, 3}},
                               connection);
        auto* device = dynamic_cast<InputDeviceCapture*>(producer.get());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->deviceUID(), std::optional(c.expected));
    }

    EXPECT_NE(dynamic_cast<MicrophoneCapture*>(makeDefaultProducer(AudioSource::microphone, connection).get()),
              nullptr);
    auto simpleSystem = makeDefaultProducer(AudioSource::systemAudio, connection);
    ASSERT_NE(dynamic_cast<SystemAudioTapCapture*>(simpleSystem.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SystemAudioTapCapture*>(simpleSystem.get())->configuration(),
              TapConfiguration::allSystemAudio());
}

}  // namespace
}  // namespace velmora::capture
