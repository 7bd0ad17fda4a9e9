// Against the private PulseAudio daemon of scripts/test.sh: a null sink "velmora_null" (default
// sink) and a virtual source "velmora_mic" (default source) fed by the null sink "velmora_mic_feed".

#include "platform/audio/audio_tap.hpp"
#include "platform/audio/pulse_connection.hpp"
#include "platform/audio/tap_support.hpp"
#include "pulse_test_support.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::audio {
namespace {

using namespace std::chrono_literals;
using testing::LoadedModule;
using testing::pactl;
using testing::TapCollector;
using testing::TonePlayer;

constexpr auto patience = 10s;

class PulseIntegration : public testing::PulseFixture {
protected:
    void SetUp() override
    {
        PulseFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        connection_ = PulseConnection::open();
    }

    // Polls a listing until `found` holds.
    template <class List, class Predicate>
    auto waitForListing(List list, Predicate found)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        auto items = list();
        while (!std::ranges::any_of(items, found) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            items = list();
        }
        return items;
    }

    std::shared_ptr<PulseConnection> connection_;
};

TEST_F(PulseIntegration, ListsInputDevicesDefaultsAndThePlayingClient)
{
    auto server = connection_->serverInfo();
    EXPECT_EQ(server.defaultSinkName, "velmora_null");
    EXPECT_EQ(server.defaultSourceName, "velmora_mic");

    auto inputs = connection_->listInputSources();
    EXPECT_TRUE(std::ranges::none_of(inputs, &PulseSource::isMonitor));
    auto mic = std::ranges::find(inputs, std::string("velmora_mic"), &PulseSource::name);
    ASSERT_NE(mic, inputs.end());
    EXPECT_EQ(mic->description, "Velmora-Mic");
    EXPECT_GT(mic->sampleRate, 0u);
    EXPECT_GT(mic->channels, 0u);
    auto all = connection_->listSources();
    auto monitor = std::ranges::find(all, std::string("velmora_null.monitor"), &PulseSource::name);
    ASSERT_NE(monitor, all.end());
    EXPECT_TRUE(monitor->isMonitor);

    TonePlayer player("velmora_null", 440);
    auto byPlayer = [&](const auto& item) { return item.processId == player.pid(); };
    auto sinkInputs = waitForListing([&] { return connection_->listSinkInputs(); }, byPlayer);
    auto input = std::ranges::find_if(sinkInputs, byPlayer);
    ASSERT_NE(input, sinkInputs.end()) << "paplay's stream is listed with its process id";
    EXPECT_EQ(input->applicationName, std::optional<std::string>("paplay"));
    ASSERT_TRUE(input->clientIndex.has_value());

    auto clients = connection_->listClients();
    auto client = std::ranges::find(clients, *input->clientIndex, &PulseClient::index);
    ASSERT_NE(client, clients.end());
    EXPECT_EQ(client->processId, player.pid());
    EXPECT_EQ(client->name, "paplay");
}

TEST_F(PulseIntegration, SystemTapCapturesTheDefaultSinkAndFollowsItsChange)
{
    LoadedModule other("module-null-sink", "sink_name=velmora_other sink_properties=device.description=Velmora-Other");
    TonePlayer first("velmora_null", 440);
    TonePlayer second("velmora_other", 880);
    TapCollector collector;
    auto tap = makeSystemAudioTap(connection_);
    tap->start(collector.framesCallback(), collector.eventCallback());
    EXPECT_EQ(tap->deviceName(), "Velmora-Null");
    ASSERT_TRUE(collector.waitForTone(440, patience, 880));
    EXPECT_EQ(collector.sampleRate(), connection_->sink("velmora_null").sampleRate) << "the device's own rate";
    EXPECT_EQ(collector.channels(), 2u);

    pactl("set-default-sink velmora_other");
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    EXPECT_EQ(collector.events().front(), (AudioTapEvent{AudioTapEventKind::switchedDevice, "Velmora-Other", true}));
    collector.clearSamples();
    // The server moves the 440 Hz stream along with the default; the 880 Hz one was only ever there.
    EXPECT_TRUE(collector.waitForTone(880, patience));
    EXPECT_EQ(tap->deviceName(), "Velmora-Other");
    tap->stop();
    EXPECT_EQ(tap->deviceName(), "");
}

