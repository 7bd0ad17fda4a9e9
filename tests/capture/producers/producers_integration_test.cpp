// The producers against the private PulseAudio daemon of scripts/test.sh: a null sink
// "velmora_null" (default output) and a virtual microphone "velmora_mic" (default input) fed by the
// null sink "velmora_mic_feed". Tones go in with paplay; what comes out must be 16 kHz mono chunks
// that carry them.

#include "capture/producers/input_device_capture.hpp"
#include "capture/producers/microphone_capture.hpp"
#include "capture/producers/producer_texts.hpp"
#include "capture/producers/system_audio_tap_capture.hpp"
#include "platform/audio/pulse_test_support.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora::capture {
namespace {

using namespace std::chrono_literals;
using audio::testing::LoadedModule;
using audio::testing::pactl;
using audio::testing::TonePlayer;

constexpr auto patience = 10s;

// Everything a producer hands over: the chunks' samples joined, and the device events.
class ChunkCollector {
public:
    CaptureProducer::ChunkHandler chunkHandler()
    {
        return [this](AudioChunk chunk) {
            std::lock_guard lock(mutex_);
            if (chunk.samples.empty() || chunk.drainBoundaryID || chunk.sourceEpoch)
                ++malformed_;
            samples_.insert(samples_.end(), chunk.samples.begin(), chunk.samples.end());
            changed_.notify_all();
        };
    }
    CaptureProducer::DeviceEventHandler eventHandler()
    {
        return [this](CaptureDeviceEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        };
    }

    // Waits until the newest 200 ms, read as 16 kHz mono, carry `frequency` (and not `absent`).
    bool waitForTone(double frequency, double absent = 0.0)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] {
            const std::size_t window = 3200;
            if (samples_.size() < window)
                return false;
            std::vector<float> newest(samples_.end() - window, samples_.end());
            bool present = audio::testing::toneAmplitude(newest, AudioChunk::sampleRate, frequency) > 0.2;
            bool otherQuiet =
                absent <= 0.0 || audio::testing::toneAmplitude(newest, AudioChunk::sampleRate, absent) < 0.02;
            return present && otherQuiet;
        });
    }
    bool waitForEvents(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return events_.size() >= count; });
    }
    std::vector<CaptureDeviceEvent> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int malformed()
    {
        std::lock_guard lock(mutex_);
        return malformed_;
    }
    void clearSamples()
    {
        std::lock_guard lock(mutex_);
        samples_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    std::vector<CaptureDeviceEvent> events_;
    int malformed_ = 0;
};

class ProducerIntegration : public audio::testing::PulseFixture {
protected:
    void SetUp() override
    {
        PulseFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        connection_ = std::make_shared<audio::SharedPulseConnection>();
    }

    void start(CaptureProducer& producer) { producer.start(collector_.chunkHandler(), collector_.eventHandler()); }

    std::shared_ptr<audio::SharedPulseConnection> connection_;
    ChunkCollector collector_;
};

TEST_F(ProducerIntegration, SystemAudioCarriesTheDefaultOutputAndFollowsItsChange)
{
    LoadedModule other("module-null-sink", "sink_name=velmora_other sink_properties=device.description=Velmora-Other");
    TonePlayer first("velmora_null", 440);
    TonePlayer second("velmora_other", 880);
    SystemAudioTapCapture producer(TapConfiguration::allSystemAudio(), connection_);
    start(producer);
    ASSERT_TRUE(collector_.waitForTone(440, 880));

    pactl("set-default-sink velmora_other");
    ASSERT_TRUE(collector_.waitForEvents(1));
    EXPECT_EQ(collector_.events().front(), CaptureDeviceEvent::recovered("Velmora-Other"));
    collector_.clearSamples();
    EXPECT_TRUE(collector_.waitForTone(880));
    producer.stop();
    EXPECT_EQ(collector_.malformed(), 0) << "every chunk holds samples and no marks of the service";
    EXPECT_EQ(collector_.events().size(), 1u);
}

TEST_F(ProducerIntegration, OneApplicationCarriesOnlyItsOwnAudio)
{
    TonePlayer stranger("velmora_null", 440);
    TonePlayer application("velmora_null", 660, /*gated=*/true);
    SystemAudioTapCapture producer(
        TapConfiguration{.excludesSelfProcess = false,
                         .captureProcessObjectIDs = {static_cast<std::uint32_t>(application.pid())}},
        connection_);
    start(producer);
    // The application begins to play only now: its stream is new to the running producer.
    application.release();
    EXPECT_TRUE(collector_.waitForTone(660, 440));
    producer.stop();
    EXPECT_TRUE(collector_.events().empty());
}

