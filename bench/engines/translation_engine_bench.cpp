// Latency of the on-device translation engine over Apertium's English-Spanish pair, through the
// engine as the caption pipeline calls it: one 12-word sentence per batch with a warm engine (its
// idle session reused; goal: median under 50 ms), and the first batch of a new engine, which opens
// a session and so starts the pipeline and loads the pair's data.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engines/apple/translation/apple_translation_engine.hpp"

namespace {

using velmora::engines::apple::AppleTranslationEngine;
using velmora::platform::text::LocaleLanguage;

velmora::core::TranslationBatch sentenceBatch() {
    boost::uuids::random_generator generate;
    return {generate(), generate(), generate(), 1, generate(), {"en"}, {"es"},
            {{generate(), 1, 1, "The weather today is very nice and I want to walk outside."}}};
}

// One batch, run to its end on `io`.
velmora::core::TranslationBatchResult translate(boost::asio::io_context& io, AppleTranslationEngine& engine,
                                                const velmora::core::TranslationBatch& batch) {
    auto result = boost::asio::co_spawn(io, engine.translate(batch), boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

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

void warmEngineSentence(benchmark::State& state) {
    boost::asio::io_context io;
    AppleTranslationEngine engine(io.get_executor(), LocaleLanguage("en"), LocaleLanguage("es"));
    const auto batch = sentenceBatch();
    translate(io, engine, batch);  // opens the session and loads the pair before timing starts
    std::vector<double> milliseconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(translate(io, engine, batch));
        milliseconds.push_back(elapsedMilliseconds(start));
    }
    reportLatencies(state, milliseconds);
}
BENCHMARK(warmEngineSentence)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void firstBatchOfNewEngine(benchmark::State& state) {
    boost::asio::io_context io;
    const auto batch = sentenceBatch();
    std::vector<double> milliseconds;
    for (auto _ : state) {
        AppleTranslationEngine engine(io.get_executor(), LocaleLanguage("en"), LocaleLanguage("es"));
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(translate(io, engine, batch));
        const auto elapsed = elapsedMilliseconds(start);
        milliseconds.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
    }
    reportLatencies(state, milliseconds);
}
BENCHMARK(firstBatchOfNewEngine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