TEST_F(PulseIntegration, SystemTapMovesOnWhenTheDefaultSinkGoesAway)
{
    LoadedModule headphones("module-null-sink",
                            "sink_name=velmora_headphones sink_properties=device.description=Velmora-Headphones");
    pactl("set-default-sink velmora_headphones");
    TapCollector collector;
    auto tap = makeSystemAudioTap(connection_);
    tap->start(collector.framesCallback(), collector.eventCallback());
    EXPECT_EQ(tap->deviceName(), "Velmora-Headphones");

    headphones.unload();
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    auto event = collector.events().front();
    EXPECT_EQ(event.kind, AudioTapEventKind::switchedDevice);
    auto now = connection_->sink(connection_->serverInfo().defaultSinkName);
    EXPECT_EQ(event.deviceName, now.description) << "capture goes on on the server's new default";
    TonePlayer player(now.name, 440);
    EXPECT_TRUE(collector.waitForTone(440, patience));
}

TEST_F(PulseIntegration, ApplicationTapCapturesOnlyThatApplicationAndItsNewStreams)
{
    TonePlayer stranger("velmora_null", 440);
    TonePlayer application("velmora_null", 660, /*gated=*/true);
    TapCollector collector;
    auto tap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {application.pid()}});
    tap->start(collector.framesCallback(), collector.eventCallback());
    // The application starts playing only now: its sink input is new to the running tap.
    application.release();
    EXPECT_TRUE(collector.waitForTone(660, patience, 440));
    tap->stop();
    EXPECT_TRUE(collector.events().empty());
}

// As on PipeWire: two players of one application heard together, each at its own level.
TEST_F(PulseIntegration, ApplicationTapMixesTwoPlayersOfTheApplicationEachAtItsLevel)
{
    TonePlayer first("velmora_null", 440);
    TonePlayer second("velmora_null", 660);
    TapCollector collector;
    auto tap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {first.pid(), second.pid()}});
    tap->start(collector.framesCallback(), collector.eventCallback());
    EXPECT_TRUE(collector.waitForTones({440, 660}, 0.4, patience));
    tap->stop();
}

TEST_F(PulseIntegration, ApplicationTapCountsDescendantsOfTheApplication)
{
    // paplay is a child of this test process: selecting this process selects its stream.
    TapCollector collector;
    auto tap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {::getpid()}});
    tap->start(collector.framesCallback(), collector.eventCallback());
    TonePlayer child("velmora_null", 660);
    EXPECT_TRUE(collector.waitForTone(660, patience));
}

TEST_F(PulseIntegration, InputSourceTapCapturesTheSourceByName)
{
    TonePlayer feed("velmora_mic_feed", 523);
    TapCollector collector;
    auto tap = makeInputSourceTap(connection_, "velmora_mic");
    tap->start(collector.framesCallback(), collector.eventCallback());
    EXPECT_EQ(tap->deviceName(), "Velmora-Mic");
    EXPECT_TRUE(collector.waitForTone(523, patience));
    EXPECT_EQ(connection_->microphoneAuthorization(), MicrophoneAuthorization::authorized);
}

TEST_F(PulseIntegration, InputSourceTapReportsItsSourceUnloaded)
{
    LoadedModule feedSink("module-null-sink", "sink_name=velmora_loss_feed");
    LoadedModule source("module-remap-source",
                        "master=velmora_loss_feed.monitor source_name=velmora_loss_mic "
                        "source_properties=device.description=Velmora-Loss");
    TonePlayer feed("velmora_loss_feed", 523);
    TapCollector collector;
    auto tap = makeInputSourceTap(connection_, "velmora_loss_mic");
    tap->start(collector.framesCallback(), collector.eventCallback());
    ASSERT_TRUE(collector.waitForTone(523, patience));

    source.unload();
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    EXPECT_EQ(collector.events().front().kind, AudioTapEventKind::deviceLost);
    EXPECT_EQ(tap->deviceName(), "") << "capture has stopped";
    tap->stop();
    EXPECT_EQ(collector.events().size(), 1u) << "the loss is reported once";
}