// A capture whose start the server left unanswered abandons the shared connection: it ends only
// that capture. A capture still running on the connection runs on, the next start gets a fresh
// connection, and once the last capture on the abandoned one ends, it is closed, and with it
// whatever the server still held of them.
TEST_F(ProducerIntegration, AStartLeftUnansweredEndsOnlyItsOwnCapture)
{
    TonePlayer player("velmora_null", 440);
    SystemAudioTapCapture running(TapConfiguration::allSystemAudio(), connection_);
    start(running);
    ASSERT_TRUE(collector_.waitForTone(440));

    // What a start that timed out does on the way out: the connection abandoned, then released.
    auto abandoned = connection_->acquire();
    abandoned->abandon();
    connection_->release(abandoned);
    EXPECT_TRUE(abandoned->isConnected()) << "closed under the capture still running on it";
    collector_.clearSamples();
    EXPECT_TRUE(collector_.waitForTone(440));
    EXPECT_NE(connection_->get(), abandoned);

    ChunkCollector next;
    SystemAudioTapCapture later(TapConfiguration::allSystemAudio(), connection_);
    later.start(next.chunkHandler(), next.eventHandler());
    EXPECT_TRUE(next.waitForTone(440));

    running.stop();
    EXPECT_FALSE(abandoned->isConnected()) << "the abandoned connection outlived its last capture";
    EXPECT_TRUE(collector_.events().empty());
    later.stop();
    EXPECT_TRUE(next.events().empty());
}

TEST_F(ProducerIntegration, OneApplicationNamedOnlyByItsIdentifier)
{
    // Without a desktop unit, paplay's identifier is its program's name: paplay is pacat by another name.
    SystemAudioTapCapture producer(
        TapConfiguration{.excludesSelfProcess = false, .includedBundleIdentifiers = {"pacat"}}, connection_);
    start(producer);
    TonePlayer player("velmora_null", 660);
    EXPECT_TRUE(collector_.waitForTone(660));
}

TEST_F(ProducerIntegration, InputDeviceAndDefaultMicrophoneCarryTheVirtualSource)
{
    TonePlayer feed("velmora_mic_feed", 523);
    InputDeviceCapture device(std::string("velmora_mic"), connection_);
    start(device);
    EXPECT_TRUE(collector_.waitForTone(523));
    device.stop();

    ChunkCollector fromDefault;
    MicrophoneCapture microphone(connection_);
    microphone.start(fromDefault.chunkHandler(), fromDefault.eventHandler());
    EXPECT_TRUE(fromDefault.waitForTone(523));

    // A new default input is followed; a new default output is not a microphone change.
    LoadedModule second("module-remap-source",
                        "master=velmora_mic_feed.monitor source_name=velmora_mic_b "
                        "source_properties=device.description=Velmora-Mic-B");
    pactl("set-default-sink velmora_mic_feed");
    pactl("set-default-source velmora_mic_b");
    ASSERT_TRUE(fromDefault.waitForEvents(1));
    EXPECT_EQ(fromDefault.events(), std::vector{CaptureDeviceEvent::recovered("Velmora-Mic-B")});
    fromDefault.clearSamples();
    EXPECT_TRUE(fromDefault.waitForTone(523));
    microphone.stop();
}

TEST_F(ProducerIntegration, UnloadingTheChosenDeviceInterruptsCaptureOnce)
{
    LoadedModule feedSink("module-null-sink", "sink_name=velmora_loss_feed");
    LoadedModule source("module-remap-source",
                        "master=velmora_loss_feed.monitor source_name=velmora_loss_mic "
                        "source_properties=device.description=Velmora-Loss");
    TonePlayer feed("velmora_loss_feed", 523);
    InputDeviceCapture producer(std::string("velmora_loss_mic"), connection_);
    start(producer);
    ASSERT_TRUE(collector_.waitForTone(523));

    source.unload();
    ASSERT_TRUE(collector_.waitForEvents(1));
    // A round trip on the producer's connection: the server sent all it had to say about the unload
    // (the stream's kill and the source's removal, either of which could report) before this answer,
    // so a second report would have arrived by the time it is back.
    connection_->get()->serverInfo();
    EXPECT_EQ(collector_.events(),
              std::vector{CaptureDeviceEvent::interrupted(producerText::chosenMicrophoneDisconnected)});
    producer.stop();
}

TEST_F(ProducerIntegration, AMissingDeviceFailsTheStart)
{
    InputDeviceCapture producer(std::string("velmora_no_such_source"), connection_);
    try {
        start(producer);
        FAIL() << "started on a missing device";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error, CaptureError::captureSetupFailed(producerText::chosenMicrophoneMissing));
    }
}

