// The caption pipeline's own cost: per final event, from the run's event to the translated segment
// in the store on a test `main` thread with an instant translation engine (admission, assembly,
// the store hops and the translation loop; goal p99 under 1 ms); and the audio pump's cost per
// second of audio, spoken or silent.
#include "pipeline/caption/caption_pipeline.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "platform/log/log.hpp"
#include "runtime/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace velmora;
using pipeline::CaptionPipeline;
using pipeline::CaptionStore;

class InstantTranslationEngine final : public core::TranslationEngine {
public:
    using TranslationEngine::translate;
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch batch) override
    {
        std::vector<core::TranslationOutput> outputs;
        for (const auto& item : batch.items)
            outputs.push_back({item.segmentID, "譯" + item.text});
        co_return core::TranslationBatchResult::answering(batch, std::move(outputs));
    }
};

// A `main` thread of its own, as the application's event loop is.
class MainLoop {
public:
    MainLoop()
    {
        std::promise<void> bound;
        thread_ = std::thread([this, &bound] {
            runtime::MainThread::bind(io_.get_executor());
            bound.set_value();
            io_.run();
        });
        bound.get_future().wait();
    }
    ~MainLoop()
    {
        work_.reset();
        io_.stop();
        thread_.join();
        runtime::MainThread::unbind();
    }
    runtime::Executor executor() { return io_.get_executor(); }