TEST_F(PulseIntegration, TapsRefuseSourcesThatDoNotExist)
{
    TapCollector collector;
    auto tap = makeInputSourceTap(connection_, "velmora_no_such_source");
    try {
        tap->start(collector.framesCallback(), collector.eventCallback());
        FAIL() << "started on a missing source";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.kind(), AudioErrorKind::noSuchDevice);
    }
    EXPECT_EQ(connection_->microphoneAuthorization(), MicrophoneAuthorization::authorized)
        << "a missing device is no refusal";
}

TEST_F(PulseIntegration, DefaultSourceTapFollowsTheDefaultSourceButNotTheDefaultSink)
{
    LoadedModule second("module-remap-source",
                        "master=velmora_mic_feed.monitor source_name=velmora_mic_b "
                        "source_properties=device.description=Velmora-Mic-B");
    TonePlayer feed("velmora_mic_feed", 523);
    TapCollector collector;
    auto tap = makeDefaultSourceTap(connection_);
    tap->start(collector.framesCallback(), collector.eventCallback());
    EXPECT_EQ(tap->deviceName(), "Velmora-Mic");
    ASSERT_TRUE(collector.waitForTone(523, patience));

    // The server answers in order: a reaction to the sink change would come before the switch.
    pactl("set-default-sink velmora_mic_feed");
    pactl("set-default-source velmora_mic_b");
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    EXPECT_EQ(collector.events(),
              (std::vector<AudioTapEvent>{{AudioTapEventKind::switchedDevice, "Velmora-Mic-B", true}}));
    collector.clearSamples();
    EXPECT_TRUE(collector.waitForTone(523, patience));
    EXPECT_EQ(tap->deviceName(), "Velmora-Mic-B");
}

// A source that takes no more recordings: recordings of it are opened until the server refuses one
// (PA_ERR_TOOLARGE), so every stream the tap builds for it fails. While they are held the server
// refuses new recordings of other sources too.
class FullSource {
public:
    // The monitor of a null sink of its own, so that the test's other sources stay untouched.
    explicit FullSource(const std::string& sink)
        : name(sink + ".monitor"), module_("module-null-sink", "rate=8000 channels=1 sink_name=" + sink),
          connection_(PulseConnection::open())
    {
        PulseConnection::LoopLock lock(*connection_);
        const RecordStreamSpec spec{.streamName = "filler", .sourceName = name, .sampleRate = 8000, .channels = 1};
        for (int opened = 0; opened < 1024; ++opened) {
            try {
                streams_.push_back(openRunningStream(
                    *connection_, spec, [](auto, auto, auto) {}, [](auto, int) {}));
            } catch (const AudioError&) {
                return;
            }
        }
        ADD_FAILURE() << "the server took 1024 recordings of one source";
    }
    ~FullSource() { release(); }
    void release()
    {
        PulseConnection::LoopLock lock(*connection_);
        for (auto& stream : streams_)
            PulseRecordStream::retire(*connection_, std::move(stream));
        streams_.clear();
    }
    FullSource(const FullSource&) = delete;
    FullSource& operator=(const FullSource&) = delete;

    const std::string name;

private:
    LoadedModule module_;
    std::shared_ptr<PulseConnection> connection_;
    std::vector<std::unique_ptr<PulseRecordStream>> streams_;
};

