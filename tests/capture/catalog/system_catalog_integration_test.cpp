// The catalog with the system's providers and the observer, against the private PulseAudio daemon
// of scripts/test.sh (null sink "velmora_null", virtual source "velmora_mic").

#include "capture/catalog/source_catalog_observer.hpp"
#include "capture/catalog/system_providers.hpp"
#include "capture/source_gate/source_gate.hpp"
#include "platform/audio/pulse_test_support.hpp"
#include "pulse_control.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace velmora::capture {
namespace {

using namespace std::chrono_literals;

class SystemCatalog : public audio::testing::PulseFixture {
protected:
    runtime::TestMainThread main_;
    boost::asio::thread_pool pool_{2};
    std::shared_ptr<audio::SharedPulseConnection> connection_ = std::make_shared<audio::SharedPulseConnection>();
};

// A shell that plays a tone through its child paplay: the shell stands for an application the
// desktop started, paplay for a helper it runs.
class ShellPlayer {
public:
    explicit ShellPlayer(double frequency)
    {
        std::string command = "paplay --raw --format=float32le --rate=48000 --channels=1 --device=velmora_null " +
            audio::testing::toneFile(frequency).string() + "; true";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ShellPlayer()
    {
        if (auto child = childProcess())
            ::kill(*child, SIGTERM);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    std::optional<pid_t> childProcess() const
    {
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        pid_t child = 0;
        if (children >> child)
            return child;
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// A /proc of the test's own: real process records, and the process groups a desktop would make.
void fakeProcess(const std::filesystem::path& root, pid_t pid, const std::string& unit)
{
    auto folder = root / std::to_string(pid);
    std::filesystem::create_directories(folder);
    // Read, not copied: /proc's files tell no size.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::ofstream(folder / "stat") << stat.rdbuf();
    std::ofstream(folder / "cgroup") << "0::/user.slice/user@0.service/app.slice/" << unit << "\n";
}

TEST_F(SystemCatalog, ListsTheVirtualSourceAndThePlayingClientUnderItsApplication)
{
    ShellPlayer shell(440);
    std::optional<pid_t> paplay;
    auto clientListed = [&] {
        paplay = shell.childProcess();
        if (!paplay)
            return false;
        auto clients = connection_->get()->listClients();
        return std::ranges::any_of(clients,
                                   [&](const audio::PulseClient& client) { return client.processId == *paplay; });
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!clientListed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(paplay) << "paplay did not start";

    TempDir fixture;
    auto proc = fixture.path() / "proc";
    fakeProcess(proc, shell.pid(), "app-gnome-org.example.Player-42.scope");
    fakeProcess(proc, *paplay, "app-org.example.Terminal.slice/vte-spawn-7.scope");
    std::filesystem::create_directories(fixture.path() / "share/applications");
    std::ofstream(fixture.path() / "share/applications/org.example.Player.desktop")
        << "[Desktop Entry]\nName=Player\nName[zh_TW]=播放器\n";
    ScopedEnv dataHome("XDG_DATA_HOME", (fixture.path() / "home").c_str());
    ScopedEnv dataDirs("XDG_DATA_DIRS", (fixture.path() / "share").c_str());
    ScopedEnv language("LC_ALL", "zh_TW.UTF-8");

    auto gate = std::make_shared<SourceControlGate>();
    auto catalog = makeSystemCatalog(
        gate, main_.executor(),
        SystemProviderContext{connection_, pool_.get_executor(), std::make_shared<runtime::SystemClock>(), proc});
    CatalogPowerObservationLease lease;
    {
        std::lock_guard guard(gate->lock());
        gate->recordLaunchAwake();
        lease = gate->issueCatalogPowerObservationLease().value();
    }
    auto snapshot = main_.run(catalog->requestRefresh(std::nullopt, lease));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->generation, 1);
    EXPECT_EQ(snapshot->applicationPermission, SourceAvailability::available());
    EXPECT_EQ(snapshot->microphonePermission, SourceAvailability::available());

    auto application = [&](const std::string& id) {
        auto found = std::ranges::find(snapshot->applications, id, [](const LogicalApplicationCandidate& c) {
            return c.reference.bundleIdentifier;
        });
        return found == snapshot->applications.end() ? nullptr : &*found;
    };
    const auto helper = static_cast<std::uint32_t>(*paplay);
    const auto* player = application("org.example.Player");
    ASSERT_NE(player, nullptr) << "the desktop's application is listed";
    EXPECT_EQ(player->displayName, "播放器");
    EXPECT_EQ(player->mainProcessIDs, std::set<std::int32_t>{shell.pid()});
    EXPECT_EQ(player->captureProcessObjectIDs, std::vector<std::uint32_t>{helper}) << "its helper's audio is its own";
    EXPECT_EQ(player->availability, SourceAvailability::available());
    // paplay is a client of its own too, under its program's name (paplay is pacat by another name).
    const auto* client = application("pacat");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->displayName, "paplay");
    EXPECT_TRUE(std::ranges::find(client->captureProcessObjectIDs, helper) != client->captureProcessObjectIDs.end());
    EXPECT_FALSE(application("org.velmora.test")) << "never this process";
    for (const auto& candidate : snapshot->applications)
        EXPECT_FALSE(candidate.mainProcessIDs.contains(::getpid()));

    auto mic = std::ranges::find(snapshot->microphones, std::string("Velmora-Mic"), &MicrophoneCandidate::displayName);
    ASSERT_NE(mic, snapshot->microphones.end());
    EXPECT_EQ(mic->reference, MicrophoneSourceReference::device("velmora_mic", "Velmora-Mic"));
    EXPECT_EQ(mic->transportKind, TransportKind::virtualDevice);
    EXPECT_GT(mic->inputChannelCount, 0);
    EXPECT_EQ(mic->availability, SourceAvailability::available());
    EXPECT_TRUE(std::ranges::none_of(snapshot->microphones, [](const MicrophoneCandidate& m) {
        return std::get<MicrophoneSourceReference::Device>(m.reference.value).deviceUID.ends_with(".monitor");
    })) << "monitors are no microphones";
    EXPECT_EQ(snapshot->systemDefaultMicrophone,
              (SystemDefaultMicrophoneCandidate{MicrophoneSourceReference::device("velmora_mic", "Velmora-Mic"),
                                                "Velmora-Mic", SourceAvailability::available()}));
}

TEST_F(SystemCatalog, TheObserverTellsOfDevicesProgramsAndTheDefaultInputOnly)
{
    testing::PulseControl control;
    int changes = 0;
    auto observer =
        SourceCatalogObserver::make(main_.executor(), pool_.get_executor(), std::make_shared<runtime::SystemClock>(),
                                    connection_, [&] { ++changes; });
    observer->start();
    ASSERT_TRUE(main_.runUntil([&] { return observer->isListening(); }, 10s));
    // Let the observer's own arrival settle.
    main_.runUntil([] { return false; }, 800ms);
    changes = 0;

    auto module = control.loadModule("module-null-sink", "sink_name=velmora_observed");
    ASSERT_TRUE(main_.runUntil([&] { return changes > 0; }, 10s));
    main_.runUntil([] { return false; }, 800ms);
    EXPECT_EQ(changes, 1) << "a sink and its monitor arrive together: one change";

    control.setDefaultSink("velmora_observed");
    main_.runUntil([] { return false; }, 1s);
    EXPECT_EQ(changes, 1) << "a new default output is no catalog change";

    control.setDefaultSource("velmora_observed.monitor");
    ASSERT_TRUE(main_.runUntil([&] { return changes == 2; }, 10s));

    {
        audio::testing::TonePlayer player("velmora_null", 440);
        ASSERT_TRUE(main_.runUntil([&] { return changes == 3; }, 10s)) << "a program starts playing";
    }
    control.setDefaultSource("velmora_mic");
    control.setDefaultSink("velmora_null");
    control.unloadModule(module);
}

TEST_F(SystemCatalog, TheObserverTellsOfAStreamOfAProgramAlreadyConnected)
{
    // A browser or player keeps its connection and opens a stream when it starts to play: only
    // the stream comes and goes.
    testing::PulseControl program;
    int changes = 0;
    auto observer =
        SourceCatalogObserver::make(main_.executor(), pool_.get_executor(), std::make_shared<runtime::SystemClock>(),
                                    connection_, [&] { ++changes; });
    observer->start();
    ASSERT_TRUE(main_.runUntil([&] { return observer->isListening(); }, 10s));
    main_.runUntil([] { return false; }, 800ms);
    changes = 0;

    program.startPlayback("velmora_null");
    EXPECT_TRUE(main_.runUntil([&] { return changes == 1; }, 10s)) << "the program starts playing";
    program.stopPlayback();
    EXPECT_TRUE(main_.runUntil([&] { return changes == 2; }, 10s)) << "the program stops playing";
}

TEST_F(SystemCatalog, TheObserverListensAgainAfterItsConnectionBreaks)
{
    // The observer reaches the server through a socket of its own, whose module the test unloads:
    // the server then drops the observer's client, as it drops every client when it quits.
    TempDir folder;
    const auto socket = (folder.path() / "observer").string();
    const auto arguments = "socket=" + socket + " auth-anonymous=1";
    std::optional<audio::testing::LoadedModule> door;
    door.emplace("module-native-protocol-unix", arguments);
    auto connection =
        std::make_shared<audio::SharedPulseConnection>(audio::PulseConnectOptions{.server = "unix:" + socket});
    testing::PulseControl program;
    int changes = 0;
    auto observer =
        SourceCatalogObserver::make(main_.executor(), pool_.get_executor(), std::make_shared<runtime::SystemClock>(),
                                    connection, [&] { ++changes; });
    observer->start();
    ASSERT_TRUE(main_.runUntil([&] { return observer->isListening(); }, 10s));
    main_.runUntil([] { return false; }, 800ms);
    changes = 0;

    door->unload();
    ASSERT_TRUE(main_.runUntil([&] { return changes >= 1; }, 10s)) << "the break is a change";
    EXPECT_FALSE(observer->isListening());
    // The server is back after a while; the observer keeps trying until then.
    main_.runUntil([] { return false; }, 1500ms);
    door.reset();
    door.emplace("module-native-protocol-unix", arguments);
    ASSERT_TRUE(main_.runUntil([&] { return observer->isListening(); }, 15s)) << "subscribed again";
    // Listening again is a change too (what came or went meanwhile was not seen): let it pass.
    main_.runUntil([] { return false; }, 1500ms);
    EXPECT_GE(changes, 2);
    changes = 0;

    program.startPlayback("velmora_null");
    EXPECT_TRUE(main_.runUntil([&] { return changes == 1; }, 10s)) << "a stream after the break is still seen";
    program.stopPlayback();
    EXPECT_TRUE(main_.runUntil([&] { return changes == 2; }, 10s));
}

TEST_F(SystemCatalog, TheObserverKeepsTryingUntilAServerStartedAfterItIsReached)
{
    // The desktop's sound server may come up after the application, or be restarting as it starts.
    auto connection = std::make_shared<audio::SharedPulseConnection>(
        audio::PulseConnectOptions{.server = audio::testing::PrivateDaemon::serverAddress()});
    int changes = 0;
    auto observer =
        SourceCatalogObserver::make(main_.executor(), pool_.get_executor(), std::make_shared<runtime::SystemClock>(),
                                    connection, [&] { ++changes; });
    observer->start();
    main_.runUntil([] { return false; }, 1500ms);
    ASSERT_FALSE(observer->isListening()) << "no server yet";

    audio::testing::PrivateDaemon daemon;
    ASSERT_TRUE(main_.runUntil([&] { return observer->isListening(); }, 20s)) << "subscribed once the server runs";
    // The catalog's first refresh found no server: listening at last is a change.
    ASSERT_TRUE(main_.runUntil([&] { return changes >= 1; }, 5s));
    main_.runUntil([] { return false; }, 800ms);
    changes = 0;

    audio::testing::pactl("--server=" + daemon.server() + " load-module module-null-sink sink_name=velmora_later");
    EXPECT_TRUE(main_.runUntil([&] { return changes >= 1; }, 10s)) << "a device on the late server is seen";
}

// Against a PipeWire of the test's own, so nothing of the shared PulseAudio is touched; a /proc
// holding only the records of the programs a test starts, so no desktop units.
class PipeWireCatalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(audio::testing::PrivatePipeWire::unavailableReason());
        pipeWire.emplace();
        connection = connect();
        catalog = catalogOver(connection);
    }

    std::shared_ptr<audio::SharedPulseConnection> connect() const
    {
        return std::make_shared<audio::SharedPulseConnection>(audio::PulseConnectOptions{.server = pipeWire->server()});
    }

    std::shared_ptr<AudioSourceCatalog> catalogOver(std::shared_ptr<audio::SharedPulseConnection> over)
    {
        return makeSystemCatalog(gate, main.executor(),
                                 SystemProviderContext{std::move(over), pool.get_executor(),
                                                       std::make_shared<runtime::SystemClock>(), fixture.path()});
    }

    std::optional<SourceCatalogSnapshot> refresh() { return refresh(*catalog); }
    std::optional<SourceCatalogSnapshot> refresh(AudioSourceCatalog& over)
    {
        CatalogPowerObservationLease lease;
        {
            std::lock_guard guard(gate->lock());
            gate->recordLaunchAwake();
            lease = gate->issueCatalogPowerObservationLease().value();
        }
        return main.run(over.requestRefresh(std::nullopt, lease));
    }

    static bool lists(const SourceCatalogSnapshot& snapshot, pid_t process)
    {
        return std::ranges::any_of(snapshot.applications, [&](const LogicalApplicationCandidate& candidate) {
            return candidate.mainProcessIDs.contains(process);
        });
    }

    // Refreshes until `ready` holds for a snapshot, or 10 s have passed; answers the last one.
    std::optional<SourceCatalogSnapshot> refreshUntil(const std::function<bool(const SourceCatalogSnapshot&)>& ready)
    {
        auto snapshot = refresh();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (snapshot && !ready(*snapshot) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            snapshot = refresh();
        }
        return snapshot;
    }

    // The program runs, as /proc tells (a program that has ended is not offered).
    void running(pid_t process)
    {
        const auto folder = fixture.path() / std::to_string(process);
        std::filesystem::create_directories(folder);
        std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
        std::ofstream(folder / "stat") << stat.rdbuf();
    }

    // Whether the server has a client of `process` yet.
    bool connected(pid_t process)
    {
        const auto clients = connection->get()->listClients();
        return std::ranges::any_of(clients, [&](const audio::PulseClient& client) {
            return client.processId == std::optional<std::int32_t>(process);
        });
    }

    std::optional<audio::testing::PrivatePipeWire> pipeWire;
    runtime::TestMainThread main;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<audio::SharedPulseConnection> connection;
    TempDir fixture;
    std::shared_ptr<SourceControlGate> gate = std::make_shared<SourceControlGate>();
    std::shared_ptr<AudioSourceCatalog> catalog;
};

// On PipeWire the server's own parts are clients too, and a player that uses PipeWire's own
// interface is a client without `client.api`.
TEST_F(PipeWireCatalog, OffersTheNativePlayerButNotTheServersPartsAndNamesAServerThatIsGone)
{
    audio::testing::NativePlayer player(*pipeWire, 440);
    running(player.pid());
    auto snapshot = refreshUntil([&](const SourceCatalogSnapshot& listed) { return lists(listed, player.pid()); });
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->applicationPermission, SourceAvailability::available());
    const auto listed = std::ranges::find_if(snapshot->applications, [&](const LogicalApplicationCandidate& candidate) {
        return candidate.mainProcessIDs.contains(player.pid());
    });
    ASSERT_NE(listed, snapshot->applications.end()) << "pw-play is offered";
    EXPECT_EQ(listed->reference.bundleIdentifier, "pw-cat");
    EXPECT_EQ(listed->availability, SourceAvailability::available());
    for (const auto& candidate : snapshot->applications) {
        for (const auto* part : {"pipewire", "WirePlumber", "WirePlumber [export]", "wireplumber"})
            EXPECT_NE(candidate.displayName, part);
    }

