#pragma once
// Helpers for tests against the private PulseAudio daemon that scripts/test.sh starts: a lock that
// keeps such tests from changing the server under each other, tone players, pactl, and a
// collector of what a tap delivers with a tone detector.

#include "platform/audio/audio_tap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::audio::testing {

// Why tests needing Pulse cannot run, or empty when they can.
std::string pulseUnavailableReason();

// Holds the run's Pulse lock file (when there is one) for its lifetime.
class PulseTestLock {
public:
    PulseTestLock();
    ~PulseTestLock();
    PulseTestLock(const PulseTestLock&) = delete;
    PulseTestLock& operator=(const PulseTestLock&) = delete;

private:
    int fd_ = -1;
};

// Base of the fixtures that use the private Pulse daemon: skips the test without it (fails it
// under CI), holds the run's Pulse lock for the test, and leaves the server's defaults as the test
// script set them. A derived SetUp() calls this one first and returns when it skipped or failed.
class PulseFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::optional<PulseTestLock> lock_;
};

// Runs pactl with `arguments`; returns its trimmed output, throws std::runtime_error on failure.
std::string pactl(const std::string& arguments);

// Loads a module and unloads it when destroyed.
class LoadedModule {
public:
    LoadedModule(const std::string& name, const std::string& arguments);
    ~LoadedModule();
    void unload();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

private:
    std::string index_;
};

// A raw mono float32 file of a sine at 48 kHz, made once per frequency.
std::filesystem::path toneFile(double frequency);

// paplay playing a tone into a sink; gated players wait for release() before they start.
class TonePlayer {
public:
    TonePlayer(const std::string& sink, double frequency, bool gated = false);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    pid_t pid() const { return pid_; }
    void release();

private:
    pid_t pid_ = -1;
    int gate_ = -1;
};

// A second PulseAudio daemon of the test's own, with one null sink "velmora_private", for tests that
// end a server under a running client. The test script's daemon is never touched.
class PrivateDaemon {
public:
    PrivateDaemon();
    ~PrivateDaemon();
    PrivateDaemon(const PrivateDaemon&) = delete;
    PrivateDaemon& operator=(const PrivateDaemon&) = delete;

    std::string server() const { return "unix:" + (folder_ / "native").string(); }
    // The address the daemon of this test process listens on, known before it starts.
    static std::string serverAddress();
    void kill();
    // SIGSTOP and SIGCONT: a daemon that hangs, its socket still accepting. kill() continues it.
    void suspend();
    void resume();

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
};

// PipeWire with its PulseAudio server and WirePlumber, private to the test: own runtime, config
// and state folders, its own D-Bus (no service activation, never the machine's session or system
// bus), no device monitors and one null sink "velmora_null" (the default). Every process it starts
// is ended with it, also when the test process dies.
class PrivatePipeWire {
public:
    // Why it cannot run here (a program missing), or empty.
    static std::string unavailableReason();

    // Starts the server and waits until its Pulse server answers with the sink as default.
    PrivatePipeWire();
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    std::string server() const { return "unix:" + (folder_ / "runtime" / "pulse" / "native").string(); }
    // A Pulse address where the server admits a client and then answers none of its requests (it
    // gives that client no permissions).
    std::string serverWithoutPermissions() const
    {
        return "unix:" + (folder_ / "runtime" / "pulse" / "restricted").string();
    }
    // The environment a program playing into this server runs with.
    std::vector<std::string> environment() const;
    // Ends pipewire, pipewire-pulse and wireplumber, as a restart of the user's sound server does.
    void stopServer();
    // Starts them again on the same addresses and waits until they answer.
    void startServer();
    // Stops and continues the Pulse server (SIGSTOP, SIGCONT): a server that hangs, its socket
    // still accepting. Stopping the server continues it first.
    void suspendPulseServer();
    void resumePulseServer();
    // The same for the PipeWire daemon itself, whose audio graph the Pulse server fronts.
    void suspendDaemon();
    void resumeDaemon();

private:
    pid_t spawn(const std::string& program, std::vector<std::string> args, const std::string& log);
    void waitUntilReady();

    std::filesystem::path folder_;
    pid_t bus_ = -1;
    std::vector<pid_t> server_;
};

// A program that plays through PipeWire's own interface: pw-play playing a tone (a 20 s WAV file,
// made once per frequency) into a private PipeWire.
class NativePlayer {
public:
    NativePlayer(const PrivatePipeWire& pipeWire, double frequency);
    ~NativePlayer();
    NativePlayer(const NativePlayer&) = delete;
    NativePlayer& operator=(const NativePlayer&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A program that only records: parec (the pacat program, as paplay is) recording `source` of the
// test run's server into nothing, ended with the object.
class PulseRecorder {
public:
    explicit PulseRecorder(const std::string& source);
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Any program run in a private PipeWire's environment (pactl subscribe, pw-loopback), ended with
// the object.
class PipeWireProgram {
public:
    PipeWireProgram(const PrivatePipeWire& pipeWire, std::vector<std::string> arguments);
    ~PipeWireProgram();
    PipeWireProgram(const PipeWireProgram&) = delete;
    PipeWireProgram& operator=(const PipeWireProgram&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Amplitude of `frequency` in `samples` (a Goertzel filter): about the sine's peak amplitude.
double toneAmplitude(const std::vector<float>& samples, double sampleRate, double frequency);

// Collects the first channel of a tap's frames and its events.
class TapCollector {
public:
    AudioTap::FramesCallback framesCallback();
    AudioTap::EventCallback eventCallback();

    // Waits until the newest 200 ms of audio carry `frequency` (and, when given, not `absent`).
    bool waitForTone(double frequency, std::chrono::milliseconds timeout, double absent = 0.0);
    // Waits until the newest 200 ms of audio carry every one of `frequencies` at `level` or more.
    bool waitForTones(const std::vector<double>& frequencies, double level, std::chrono::milliseconds timeout);
    bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<AudioTapEvent> events();
    void clearSamples();
    std::uint32_t sampleRate();
    std::uint32_t channels();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    std::vector<AudioTapEvent> events_;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t channels_ = 0;
};

}  // namespace velmora::audio::testing