TEST_F(PulseIntegration, DefaultSourceTapRetriesAFailedRebuildTwiceThenReportsOneFailure)
{
    FullSource full("velmora_full");
    TapCollector collector;
    auto tap = makeDefaultSourceTap(connection_);
    tap->start(collector.framesCallback(), collector.eventCallback());

    const auto changed = std::chrono::steady_clock::now();
    pactl("set-default-source " + full.name);
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    const auto reported = std::chrono::steady_clock::now();
    // Three builds, the second and third 300 ms after the failure before them.
    EXPECT_GE(reported - changed, 600ms);
    EXPECT_EQ(collector.events(), (std::vector<AudioTapEvent>{{AudioTapEventKind::failed, {}, true}}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(collector.events().size(), 1u) << "one failure, nothing for the failed attempts";
    EXPECT_EQ(tap->deviceName(), "");
}

TEST_F(PulseIntegration, DefaultSourceChangeDuringTheRetryDelayKeepsTheNewChainsStream)
{
    LoadedModule second("module-remap-source",
                        "master=velmora_mic_feed.monitor source_name=velmora_mic_b "
                        "source_properties=device.description=Velmora-Mic-B");
    FullSource full("velmora_full");
    TonePlayer feed("velmora_mic_feed", 523);
    TapCollector collector;
    auto tap = makeDefaultSourceTap(connection_);
    tap->start(collector.framesCallback(), collector.eventCallback());

    // The first build for the full source fails at once; within its 300 ms retry delay the
    // recordings are given back and the default moves to B, where a new chain switches. Then the
    // server is filled again, so that a rebuild would fail from here on. The older chain's pending
    // attempt must leave B's working stream alone: no second switch, no failure, no gap.
    pactl("set-default-source " + full.name);
    std::this_thread::sleep_for(100ms);
    full.release();
    pactl("set-default-source velmora_mic_b");
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    FullSource refilled("velmora_full_again");
    std::this_thread::sleep_for(1500ms);  // past every attempt the older chain had left
    const AudioTapEvent switched{AudioTapEventKind::switchedDevice, "Velmora-Mic-B", true};
    EXPECT_EQ(collector.events(), (std::vector<AudioTapEvent>{switched}));
    collector.clearSamples();
    EXPECT_TRUE(collector.waitForTone(523, patience));
    EXPECT_EQ(tap->deviceName(), "Velmora-Mic-B");
}

TEST_F(PulseIntegration, ABrokenConnectionEndsTapsAndLaterCalls)
{
    testing::PrivateDaemon daemon;
    std::shared_ptr<PulseConnection> connection;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!connection) {
        try {
            connection = PulseConnection::open(PulseConnectOptions{.server = daemon.server()});
        } catch (const AudioError&) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the private daemon did not come up";
            std::this_thread::sleep_for(100ms);
        }
    }
    std::mutex mutex;
    std::vector<PulseChange> changes;
    auto subscription = connection->subscribe([&](const PulseChange& change) {
        std::lock_guard lock(mutex);
        changes.push_back(change);
    });
    TapCollector collector;
    auto tap = makeSystemAudioTap(connection);
    tap->start(collector.framesCallback(), collector.eventCallback());
    EXPECT_EQ(tap->deviceName(), connection->sink("velmora_private").description);

    daemon.kill();
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    // A server that went away is said as such: no device changed.
    EXPECT_EQ(collector.events(), (std::vector<AudioTapEvent>{{AudioTapEventKind::serverLost, {}, false}}));
    EXPECT_FALSE(connection->isConnected());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::ranges::count(changes, PulseChange{PulseFacility::connection, PulseChangeType::failed, 0}), 1);
    }
    try {
        connection->serverInfo();
        FAIL() << "a broken connection answered";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.kind(), AudioErrorKind::connectionFailed);
    }
    tap->stop();
}

// A server that stops answering (stopped, hung) is reported by every kind of tap, once, while its
// connection stays open; the server lost is another event.
constexpr auto unanswered = 30s;  // the tap's check interval and the connection's timeout, with room

TEST_F(PulseIntegration, ATapUnderADaemonThatStopsAnsweringReportsIt)
{
    testing::PrivateDaemon daemon;
    std::shared_ptr<PulseConnection> connection;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!connection) {
        try {
            connection = PulseConnection::open(PulseConnectOptions{.server = daemon.server()});
        } catch (const AudioError&) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the private daemon did not come up";
            std::this_thread::sleep_for(100ms);
        }
    }
    TapCollector collector;
    auto tap = makeSystemAudioTap(connection);
    tap->start(collector.framesCallback(), collector.eventCallback());
    daemon.suspend();
    ASSERT_TRUE(collector.waitForEvents(1, unanswered));
    EXPECT_EQ(collector.events(), (std::vector<AudioTapEvent>{{AudioTapEventKind::serverNotAnswering, {}, false}}));
    EXPECT_TRUE(connection->isConnected());
    tap->stop();
    daemon.resume();
}