    template <class F>
    auto call(F f)
    {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

// Percentiles of the recorded latencies as counters, in microseconds.
void reportLatencies(benchmark::State& state, std::vector<double> microseconds)
{
    if (microseconds.empty())
        return;
    std::sort(microseconds.begin(), microseconds.end());
    auto at = [&](double quantile) {
        return microseconds[std::min(microseconds.size() - 1, static_cast<size_t>(quantile * microseconds.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = microseconds.back();
}

void finalEventToTranslatedSegment(benchmark::State& state)
{
    MainLoop main;
    runtime::WorkerPool workers(2);
    CaptionStore store;
    auto owner = CaptionPipeline::make(workers.executor(), main.executor(), store);
    CaptionPipeline& pipeline = *owner;
    auto engine = std::make_shared<InstantTranslationEngine>();
    const auto session = platform::randomUuid();
    const core::TranscriptionRunID runID{platform::randomUuid()};

    main.call([&] {
        store.beginSession(session, core::AudioSource::systemAudio, Date::now(), 1);
        return 0;
    });
    auto [events, feed] = runtime::AsyncThrowingStream<core::TranscriptionEvent>::make();
    auto [updates, updateFeed] =
        runtime::AsyncStream<pipeline::VolatileUpdate>::make(runtime::BufferingPolicy::latestOnly());
    auto eventStream = std::make_shared<decltype(events)>(std::move(events));
    std::vector<runtime::Task<void>> tasks;
    std::promise<void> started;
    auto start = [&]() -> runtime::Awaitable<void> {
        auto& s = pipeline.state();
        s.sessionEpoch = 1;
        s.running = true;
        s.activeRunToken = ++s.nextControlToken;
        providers::ResolvedStageSnapshot speech;
        speech.assignment.stage = models::ModelStage::transcription;
        providers::ResolvedStageSnapshot translating;
        translating.assignment.stage = models::ModelStage::translation;
        models::SessionEnginePair pair{models::SessionModelSnapshot(session, Date::now(), std::move(speech),
                                                                    std::move(translating), {{"en"}, {"zh-Hant"}})};
        pair.translation = engine;
        s.activeEnginePair = std::move(pair);
        tasks.push_back(runtime::Task<void>::spawn(pipeline.strand(), [&, eventStream, updateFeed] {
            return pipeline.runEventLoop(std::move(*eventStream), updateFeed, 1, session);
        }));
        tasks.push_back(runtime::Task<void>::spawn(
            pipeline.strand(), [&] { return pipeline.runTranslationLoop(engine, 1, {"en"}, {"zh-Hant"}); }));
        started.set_value();
        co_return;
    };
    asio::co_spawn(pipeline.strand(), start, asio::detached);
    started.get_future().wait();

    std::int64_t sequence = 0;
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto index = static_cast<double>(latencies.size());
        std::promise<void> translated;
        // Armed on `main` before the event leaves, so no change is missed.
        main.call([&] {
            auto check = std::make_shared<std::function<void()>>();
            *check = [&, check] {
                const auto& segments = store.sessions().back().segments;
                if (!segments.empty() && segments.back().translatedText && segments.size() == latencies.size() + 1) {
                    translated.set_value();
                    return;
                }
                store.observation().trackNextChange({CaptionStore::Property::sessions}, *check);
            };
            (*check)();
            return 0;
        });
        const auto began = std::chrono::steady_clock::now();
        const core::TranscriptionEventIdentity identity{runID, {},        0, 0, 0, 0, "u" + std::to_string(sequence),
                                                        0,     ++sequence};
        feed.yield({core::TranscriptionEvent::Final{identity, "this is a final subtitle", Date{index}, Date{index + 1},
                                                    Date{index + 1}}});
        translated.get_future().wait();
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(elapsed);
        latencies.push_back(elapsed * 1e6);
    }
    reportLatencies(state, std::move(latencies));
    // Ended as a stop ends it, so that the end of the events is no stall.
    auto stop = [&]() -> runtime::Awaitable<void> {
        pipeline.state().running = false;
        co_return;
    };
    asio::co_spawn(pipeline.strand(), stop, asio::use_future).get();
    feed.finish();
    for (auto& task : tasks)
        task.cancel();
    main.call([&] {
        store.stopActiveSession(Date::now());
        return 0;
    });
}
// A realistic session's worth of finals per run: the store's segment lookups are linear scans.
BENCHMARK(finalEventToTranslatedSegment)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The pump alone on one thread: one second of audio in ten 100 ms chunks through the gate into
// the run's audio stream, which a consumer drains.
void audioPumpPerSecondOfAudio(benchmark::State& state)
{
    const bool speech = state.range(0) != 0;
    asio::io_context io;
    runtime::MainThread::bind(io.get_executor());
    CaptionStore store;
    auto owner = CaptionPipeline::make(io.get_executor(), io.get_executor(), store);
    CaptionPipeline& pipeline = *owner;
    auto& s = pipeline.state();
    s.sessionEpoch = 1;
    s.running = true;
    auto [audio, feed] = runtime::AsyncStream<core::AudioChunk>::make();
    auto [asr, asrFeed] = runtime::AsyncStream<core::AudioChunk>::make(runtime::BufferingPolicy::newest(600));
    auto run = std::make_shared<core::TranscriptionRun>();
    run->finalizeAction = []() -> runtime::Awaitable<void> { co_return; };
    auto source = std::make_shared<decltype(audio)>(std::move(audio));
    asio::co_spawn(
        pipeline.strand(),
        [&, source, asrFeed]() {
            return pipeline.runAudioPump(std::move(*source), asrFeed, run, 1, platform::randomUuid());
        },
        asio::detached);
    std::int64_t drained = 0;
    auto drain = [&]() -> runtime::Awaitable<void> {
        while (auto chunk = co_await asr.next())
            benchmark::DoNotOptimize(++drained);
    };
    asio::co_spawn(io, drain, asio::detached);

    std::vector<float> samples(1600);
    for (size_t at = 0; at < samples.size(); ++at)
        samples[at] = speech ? 0.1f * static_cast<float>((at * 7919) % 200) / 100.0f - 0.1f : 0.0001f;
    for (auto _ : state) {
        const auto target = s.pumpObservedChunkCount + 10;
        for (int chunk = 0; chunk < 10; ++chunk)
            feed.yield({samples, Date::now(), std::nullopt, std::nullopt});
        while (s.pumpObservedChunkCount < target)
            io.run_one();
        io.poll();
    }
    state.counters["pumped_per_second"] =
        benchmark::Counter(static_cast<double>(s.pumpedChunkCount), benchmark::Counter::kAvgIterations);
    feed.finish();
    io.poll();
    runtime::MainThread::unbind();
}
BENCHMARK(audioPumpPerSecondOfAudio)->Arg(1)->Arg(0)->ArgName("speech")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    // The pump's finalize lines would drown the results.
    velmora::log::setLevel(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
