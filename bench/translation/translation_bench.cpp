// Latency of on-device translation over Apertium's English-Spanish pair, one 12-word sentence at a
// time: through the engine as the caption pipeline calls it (warm: its idle session reused; goal:
// median under 50 ms) and the first batch of a new engine, which opens a session and so starts the
// pipeline and loads the pair's data; and the same two through the bare translation session, which
// shows what the engine adds.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engines/apple/translation/apple_translation_engine.hpp"
#include "platform/translation/language_availability.hpp"
#include "platform/translation/translation_session.hpp"
#include "platform/uuid/uuid_text.hpp"

namespace {

using velmora::engines::apple::AppleTranslationEngine;
using velmora::platform::randomUuid;
using velmora::platform::text::LocaleLanguage;
using velmora::platform::translation::LanguageAvailability;
using velmora::platform::translation::TranslationRequest;
using velmora::platform::translation::TranslationSession;

const std::string sentence = "The weather today is very nice and I want to walk outside.";

velmora::core::TranslationBatch sentenceBatch()
{
    return {randomUuid(), randomUuid(), randomUuid(), 1,
            randomUuid(), {"en"},       {"es"},       {{randomUuid(), 1, 1, sentence}}};
}

const std::vector<TranslationRequest> sentenceRequest{{sentence, "0"}};

// One batch, run to its end on `io`.
velmora::core::TranslationBatchResult translate(boost::asio::io_context& io, AppleTranslationEngine& engine,
                                                const velmora::core::TranslationBatch& batch)
{
    auto result = boost::asio::co_spawn(io, engine.translate(batch), boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

void reportLatencies(benchmark::State& state, std::vector<double>& milliseconds)
{
    if (milliseconds.empty())
        return;
    std::ranges::sort(milliseconds);
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p95_ms"] = milliseconds[milliseconds.size() * 95 / 100];
    state.counters["max_ms"] = milliseconds.back();
}

double elapsedMilliseconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Times `run` once per iteration after `warmUp`, over real time.
template <class WarmUp, class Run>
void timeWarm(benchmark::State& state, WarmUp warmUp, Run run)
{
    warmUp();
    std::vector<double> milliseconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run();
        milliseconds.push_back(elapsedMilliseconds(start));
    }
    reportLatencies(state, milliseconds);
}

// Times only the first request of what `makeAndRun` builds anew each iteration: it returns the
// milliseconds of that request alone.
template <class MakeAndRun>
void timeFirst(benchmark::State& state, MakeAndRun makeAndRun)
{
    std::vector<double> milliseconds;
    for (auto _ : state) {
        const double elapsed = makeAndRun();
        milliseconds.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
    }
    reportLatencies(state, milliseconds);
}

template <class Run>
double timed(Run run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return elapsedMilliseconds(start);
}

void warmEngineSentence(benchmark::State& state)
{
    boost::asio::io_context io;
    AppleTranslationEngine engine(io.get_executor(), LocaleLanguage("en"), LocaleLanguage("es"));
    const auto batch = sentenceBatch();
    // The warm-up opens the session and loads the pair before timing starts.
    timeWarm(
        state, [&] { translate(io, engine, batch); }, [&] { benchmark::DoNotOptimize(translate(io, engine, batch)); });
}
BENCHMARK(warmEngineSentence)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void firstBatchOfNewEngine(benchmark::State& state)
{
    boost::asio::io_context io;
    const auto batch = sentenceBatch();
    timeFirst(state, [&] {
        AppleTranslationEngine engine(io.get_executor(), LocaleLanguage("en"), LocaleLanguage("es"));
        return timed([&] { benchmark::DoNotOptimize(translate(io, engine, batch)); });
    });
}
BENCHMARK(firstBatchOfNewEngine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

void warmSessionSentence(benchmark::State& state)
{
    const LanguageAvailability availability;
    TranslationSession session(availability, "en", "es");
    timeWarm(
        state, [&] { session.translationsBlocking(sentenceRequest); },
        [&] { benchmark::DoNotOptimize(session.translationsBlocking(sentenceRequest)); });
}
BENCHMARK(warmSessionSentence)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void firstRequestOfNewSession(benchmark::State& state)
{
    const LanguageAvailability availability;
    timeFirst(state, [&] {
        TranslationSession session(availability, "en", "es");
        return timed([&] { benchmark::DoNotOptimize(session.translationsBlocking(sentenceRequest)); });
    });
}
BENCHMARK(firstRequestOfNewSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