// A captured player that quits has left the server: its tap says so, and only once; a program of
// the same name that only records (parec beside paplay, both pacat) is not the application staying.
struct QuitCase {
    std::string name;
    friend void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }
    bool recorderStays;
};

const auto quitCases = ::testing::Values(QuitCase{"alone", false}, QuitCase{"besideARecorderOfItsProgram", true});

class PulseApplicationQuit : public PulseIntegration, public ::testing::WithParamInterface<QuitCase> { };

TEST_P(PulseApplicationQuit, ATapReportsAPlayerThatQuitAsEnded)
{
    std::optional<TonePlayer> player(std::in_place, "velmora_null", 660);
    std::optional<testing::PulseRecorder> recorder;
    if (GetParam().recorderStays) {
        recorder.emplace("velmora_null.monitor");
        const auto clients = waitForListing([&] { return connection_->listClients(); },
                                            [&](const PulseClient& c) { return c.processId == recorder->pid(); });
        ASSERT_TRUE(std::ranges::any_of(clients, [&](const PulseClient& c) { return c.processId == recorder->pid(); }));
    }
    TapCollector collector;
    // As the source catalog names the player: by its process and its program.
    auto tap = makeApplicationAudioTap(connection_,
                                       ApplicationSelector{.processIds = {player->pid()}, .applicationIds = {"pacat"}});
    tap->start(collector.framesCallback(), collector.eventCallback());
    ASSERT_TRUE(collector.waitForTone(660, patience));
    EXPECT_TRUE(collector.events().empty());
    player.reset();
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    EXPECT_EQ(collector.events(), (std::vector<AudioTapEvent>{{AudioTapEventKind::applicationEnded, {}, false}}));
    tap->stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseApplicationQuit, quitCases, [](const auto& info) { return info.param.name; });

// Against a PipeWire of the test's own, with its Pulse server and WirePlumber.
class PipeWireIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(testing::PrivatePipeWire::unavailableReason());
        pipeWire_.emplace();
        connection_ = PulseConnection::open(PulseConnectOptions{.server = pipeWire_->server()});
    }

    std::optional<testing::PrivatePipeWire> pipeWire_;
    std::shared_ptr<PulseConnection> connection_;
};

TEST_F(PipeWireIntegration, ApplicationTapCapturesAPlayerThatUsesPipeWiresOwnInterface)
{
    // Both are pw-play: their streams carry no process, their clients do.
    testing::NativePlayer stranger(*pipeWire_, 440);
    testing::NativePlayer application(*pipeWire_, 660);
    TapCollector collector;
    auto tap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {application.pid()}});
    tap->start(collector.framesCallback(), collector.eventCallback());
    EXPECT_TRUE(collector.waitForTone(660, patience, 440));
    tap->stop();
    EXPECT_TRUE(collector.events().empty());
}

// How many record streams of `connection`'s own client the server holds (-1: no answer).
int ownRecordStreams(PulseConnection& connection)
{
    struct Count {
        PulseConnection* connection;
        std::uint32_t self;
        int streams = 0;
        bool done = false;
    } count{&connection, pa_context_get_index(connection.context())};
    PulseConnection::LoopLock lock(connection);
    pa_operation* operation = pa_context_get_source_output_info_list(
        connection.context(),
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            auto* count = static_cast<Count*>(userdata);
            if (eol != 0) {
                count->done = true;
                count->connection->signal();
            } else if (info != nullptr && info->client == count->self) {
                ++count->streams;
            }
        },
        &count);
    if (operation == nullptr)
        return -1;
    const bool answered = connection.waitUntil([&] { return count.done; }, patience);
    if (!answered)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return answered ? count.streams : -1;
}

