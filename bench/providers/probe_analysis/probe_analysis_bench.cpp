// The translation probe's answer analysis: the first read of the probe tables (goal under 20 ms)
// and the verdict on a two-item answer for each of the 30 targets from English sources, CLD2 and
// ICU included (goal: median under 5 ms per answer).

#include "providers/probe_analysis/answer_analysis.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace velmora::providers;
using Clock = std::chrono::steady_clock;

// Registered first, so it sees the tables unbuilt; one iteration is the only first read there is.
void firstTableRead(benchmark::State& state)
{
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(conceptChallengesByLanguage().size());
        benchmark::DoNotOptimize(probeSamplesByLanguage().size());
        benchmark::DoNotOptimize(confusableTargetProfiles().size());
        benchmark::DoNotOptimize(negationTermsByLanguage().size());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(firstTableRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

std::vector<std::string> items(const std::string& key)
{
    const auto& samples = probeSamplesByLanguage().at(key);
    return {"17017 " + samples[0], "42042 " + samples[1]};
}

void answerOverThirtyTargets(benchmark::State& state)
{
    std::vector<double> milliseconds;
    for (auto _ : state) {
        for (const auto& key : probeLanguageKeys()) {
            // English itself is probed from Traditional Chinese.
            const std::string sourceKey = key == "en-Latn" ? "zh-Hant" : "en-Latn";
            const velmora::core::LanguageTag source{sourceKey};
            const auto inputs = items(sourceKey);
            const auto outputs = items(key);
            const auto start = Clock::now();
            benchmark::DoNotOptimize(
                verifyTranslationProbeAnswer(outputs, inputs, source, velmora::core::LanguageTag{key}, false));
            milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::ranges::sort(milliseconds);
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["max_ms"] = milliseconds.back();
}
BENCHMARK(answerOverThirtyTargets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
