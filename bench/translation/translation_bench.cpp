// Latency of on-device translation through Apertium's English-Spanish pair: one 12-word sentence
// through a warm session (goal: median under 50 ms), and the first request of a new session, which
// includes starting the pipeline and loading the pair's data.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/translation/language_availability.hpp"
#include "platform/translation/translation_session.hpp"

namespace {

using velmora::platform::translation::LanguageAvailability;
using velmora::platform::translation::TranslationRequest;
using velmora::platform::translation::TranslationSession;

const std::vector<TranslationRequest> sentence{
    {"The weather today is very nice and I want to walk outside.", "0"}};

void reportLatencies(benchmark::State& state, std::vector<double>& milliseconds) {
    if (milliseconds.empty()) return;
    std::ranges::sort(milliseconds);
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p95_ms"] = milliseconds[milliseconds.size() * 95 / 100];
    state.counters["max_ms"] = milliseconds.back();
}

double elapsedMilliseconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void warmSessionSentence(benchmark::State& state) {
    const LanguageAvailability availability;
    TranslationSession session(availability, "en", "es");
    session.translationsBlocking(sentence);  // loads the pair before timing starts
    std::vector<double> milliseconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(session.translationsBlocking(sentence));
        milliseconds.push_back(elapsedMilliseconds(start));
    }
    reportLatencies(state, milliseconds);
}
BENCHMARK(warmSessionSentence)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void firstRequestOfNewSession(benchmark::State& state) {
    const LanguageAvailability availability;
    std::vector<double> milliseconds;
    for (auto _ : state) {
        TranslationSession session(availability, "en", "es");
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(session.translationsBlocking(sentence));
        const auto elapsed = elapsedMilliseconds(start);
        milliseconds.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
    }
    reportLatencies(state, milliseconds);
}
BENCHMARK(firstRequestOfNewSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