// A record stream dropped while the server is still making it leaves nothing on the server: the
// monitor of a corked stream, which PipeWire's Pulse server makes only once that stream plays (and
// would then record for nobody), dropped before and after the player plays.
TEST_F(PipeWireIntegration, ARecordStreamDroppedWhileBeingMadeLeavesNothingOnTheServer)
{
    auto playerConnection = PulseConnection::open(PulseConnectOptions{.server = pipeWire_->server()});
    pa_stream* playback = nullptr;
    {
        PulseConnection::LoopLock lock(*playerConnection);
        const pa_sample_spec spec{.format = PA_SAMPLE_S16LE, .rate = 16000, .channels = 1};
        playback = pa_stream_new(playerConnection->context(), "Velmora corked player", &spec, nullptr);
        ASSERT_NE(playback, nullptr);
        ASSERT_EQ(pa_stream_connect_playback(playback, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr), 0);
        ASSERT_TRUE(
            playerConnection->waitUntil([&] { return pa_stream_get_state(playback) == PA_STREAM_READY; }, patience));
    }
    const std::uint32_t sinkInput = pa_stream_get_index(playback);
    const auto monitor = connection_->sink(connection_->serverInfo().defaultSinkName).monitorSourceName;
    const RecordStreamSpec spec{
        .streamName = "Velmora test monitor", .sourceName = monitor, .monitorSinkInput = sinkInput, .dontMove = true};
    for (const bool playsAfterwards : {false, true}) {
        SCOPED_TRACE(playsAfterwards ? "then the player plays" : "the player stays paused");
        std::unique_ptr<PulseRecordStream> stream;
        {
            PulseConnection::LoopLock lock(*connection_);
            stream = std::make_unique<PulseRecordStream>(*connection_, spec, nullptr, nullptr);
        }
        // On the server, and still being made there.
        const auto shown = std::chrono::steady_clock::now() + 3 * connection_->timeout();
        while (ownRecordStreams(*connection_) != 1 && std::chrono::steady_clock::now() < shown)
            std::this_thread::sleep_for(100ms);
        {
            PulseConnection::LoopLock lock(*connection_);
            ASSERT_EQ(stream->state(), PulseRecordStream::State::connecting);
            stream.reset();
        }
        if (playsAfterwards) {
            PulseConnection::LoopLock lock(*playerConnection);
            pa_operation* uncork = pa_stream_cork(playback, 0, nullptr, nullptr);
            ASSERT_NE(uncork, nullptr);
            pa_operation_unref(uncork);
        }
        // Three times the connection's time-out.
        const auto deadline = std::chrono::steady_clock::now() + 3 * connection_->timeout();
        int left = ownRecordStreams(*connection_);
        while (left != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            left = ownRecordStreams(*connection_);
        }
        EXPECT_EQ(left, 0) << "a stream dropped while being made stays on the server";
        if (playsAfterwards) {
            PulseConnection::LoopLock lock(*playerConnection);
            pa_operation_unref(pa_stream_cork(playback, 1, nullptr, nullptr));
        }
    }
    PulseConnection::LoopLock lock(*playerConnection);
    pa_stream_disconnect(playback);
    pa_stream_unref(playback);
}

// Switches between all system audio and one player of PipeWire's own interface, as capture makes
// them: the next tap starts while the last one's stream is still open, and the last one ends the
// moment the next has started. PipeWire then at times links the new monitor stream of the player
// but hands it only silence; each tap still hears the player.
TEST_F(PipeWireIntegration, TapsStartedAsTheLastOneEndsHearThePlayer)
{
    testing::NativePlayer application(*pipeWire_, 660);
    auto last = makeSystemAudioTap(connection_);
    TapCollector first;
    last->start(first.framesCallback(), first.eventCallback());
    ASSERT_TRUE(first.waitForTone(660, patience));
    for (int round = 0; round < 4; ++round) {
        const bool toApplication = round % 2 == 0;
        auto next = toApplication
            ? makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {application.pid()}})
            : makeSystemAudioTap(connection_);
        TapCollector heard;
        next->start(heard.framesCallback(), heard.eventCallback());
        last->stop();
        EXPECT_TRUE(heard.waitForTone(660, patience))
            << "round " << round << (toApplication ? ", to the player" : ", to all");
        last = std::move(next);
    }
    last->stop();
}