    // The server gone (restarting, stopped) is neither a refused permission nor a failed listing.
    pipeWire->stopServer();
    snapshot = refresh();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->applicationPermission,
              SourceAvailability::refreshFailed(core::SafeSourceFailureCategory::audioServerUnavailable));
    pipeWire->startServer();
    snapshot = refresh();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->applicationPermission, SourceAvailability::available());
}

// A program connected to the server that plays nothing has nothing to capture: one that only
// watches the server, and a loopback whose stream the server does not tie to its program.
TEST_F(PipeWireCatalog, OffersOnlyProgramsThatPlay)
{
    audio::testing::PipeWireProgram watcher(*pipeWire, {"pactl", "subscribe"});
    audio::testing::PipeWireProgram loopback(*pipeWire, {"pw-loopback"});
    audio::testing::NativePlayer player(*pipeWire, 440);
    for (const auto process : {watcher.pid(), loopback.pid(), player.pid()})
        running(process);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(connected(watcher.pid()) && connected(loopback.pid())) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(connected(watcher.pid()) && connected(loopback.pid())) << "both programs are the server's clients";

    auto snapshot = refreshUntil([&](const SourceCatalogSnapshot& listed) { return lists(listed, player.pid()); });
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(lists(*snapshot, player.pid())) << "the player is offered";
    EXPECT_FALSE(lists(*snapshot, watcher.pid())) << "pactl subscribe plays nothing";
    EXPECT_FALSE(lists(*snapshot, loopback.pid())) << "pw-loopback has no stream of its own to capture";
}

