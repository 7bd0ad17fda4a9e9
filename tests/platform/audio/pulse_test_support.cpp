#include "pulse_test_support.hpp"

#include "test_support/service.hpp"

#include "platform/audio/pulse_connection.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::audio::testing {

std::string pulseUnavailableReason()
{
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || *server == '\0')
        return "PULSE_SERVER is not set: run through scripts/test.sh";
    return {};
}

PulseTestLock::PulseTestLock()
{
    const char* path = std::getenv("VELMORA_PULSE_LOCK");
    if (path == nullptr || *path == '\0')
        return;
    fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        ::flock(fd_, LOCK_EX);
}

PulseTestLock::~PulseTestLock()
{
    if (fd_ >= 0)
        ::close(fd_);  // releases the lock
}

void PulseFixture::SetUp()
{
    VELMORA_REQUIRE_SERVICE(pulseUnavailableReason());
    lock_.emplace();
}

void PulseFixture::TearDown()
{
    if (!lock_)
        return;
    try {
        pactl("set-default-sink velmora_null");
        pactl("set-default-source velmora_mic");
    } catch (...) {
    }
}

std::string pactl(const std::string& arguments)
{
    std::string command = "pactl " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("popen failed");
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    int status = ::pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    if (status != 0)
        throw std::runtime_error("pactl " + arguments + ": " + output);
    return output;
}

LoadedModule::LoadedModule(const std::string& name, const std::string& arguments)
    : index_(pactl("load-module " + name + " " + arguments))
{
}

LoadedModule::~LoadedModule()
{
    try {
        unload();
    } catch (...) {
    }
}

void LoadedModule::unload()
{
    if (index_.empty())
        return;
    auto index = std::move(index_);
    index_.clear();
    pactl("unload-module " + index);
}

std::filesystem::path toneFile(double frequency)
{
    const char* runtime = std::getenv("VELMORA_TEST_RUNTIME");
    std::filesystem::path folder = runtime != nullptr && *runtime != '\0' ? std::filesystem::path(runtime)
                                                                          : std::filesystem::temp_directory_path();
    auto path = folder / ("velmora-tone-" + std::to_string(static_cast<int>(frequency)) + ".raw");
    if (std::filesystem::exists(path))
        return path;
    // Several test processes may make the same file: each writes its own and renames it into place.
    auto partial = folder / ("velmora-tone-" + std::to_string(::getpid()) + ".partial");
    const int rate = 48000;
    const int seconds = 20;
    std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    }
    std::ofstream(partial, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    std::filesystem::rename(partial, path);
    return path;
}

TonePlayer::TonePlayer(const std::string& sink, double frequency, bool gated)
{
    // Everything the child needs is made before fork: the parent has threads.
    std::string file = toneFile(frequency).string();
    std::string device = "--device=" + sink;
    std::vector<std::string> args = {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                                     device,   file};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (gated && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (gated) {
            char go = 0;
            ::close(pipeFds[1]);
            if (::read(pipeFds[0], &go, 1) != 1)
                ::_exit(126);
        }
        ::execvp("paplay", argv.data());
        ::_exit(127);
    }
    if (gated) {
        ::close(pipeFds[0]);
        gate_ = pipeFds[1];
    }
}

void TonePlayer::release()
{
    if (gate_ < 0)
        return;
    char go = 1;
    if (::write(gate_, &go, 1) != 1)
        throw std::runtime_error("gate write failed");
    ::close(gate_);
    gate_ = -1;
}