// A paused player (stopped, its stream left on the server delivering nothing) can be captured: its
// tap says that the server shows its stream; the tap of a program that plays nothing says not.
TEST_F(PipeWireIntegration, AnApplicationTapTellsWhetherTheServerShowsTheApplicationsStream)
{
    testing::NativePlayer application(*pipeWire_, 660);
    TapCollector heard;
    auto tap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {application.pid()}});
    tap->start(heard.framesCallback(), heard.eventCallback());
    ASSERT_TRUE(heard.waitForTone(660, patience));
    ::kill(application.pid(), SIGSTOP);
    TapCollector nothing;
    auto paused = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {application.pid()}});
    // A client that plays nothing (not this test process, whose descendants the player is).
    testing::PipeWireProgram listener(*pipeWire_, {"pactl", "subscribe"});
    auto silent = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {listener.pid()}});
    paused->start(nothing.framesCallback(), nothing.eventCallback());
    silent->start(nothing.framesCallback(), nothing.eventCallback());
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!paused->showsApplicationStream() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(paused->showsApplicationStream());
    EXPECT_FALSE(silent->showsApplicationStream());
    EXPECT_FALSE(makeSystemAudioTap(connection_)->showsApplicationStream());
    ::kill(application.pid(), SIGCONT);
    paused->stop();
    silent->stop();
    tap->stop();
    EXPECT_FALSE(tap->showsApplicationStream());
}

// Two players of one application (two hosts, a debate): heard together, each at its own level, as
// a person hears them; audio spliced from one and then the other would carry each at about half.
TEST_F(PipeWireIntegration, ApplicationTapMixesTwoPlayersOfTheApplicationEachAtItsLevel)
{
    testing::NativePlayer first(*pipeWire_, 440);
    testing::NativePlayer second(*pipeWire_, 660);
    TapCollector collector;
    auto tap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {first.pid(), second.pid()}});
    tap->start(collector.framesCallback(), collector.eventCallback());
    // The tone files are at about 0.49 of full scale.
    EXPECT_TRUE(collector.waitForTones({440, 660}, 0.4, patience));
    tap->stop();
}

TEST_F(PipeWireIntegration, TheServerStoppingEndsEveryTapAsALostServerAndANewConnectionWorksAgain)
{
    TapCollector system;
    TapCollector application;
    TapCollector input;
    auto systemTap = makeSystemAudioTap(connection_);
    auto applicationTap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {::getpid()}});
    auto inputTap = makeDefaultSourceTap(connection_);
    systemTap->start(system.framesCallback(), system.eventCallback());
    applicationTap->start(application.framesCallback(), application.eventCallback());
    inputTap->start(input.framesCallback(), input.eventCallback());

    // As `systemctl --user restart pipewire` does.
    pipeWire_->stopServer();
    for (auto* collector : {&system, &application, &input}) {
        ASSERT_TRUE(collector->waitForEvents(1, patience));
        EXPECT_EQ(collector->events(), (std::vector<AudioTapEvent>{{AudioTapEventKind::serverLost, {}, false}}));
    }
    pipeWire_->startServer();
    auto again = PulseConnection::open(PulseConnectOptions{.server = pipeWire_->server()});
    TapCollector heard;
    auto tap = makeSystemAudioTap(again);
    tap->start(heard.framesCallback(), heard.eventCallback());
    testing::NativePlayer player(*pipeWire_, 440);
    EXPECT_TRUE(heard.waitForTone(440, patience));
    tap->stop();
    systemTap->stop();
    applicationTap->stop();
    inputTap->stop();
}

TEST_F(PipeWireIntegration, TheServerStoppingUnderAPlayerBeingCapturedEndsItsTapAsALostServer)
{
    // Unlike a tap with nothing to capture, this one has a monitor stream running when the server
    // ends: the stream's failure comes first and must not hide the connection's.
    testing::NativePlayer application(*pipeWire_, 660);
    TapCollector collector;
    auto tap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {application.pid()}});
    tap->start(collector.framesCallback(), collector.eventCallback());
    ASSERT_TRUE(collector.waitForTone(660, patience));
    pipeWire_->stopServer();
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    EXPECT_EQ(collector.events(), (std::vector<AudioTapEvent>{{AudioTapEventKind::serverLost, {}, false}}));
    tap->stop();
}