// Against a PipeWire of the test's own (with its Pulse server and WirePlumber).
class PipeWireProducers : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(audio::testing::PrivatePipeWire::unavailableReason());
        pipeWire_.emplace();
        connection_ =
            std::make_shared<audio::SharedPulseConnection>(audio::PulseConnectOptions{.server = pipeWire_->server()});
    }

    std::optional<audio::testing::PrivatePipeWire> pipeWire_;
    std::shared_ptr<audio::SharedPulseConnection> connection_;
};

TEST_F(PipeWireProducers, OneApplicationThatPlaysThroughPipeWiresOwnInterface)
{
    // As the catalog lists pw-play: under its client's program, with its client's process.
    {
        audio::testing::NativePlayer stranger(*pipeWire_, 440);
        audio::testing::NativePlayer application(*pipeWire_, 660);
        ChunkCollector collector;
        SystemAudioTapCapture producer(
            TapConfiguration{.excludesSelfProcess = false,
                             .captureProcessObjectIDs = {static_cast<std::uint32_t>(application.pid())}},
            connection_);
        producer.start(collector.chunkHandler(), collector.eventHandler());
        EXPECT_TRUE(collector.waitForTone(660, 440)) << "by its process";
        producer.stop();
        EXPECT_TRUE(collector.events().empty());
    }
    audio::testing::NativePlayer application(*pipeWire_, 660);
    ChunkCollector collector;
    SystemAudioTapCapture producer(
        TapConfiguration{.excludesSelfProcess = false, .includedBundleIdentifiers = {"pw-cat"}}, connection_);
    producer.start(collector.chunkHandler(), collector.eventHandler());
    EXPECT_TRUE(collector.waitForTone(660)) << "by its identifier";
    producer.stop();
}

// The sound server ending under running captures (an update restarting it, `systemctl --user
// restart pipewire`, a crash) is no device change: each producer says the server went away. On
// PulseAudio and on PipeWire alike.
TEST(ServerLoss, EveryProducerSaysTheServerWentAwayNotADevice)
{
    struct Server {
        std::string name;
        std::function<std::string()> start;  // its address
        std::function<void()> stop;
    };
    std::optional<audio::testing::PrivateDaemon> pulse;
    std::optional<audio::testing::PrivatePipeWire> pipeWire;
    std::vector<Server> servers;
    if (::access("/usr/bin/pulseaudio", X_OK) == 0) {
        servers.push_back({"PulseAudio",
                           [&] {
                               pulse.emplace();
                               return pulse->server();
                           },
                           [&] { pulse->kill(); }});
    }
    if (audio::testing::PrivatePipeWire::unavailableReason().empty()) {
        servers.push_back({"PipeWire",
                           [&] {
                               pipeWire.emplace();
                               return pipeWire->server();
                           },
                           [&] { pipeWire->stopServer(); }});
    }
    VELMORA_REQUIRE_SERVICE(servers.size() == 2 ? "" : "PulseAudio or PipeWire is not installed");
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        auto connection =
            std::make_shared<audio::SharedPulseConnection>(audio::PulseConnectOptions{.server = server.start()});
        // The private PulseAudio takes a moment to listen.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            try {
                connection->get();
                break;
            } catch (const audio::AudioError&) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not come up";
                std::this_thread::sleep_for(50ms);
            }
        }
        const auto sink = connection->get()->serverInfo().defaultSinkName;
        std::vector<std::unique_ptr<CaptureProducer>> producers;
        producers.push_back(std::make_unique<SystemAudioTapCapture>(TapConfiguration::allSystemAudio(), connection));
        producers.push_back(std::make_unique<SystemAudioTapCapture>(
            TapConfiguration{.excludesSelfProcess = false,
                             .captureProcessObjectIDs = {static_cast<std::uint32_t>(::getpid())}},
            connection));
        producers.push_back(std::make_unique<InputDeviceCapture>(sink + ".monitor", connection));
        producers.push_back(std::make_unique<MicrophoneCapture>(connection));
        std::vector<ChunkCollector> collectors(producers.size());
        for (std::size_t i = 0; i < producers.size(); ++i)
            producers[i]->start(collectors[i].chunkHandler(), collectors[i].eventHandler());

        server.stop();
        for (std::size_t i = 0; i < producers.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(collectors[i].waitForEvents(1));
            EXPECT_EQ(collectors[i].events(),
                      std::vector{CaptureDeviceEvent::interrupted(
                          "與音訊伺服器的連線已中斷（音訊伺服器已停止或正在重新啟動），擷取已停止。音訊伺服器恢復後，"
                          "請按「開始字幕」繼續。")});
        }
        for (auto& producer : producers)
            producer->stop();
    }
}

}  // namespace
}  // namespace velmora::capture