TonePlayer::~TonePlayer()
{
    if (gate_ >= 0)
        ::close(gate_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

namespace {

std::filesystem::path privateDaemonFolder()
{
    const char* runtime = std::getenv("VELMORA_TEST_RUNTIME");
    std::filesystem::path base = runtime != nullptr && *runtime != '\0' ? std::filesystem::path(runtime)
                                                                        : std::filesystem::temp_directory_path();
    return base / ("velmora-private-pulse-" + std::to_string(::getpid()));
}

}  // namespace

std::string PrivateDaemon::serverAddress() { return "unix:" + (privateDaemonFolder() / "native").string(); }

PrivateDaemon::PrivateDaemon()
{
    folder_ = privateDaemonFolder();
    std::filesystem::create_directories(folder_ / "runtime");
    std::vector<std::string> args = {"pulseaudio",
                                     "--system=false",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--log-target=stderr",
                                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" +
                                         (folder_ / "native").string(),
                                     "--load=module-null-sink sink_name=velmora_private"};
    std::vector<std::string> environment = {"HOME=" + folder_.string(),
                                            "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                                            "PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string(),
                                            "PULSE_STATE_PATH=" + folder_.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            ::dup2(devnull, 2);
        ::execve("/usr/bin/pulseaudio", argv.data(), envp.data());
        ::_exit(127);
    }
}

void PrivateDaemon::suspend()
{
    if (pid_ > 0)
        ::kill(pid_, SIGSTOP);
}

void PrivateDaemon::resume()
{
    if (pid_ > 0)
        ::kill(pid_, SIGCONT);
}

void PrivateDaemon::kill()
{
    if (pid_ <= 0)
        return;
    resume();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

PrivateDaemon::~PrivateDaemon()
{
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

namespace {

std::filesystem::path serviceFolderBase()
{
    const char* runtime = std::getenv("VELMORA_TEST_RUNTIME");
    return runtime != nullptr && *runtime != '\0' ? std::filesystem::path(runtime)
                                                  : std::filesystem::temp_directory_path();
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Waits for a child to end, killing it when it does not end within `patience` of SIGTERM.
void endChild(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(5))
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool acceptsConnections(const std::string& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool programExists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Runs `program` with `args` and exactly `environment`, its output into `log`; the child dies
// with the thread that made it, so it never outlives the test.
pid_t spawnChild(const std::string& program, std::vector<std::string> args, std::vector<std::string> environment,
                 const std::string& log)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(126);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0)
            ::dup2(in, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

std::filesystem::path toneWavFile(double frequency)
{
    auto path = serviceFolderBase() / ("velmora-tone-" + std::to_string(static_cast<int>(frequency)) + ".wav");
    if (std::filesystem::exists(path))
        return path;
    auto partial = serviceFolderBase() / ("velmora-tone-wav-" + std::to_string(::getpid()) + ".partial");
    const std::uint32_t rate = 48000;
    const std::uint32_t frames = rate * 20;
    std::vector<std::int16_t> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        samples[i] = static_cast<std::int16_t>(16000.0 * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    std::ofstream out(partial, std::ios::binary);
    auto put32 = [&](std::uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
    auto put16 = [&](std::uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); };
    const std::uint32_t dataBytes = frames * 2;
    out.write("RIFF", 4);
    put32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);  // PCM
    put16(1);  // mono
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(dataBytes));
    out.close();
    std::filesystem::rename(partial, path);
    return path;
}

}  // namespace

std::string PrivatePipeWire::unavailableReason()
{
    for (const char* program : {"/usr/bin/pipewire", "/usr/bin/pipewire-pulse", "/usr/bin/wireplumber",
                                "/usr/bin/dbus-daemon", "/usr/bin/pw-play"}) {
        if (!programExists(program))
            return std::string(program) + " is not installed (scripts/setup.sh installs it)";
    }
    return {};
}

PrivatePipeWire::PrivatePipeWire()
{
    static std::atomic<int> serial{0};
    folder_ = serviceFolderBase() /
        ("velmora-private-pipewire-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The sink is the server's own object, so it is there again after a restart.
    writeFile(folder_ / "config/pipewire/pipewire.conf.d/90-velmora-tests.conf",
              "context.objects = [\n"
              "    { factory = adapter\n"
              "        args = {\n"
              "            factory.name = support.null-audio-sink\n"
              "            node.name = \"velmora_null\"\n"
              "            node.description = \"Velmora-Null\"\n"
              "            media.class = \"Audio/Sink\"\n"
              "            audio.position = [ FL FR ]\n"
              "        }\n"
              "    }\n"
              "]\n");
    // A second Pulse address whose clients the server admits but gives no permission at all.
    writeFile(folder_ / "config/pipewire/pipewire-pulse.conf.d/90-velmora-tests.conf",
              "pulse.properties = {\n"
              "    server.address = [\n"
              "        \"unix:native\"\n"
              "        { address = \"unix:restricted\" client.access = \"restricted\" }\n"
              "    ]\n"
              "}\n");
    // No sound cards, cameras or Bluetooth: nothing of the machine is touched.
    writeFile(folder_ / "config/wireplumber/main.lua.d/60-velmora-tests.lua",
              "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n"
              "table.insert(default_access.rules, 1, {\n"
              "  matches = { { { \"pipewire.access\", \"=\", \"restricted\" } } },\n"
              "  default_permissions = \"\",\n"
              "})\n");
    writeFile(folder_ / "config/wireplumber/bluetooth.lua.d/60-velmora-tests.lua", "bluez_monitor.enabled = false\n");
    // A bus for WirePlumber alone: it activates no service, so nothing is started behind the test.
    const auto busSocket = folder_ / "runtime" / "bus";
    writeFile(folder_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path=" +
                  busSocket.string() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                  "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = spawnChild("/usr/bin/dbus-daemon",
                      {"dbus-daemon", "--nofork", "--config-file=" + (folder_ / "bus.conf").string()}, environment(),
                      (folder_ / "bus.log").string());
    startServer();
}

PrivatePipeWire::~PrivatePipeWire()
{
    stopServer();
    endChild(bus_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> PrivatePipeWire::environment() const
{
    const auto runtime = (folder_ / "runtime").string();
    const auto bus = "unix:path=" + (folder_ / "runtime" / "bus").string();
    return {"HOME=" + folder_.string(),
            "XDG_RUNTIME_DIR=" + runtime,
            "PIPEWIRE_RUNTIME_DIR=" + runtime,
            "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
            "XDG_STATE_HOME=" + (folder_ / "state").string(),
            "XDG_DATA_HOME=" + (folder_ / "data").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus,
            "DBUS_SYSTEM_BUS_ADDRESS=" + bus,
            "PULSE_SERVER=" + server(),
            "PATH=/usr/bin:/bin"};
}

pid_t PrivatePipeWire::spawn(const std::string& program, std::vector<std::string> args, const std::string& log)
{
    return spawnChild(program, std::move(args), environment(), (folder_ / log).string());
}

void PrivatePipeWire::startServer()
{
    server_.push_back(spawn("/usr/bin/pipewire", {"pipewire"}, "pipewire.log"));
    // Its clients give up when they find no PipeWire: they start once it listens.
    const auto socket = (folder_ / "runtime" / "pipewire-0").string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!acceptsConnections(socket)) {
        if (std::chrono::steady_clock::now() >= deadline || ::waitpid(server_.front(), nullptr, WNOHANG) != 0)
            throw std::runtime_error("the private PipeWire did not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server_.push_back(spawn("/usr/bin/wireplumber", {"wireplumber"}, "wireplumber.log"));
    server_.push_back(spawn("/usr/bin/pipewire-pulse", {"pipewire-pulse"}, "pipewire-pulse.log"));
    waitUntilReady();
}

void PrivatePipeWire::suspendPulseServer()
{
    if (!server_.empty())
        ::kill(server_.back(), SIGSTOP);
}

void PrivatePipeWire::resumePulseServer()
{
    if (!server_.empty())
        ::kill(server_.back(), SIGCONT);
}

void PrivatePipeWire::suspendDaemon()
{
    if (!server_.empty())
        ::kill(server_.front(), SIGSTOP);
}

void PrivatePipeWire::resumeDaemon()
{
    if (!server_.empty())
        ::kill(server_.front(), SIGCONT);
}

void PrivatePipeWire::stopServer()
{
    resumePulseServer();
    resumeDaemon();
    // The Pulse server and the session manager first, as a user's service manager stops them.
    for (auto pid = server_.rbegin(); pid != server_.rend(); ++pid)
        endChild(*pid);
    server_.clear();
}

void PrivatePipeWire::waitUntilReady()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string last = "no answer";
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto pid : server_) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                std::ifstream log(folder_ / "wireplumber.log");
                std::stringstream text;
                text << log.rdbuf();
                throw std::runtime_error("a PipeWire process ended while starting: " + text.str());
            }
        }
        try {
            auto connection = PulseConnection::open(PulseConnectOptions{
                .applicationName = "velmora-test-probe", .server = server(), .timeout = std::chrono::seconds(2)});
            const auto info = connection->serverInfo();
            const auto clients = connection->listClients();
            const bool managed = std::ranges::any_of(clients, [](const PulseClient& client) {
                return client.binary == std::optional<std::string>("wireplumber");
            });
            if (info.defaultSinkName == "velmora_null" && managed)
                return;
            last = "default sink \"" + info.defaultSinkName + "\", session manager " + (managed ? "up" : "not yet");
        } catch (const AudioError& error) {
            last = error.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the private PipeWire did not come up: " + last);
}

NativePlayer::NativePlayer(const PrivatePipeWire& pipeWire, double frequency)
{
    const auto file = toneWavFile(frequency).string();
    pid_ = spawnChild("/usr/bin/pw-play", {"pw-play", file}, pipeWire.environment(), "/dev/null");
}

NativePlayer::~NativePlayer() { endChild(pid_); }

PulseRecorder::PulseRecorder(const std::string& source)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    pid_ = spawnChild("/usr/bin/parec", {"parec", "--device=" + source}, std::move(environment), "/dev/null");
}

PulseRecorder::~PulseRecorder() { endChild(pid_); }

PipeWireProgram::PipeWireProgram(const PrivatePipeWire& pipeWire, std::vector<std::string> arguments)
{
    const auto program = "/usr/bin/" + arguments.front();
    pid_ = spawnChild(program, std::move(arguments), pipeWire.environment(), "/dev/null");
}

PipeWireProgram::~PipeWireProgram() { endChild(pid_); }

double toneAmplitude(const std::vector<float>& samples, double sampleRate, double frequency)
{
    if (samples.empty())
        return 0.0;
    const double omega = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double coefficient = 2.0 * std::cos(omega);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (float sample : samples) {
        double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

AudioTap::FramesCallback TapCollector::framesCallback()
{
    return [this](const AudioFrames& frames) {
        std::lock_guard lock(mutex_);
        sampleRate_ = frames.sampleRate;
        channels_ = frames.channels;
        for (std::size_t i = 0; i < frames.samples.size(); i += frames.channels)
            samples_.push_back(frames.samples[i]);
        changed_.notify_all();
    };
}

AudioTap::EventCallback TapCollector::eventCallback()
{
    return [this](const AudioTapEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    };
}

bool TapCollector::waitForTone(double frequency, std::chrono::milliseconds timeout, double absent)
{
    std::unique_lock lock(mutex_);
    auto ok = changed_.wait_for(lock, timeout, [&] {
        std::size_t window = sampleRate_ / 5;
        if (window == 0 || samples_.size() < window)
            return false;
        std::vector<float> newest(samples_.end() - static_cast<std::ptrdiff_t>(window), samples_.end());
        bool present = toneAmplitude(newest, sampleRate_, frequency) > 0.2;
        bool otherQuiet = absent <= 0.0 || toneAmplitude(newest, sampleRate_, absent) < 0.02;
        return present && otherQuiet;
    });
    if (!ok) {
        // What was heard instead, for the failure's log.
        std::size_t window = sampleRate_ / 5;
        double heard = 0.0;
        double other = 0.0;
        if (window > 0 && samples_.size() >= window) {
            std::vector<float> newest(samples_.end() - static_cast<std::ptrdiff_t>(window), samples_.end());
            heard = toneAmplitude(newest, sampleRate_, frequency);
            other = absent > 0.0 ? toneAmplitude(newest, sampleRate_, absent) : 0.0;
        }
        std::fprintf(stderr, "tone %.0f Hz not heard: rate=%u samples=%zu amplitude=%.3f other=%.3f\n", frequency,
                     sampleRate_, samples_.size(), heard, other);
    }
    return ok;
}

bool TapCollector::waitForTones(const std::vector<double>& frequencies, double level, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    std::vector<double> heard(frequencies.size(), 0.0);
    auto ok = changed_.wait_for(lock, timeout, [&] {
        std::size_t window = sampleRate_ / 5;
        if (window == 0 || samples_.size() < window)
            return false;
        std::vector<float> newest(samples_.end() - static_cast<std::ptrdiff_t>(window), samples_.end());
        for (std::size_t i = 0; i < frequencies.size(); ++i)
            heard[i] = toneAmplitude(newest, sampleRate_, frequencies[i]);
        return std::ranges::all_of(heard, [&](double amplitude) { return amplitude >= level; });
    });
    if (!ok)
        for (std::size_t i = 0; i < frequencies.size(); ++i)
            std::fprintf(stderr, "tone %.0f Hz: amplitude %.3f (wanted %.3f; rate %u, %zu samples)\n", frequencies[i],
                         heard[i], level, sampleRate_, samples_.size());
    return ok;
}

bool TapCollector::waitForEvents(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

std::vector<AudioTapEvent> TapCollector::events()
{
    std::lock_guard lock(mutex_);
    return events_;
}

void TapCollector::clearSamples()
{
    std::lock_guard lock(mutex_);
    samples_.clear();
}

std::uint32_t TapCollector::sampleRate()
{
    std::lock_guard lock(mutex_);
    return sampleRate_;
}

std::uint32_t TapCollector::channels()
{
    std::lock_guard lock(mutex_);
    return channels_;
}

}  // namespace velmora::audio::testing