// A server that hangs (stopped, or one that admits this client but never answers it) is named as
// the server, both over a connection made before it hung and over one that it never answered.
TEST_F(PipeWireCatalog, AServerThatDoesNotAnswerIsNamedAsTheServer)
{
    const auto unavailable = SourceAvailability::refreshFailed(core::SafeSourceFailureCategory::audioServerUnavailable);
    auto snapshot = refresh();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->applicationPermission, SourceAvailability::available());

    pipeWire->suspendPulseServer();
    snapshot = refresh();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->applicationPermission, unavailable) << "over the connection it had answered";
    auto unanswered = catalogOver(connect());
    snapshot = refresh(*unanswered);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->applicationPermission, unavailable) << "over a connection it never answered";

    pipeWire->resumePulseServer();

    snapshot = refreshUntil(
        [](const SourceCatalogSnapshot& answered) { return answered.applicationPermission.isAvailable(); });
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->applicationPermission, SourceAvailability::available());
}

// A server that admits this client but gives it no permission answers none of its requests: it is
// named as the server, at every refresh and for all system audio.
TEST_F(PipeWireCatalog, AServerThatGivesThisClientNoPermissionIsNamedAsTheServer)
{
    const auto unavailable = SourceAvailability::refreshFailed(core::SafeSourceFailureCategory::audioServerUnavailable);
    const auto withoutPermissions = std::make_shared<audio::SharedPulseConnection>(
        audio::PulseConnectOptions{.server = pipeWire->serverWithoutPermissions()});
    // Its queries wait on the server until the connection's timeout: a pool of their own.
    boost::asio::thread_pool admittedPool{2};
    auto admitted = makeSystemCatalog(gate, main.executor(),
                                      SystemProviderContext{withoutPermissions, admittedPool.get_executor(),
                                                            std::make_shared<runtime::SystemClock>(), fixture.path()});
    // Twice: the first leaves an attempt to connect waiting on the server, which the second must
    // not wait for (the catalog's actor asks the shared connection what it holds).
    for (int time = 0; time < 2; ++time) {
        auto snapshot = refresh(*admitted);
        ASSERT_TRUE(snapshot) << "a source list, naming the server";
        EXPECT_EQ(snapshot->applicationPermission, unavailable) << "a client without permissions";
    }
    EXPECT_EQ(main.run(systemAudioAuthorization(SystemProviderContext{withoutPermissions, admittedPool.get_executor(),
                                                                      std::make_shared<runtime::SystemClock>(),
                                                                      fixture.path()})),
              unavailable)
        << "all system audio, for a client without permissions";
}