// The Pulse server (pipewire-pulse) or the PipeWire daemon behind it stopped under running taps:
// each of them reports the server as not answering. pipewire-pulse answers what it knows itself
// (the server's information) while the daemon is stopped, but nothing its audio graph has to do.
struct HungCase {
    std::string name;
    friend void PrintTo(const HungCase& c, std::ostream* os) { *os << c.name; }
    void (testing::PrivatePipeWire::*suspend)();
    void (testing::PrivatePipeWire::*resume)();
};

class PipeWireHung : public PipeWireIntegration, public ::testing::WithParamInterface<HungCase> { };

TEST_P(PipeWireHung, TapsUnderAServerThatStopsAnsweringReportIt)
{
    testing::NativePlayer application(*pipeWire_, 660);
    TapCollector system;
    TapCollector player;
    TapCollector input;
    auto systemTap = makeSystemAudioTap(connection_);
    auto playerTap = makeApplicationAudioTap(connection_, ApplicationSelector{.processIds = {application.pid()}});
    auto inputTap = makeDefaultSourceTap(connection_);
    systemTap->start(system.framesCallback(), system.eventCallback());
    playerTap->start(player.framesCallback(), player.eventCallback());
    inputTap->start(input.framesCallback(), input.eventCallback());
    ASSERT_TRUE(player.waitForTone(660, patience));
    ((*pipeWire_).*GetParam().suspend)();
    for (auto* collector : {&system, &player, &input}) {
        ASSERT_TRUE(collector->waitForEvents(1, unanswered));
        EXPECT_EQ(collector->events(),
                  (std::vector<AudioTapEvent>{{AudioTapEventKind::serverNotAnswering, {}, false}}));
    }
    systemTap->stop();
    playerTap->stop();
    inputTap->stop();
    ((*pipeWire_).*GetParam().resume)();
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeWireHung,
                         ::testing::Values(HungCase{"pulseServer", &testing::PrivatePipeWire::suspendPulseServer,
                                                    &testing::PrivatePipeWire::resumePulseServer},
                                           HungCase{"daemon", &testing::PrivatePipeWire::suspendDaemon,
                                                    &testing::PrivatePipeWire::resumeDaemon}),
                         [](const auto& info) { return info.param.name; });

// A player of PipeWire's own interface that quits: its tap reports the application ended, also
// while a recorder of its program (pw-record beside pw-play, both pw-cat) stays connected.
class PipeWireApplicationQuit : public PipeWireIntegration, public ::testing::WithParamInterface<QuitCase> { };

TEST_P(PipeWireApplicationQuit, ATapReportsAPlayerThatQuitAsEnded)
{
    std::optional<testing::NativePlayer> application(std::in_place, *pipeWire_, 660);
    TempDir folder;
    std::optional<testing::PipeWireProgram> recorder;
    if (GetParam().recorderStays) {
        recorder.emplace(*pipeWire_, std::vector<std::string>{"pw-record", (folder.path() / "recorded.wav").string()});
        const auto recording = [&] {
            return std::ranges::any_of(connection_->listClients(),
                                       [&](const PulseClient& c) { return c.processId == recorder->pid(); });
        };
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!recording() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(recording());
    }
    TapCollector collector;
    auto tap = makeApplicationAudioTap(
        connection_, ApplicationSelector{.processIds = {application->pid()}, .applicationIds = {"pw-cat"}});
    tap->start(collector.framesCallback(), collector.eventCallback());
    ASSERT_TRUE(collector.waitForTone(660, patience));
    application.reset();
    ASSERT_TRUE(collector.waitForEvents(1, patience));
    EXPECT_EQ(collector.events(), (std::vector<AudioTapEvent>{{AudioTapEventKind::applicationEnded, {}, false}}));
    tap->stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeWireApplicationQuit, quitCases, [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::audio
