// How long the on-device engine takes to finalize an utterance once it is asked to: one voice and
// two voices talking over each other, for as long as the long-speech watchdog lets an utterance run
// (8 s) and twice that. Audio is fed in 100 ms chunks at the pace of a live source, and the clock
// runs from the finalize request to its completion, which is the time the stall monitor sees a
// finalize in flight. The results set the pipeline's finalize deadline: it must stay well above the
// slowest finalize seen here, also on a loaded machine.
#include "platform/files/files.hpp"
#include "platform/speech/speech_analyzer.hpp"
#include "platform/speech/speech_models.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora::platform::speech;

constexpr double chunkSeconds = 0.1;
constexpr std::size_t chunkSamples = 1600;

constexpr const char* firstScript =
    "Good morning everyone. Today we will talk about the weather and the plans for the weekend. The forecast "
    "says it will be sunny on Saturday, with a light wind from the west. On Sunday there may be some rain in the "
    "afternoon, so bring an umbrella if you go out.";
constexpr const char* secondScript =
    "I do not agree with that at all. The last time we trusted the forecast we were caught in a storm on the "
    "way back from the river, and nobody had brought a coat. We should plan for the museum first and only then "
    "decide about the park.";

// `seconds` of speech without a pause as 16 kHz floats: one voice, or two voices mixed, the second
// starting half a second later; empty when espeak-ng or sox is missing.
std::vector<float> makeSpeech(double seconds, bool overlapping)
{
    const auto made = velmora::files::TemporaryFolder::make("velmora-finalize-bench");
    if (!made)
        return {};
    const auto& dir = made->path();
    const std::string first = (dir / "first.wav").string();
    const std::string second = (dir / "second.wav").string();
    const std::string raw = (dir / "mixed.f32").string();
    const std::string length = std::to_string(seconds);
    // Fast speech with short gaps, so the gate would never see a pause as long as its 0.5 s; each
    // script said twice lasts longer than the longest case.
    const auto twice = [](const char* script) { return std::string(script) + " " + script; };
    std::vector<std::string> commands = {
        "espeak-ng -v en-us+m1 -s 190 -g 2 -w " + first + " \"" + twice(firstScript) + "\"",
    };
    if (overlapping) {
        commands.push_back("espeak-ng -v en-us+f3 -s 170 -g 2 -w " + second + " \"" + twice(secondScript) + "\"");
        commands.push_back("sox -R -m " + first + " \"|sox -R " + second + " -p pad 0.5 0\" -r 16000 -c 1 " +
                           "-t raw -e floating-point -b 32 " + raw + " trim 0 " + length);
    } else {
        commands.push_back("sox -R " + first + " -r 16000 -c 1 -t raw -e floating-point -b 32 " + raw + " trim 0 " +
                           length);
    }
    for (const auto& command : commands)
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    samples.resize(static_cast<std::size_t>(in.gcount()) / sizeof(float));
    return samples;
}

class CountingSink final : public SpeechResultSink {
public:
    void onResult(const SpeechTranscriberResult& result) override { finals += result.isFinal ? 1 : 0; }
    void onFinished(std::exception_ptr) override { }
    std::atomic<int> finals = 0;
};

std::exception_ptr finalizeAndWait(SpeechAnalyzer& analyzer)
{
    std::promise<std::exception_ptr> done;
    auto future = done.get_future();
    analyzer.finalize(std::nullopt, [&done](std::exception_ptr error) { done.set_value(error); });
    return future.get();
}

// state.range(0): seconds of speech; state.range(1): 1 for two overlapping voices.
void BM_FinalizeAfterSpeech(benchmark::State& state)
{
    const auto model = SpeechModelCatalog{}.model("en_US");
    if (!model) {
        state.SkipWithError("pocketsphinx-en-us is not installed");
        return;
    }
    const double seconds = static_cast<double>(state.range(0));
    const bool overlapping = state.range(1) != 0;
    static std::map<std::pair<double, bool>, std::vector<float>> recordings;
    auto& speech = recordings[{seconds, overlapping}];
    if (speech.empty())
        speech = makeSpeech(seconds, overlapping);
    if (speech.size() != static_cast<std::size_t>(seconds * 16000)) {
        state.SkipWithError("could not make the speech (espeak-ng and sox are needed)");
        return;
    }
    double slowest = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        SpeechAnalyzer analyzer(*model, sink);
        if (finalizeAndWait(analyzer)) {  // the model is loaded once this completes
            state.SkipWithError("the analyzer failed");
            return;
        }
        // A live source: each chunk when its audio would have been heard.
        auto due = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < speech.size(); at += chunkSamples) {
            std::this_thread::sleep_until(due);
            analyzer.appendInput(convertForAnalyzer({speech.data() + at, std::min(chunkSamples, speech.size() - at)}));
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(chunkSeconds));
        }
        std::this_thread::sleep_until(due);
        const auto start = std::chrono::steady_clock::now();
        const auto error = finalizeAndWait(analyzer);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (error) {
            state.SkipWithError("the finalize failed");
            return;
        }
        state.SetIterationTime(elapsed);
        slowest = std::max(slowest, elapsed);
    }
    state.counters["slowestSeconds"] = slowest;
}

BENCHMARK(BM_FinalizeAfterSpeech)
    ->ArgNames({"seconds", "overlapping"})
    ->Args({8, 0})
    ->Args({16, 0})
    ->Args({8, 1})
    ->Args({16, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
