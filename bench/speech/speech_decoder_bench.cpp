// Real-time factor of on-device speech decoding: a fixed 30-second English recording, made with
// espeak-ng at start, fed to the analyzer in 100 ms chunks as a live run would feed it. The clock
// runs from the first chunk to the end of the results (the model is loaded before). Target: at
// most 0.3, that is 30 seconds decoded in under 9 seconds.
#include "platform/files/files.hpp"
#include "platform/speech/speech_analyzer.hpp"
#include "platform/speech/speech_models.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace velmora::platform::speech;

constexpr double recordingSeconds = 30.0;
constexpr double targetRealTimeFactor = 0.3;

constexpr const char* script =
    "Good morning everyone. Today we will talk about the weather and the plans for the weekend. "
    "The forecast says it will be sunny on Saturday, with a light wind from the west. On Sunday "
    "there may be some rain in the afternoon, so bring an umbrella if you go out. We will meet at "
    "the park near the river at ten o'clock. After lunch we can visit the museum in the old town, "
    "which opens a new exhibition this week. Please tell your friends and family, and remember to "
    "bring water and a hat.";

// The recording as 16 kHz floats, exactly 30 seconds, with a faint fixed noise floor; empty when
// espeak-ng or sox is missing.
std::vector<float> makeRecording()
{
    const auto made = velmora::files::TemporaryFolder::make("velmora-speech-bench");
    if (!made) {
        return {};
    }
    const auto& dir = made->path();
    const std::string speech = (dir / "speech.wav").string();
    const std::string padded = (dir / "padded.wav").string();
    const std::string noise = (dir / "noise.wav").string();
    const std::string raw = (dir / "mixed.f32").string();
    const std::string seconds = std::to_string(recordingSeconds);
    const std::string commands[] = {
        "espeak-ng -v en-us+m1 -s 160 -w " + speech + " \"" + script + "\"",
        "sox -R " + speech + " -r 16000 -c 1 -b 16 " + padded + " pad 0 " + seconds + " trim 0 " + seconds,
        "sox -R -n -r 16000 -c 1 -b 16 " + noise + " synth " + seconds + " whitenoise vol 0.003",
        "sox -R -m " + padded + " " + noise + " -t raw -e floating-point -b 32 " + raw,
    };
    std::vector<float> samples;
    bool ok = true;
    for (const auto& command : commands) {
        if (ok && std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            ok = false;
        }
    }
    if (ok) {
        std::ifstream in(raw, std::ios::binary);
        samples.resize(static_cast<std::size_t>(recordingSeconds * 16000));
        in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
        samples.resize(static_cast<std::size_t>(in.gcount()) / sizeof(float));
    }
    return samples;
}

class CountingSink final : public SpeechResultSink {
public:
    void onResult(const SpeechTranscriberResult& result) override { (result.isFinal ? finals : volatiles)++; }
    void onFinished(std::exception_ptr error) override { this->error = error; }
    int volatiles = 0;
    int finals = 0;
    std::exception_ptr error;
};

void waitFor(SpeechAnalyzer& analyzer, bool endOfInput)
{
    std::promise<std::exception_ptr> done;
    auto future = done.get_future();
    auto complete = [&done](std::exception_ptr error) { done.set_value(error); };
    if (endOfInput) {
        analyzer.finalizeAndFinishThroughEndOfInput(complete);
    } else {
        analyzer.finalize(std::nullopt, complete);
    }
    if (auto error = future.get()) {
        std::rethrow_exception(error);
    }
}

void BM_DecodeThirtySeconds(benchmark::State& state)
{
    const auto model = SpeechModelCatalog{}.model("en_US");
    if (!model) {
        state.SkipWithError("pocketsphinx-en-us is not installed");
        return;
    }
    static const std::vector<float> recording = makeRecording();
    if (recording.size() != static_cast<std::size_t>(recordingSeconds * 16000)) {
        state.SkipWithError("could not make the recording (espeak-ng and sox are needed)");
        return;
    }
    double total = 0;
    int finals = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        SpeechAnalyzer analyzer(*model, sink, {.inputCapacity = 1000});
        waitFor(analyzer, false);  // the model is loaded once this completes
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < recording.size(); at += 1600) {
            analyzer.appendInput(
                convertForAnalyzer({recording.data() + at, std::min<std::size_t>(1600, recording.size() - at)}));
        }
        waitFor(analyzer, true);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        total += elapsed;
        finals = sink->finals;
    }
    const double factor = total / static_cast<double>(state.iterations()) / recordingSeconds;
    state.counters["realTimeFactor"] = factor;
    state.counters["finals"] = finals;
    if (factor > targetRealTimeFactor) {
        state.SkipWithError("real-time factor above 0.3");
    }
}

BENCHMARK(BM_DecodeThirtySeconds)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