// The picker names a server that is gone until the observer finds it back: however long it was
// away, the observer is listening again, and tells of it, within 2 s of its return (on a manual
// clock: the pauses between attempts are what counts).
TEST_F(PipeWireCatalog, TheObserverFindsAServerBackSoonHoweverLongItWasGone)
{
    auto clock = std::make_shared<runtime::ManualClock>();
    int changes = 0;
    auto observer =
        SourceCatalogObserver::make(main.executor(), pool.get_executor(), clock, connect(), [&] { ++changes; });
    observer->start();
    ASSERT_TRUE(main.runUntil([&] { return observer->isListening(); }, 10s));

    pipeWire->stopServer();
    ASSERT_TRUE(main.runUntil([&] { return !observer->isListening(); }, 10s));
    // Away for minutes: every attempt fails, and the next one waits its pause.
    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() > 0; }, 10s));
        clock->advance(30s);
    }
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() > 0; }, 10s)) << "an attempt is pending";
    changes = 0;

    pipeWire->startServer();
    clock->advance(2s);
    ASSERT_TRUE(main.runUntil([&] { return observer->isListening(); }, 10s)) << "the server back is found";
    ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() > 0; }, 10s));
    clock->advance(SourceCatalogObserver::coalesceInterval);
    EXPECT_TRUE(main.runUntil([&] { return changes >= 1; }, 10s)) << "and told, so the picker is refreshed";
}

}  // namespace
}  // namespace velmora::capture
