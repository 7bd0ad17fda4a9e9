#include "pulse_test_support.hpp"

#include "test_support/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>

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

void PrivateDaemon::kill()
{
    if (pid_ <= 0)
        return;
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
