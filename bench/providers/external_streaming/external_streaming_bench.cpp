// One external streaming run against the loopback fake at full speed, 36,000 chunks of 100 ms (an
// hour of audio; four loud chunks then a silent one, so the fake answers with volatile and final
// results): the CPU time of the run's thread per chunk through the coordinator, its operation
// executor, the connection and the socket (p50/p99, acknowledgements and events included); the
// time from the fake's starting to write a final's frame to that final in the run's event stream
// (final_p50_ms, final_p99_ms); the time from sending the silent chunk that makes the fake close an
// utterance to that final (chunk_to_final_*: it adds the fake's own work and any backlog of chunks
// the fake has yet to read, which full-speed sending builds whenever the fake's thread is held up);
// and the resident memory after 36,000 chunks against its level after 1,000.
#include "platform/uuid/uuid_text.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "providers/external/streaming/streaming_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <unistd.h>

namespace {

using namespace velmora;
using namespace velmora::providers;
using namespace velmora::providers::external;
namespace fake = velmora::providers::external::testing;

constexpr int totalChunks = 36000;
constexpr int baselineChunks = 1000;

double threadCPUMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double residentKilobytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Runs the context until `work` is done; the run's socket keeps the context busy for good.
template <class T>
T runUntilDone(boost::asio::io_context& io, runtime::Awaitable<T> work)
{
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_one();
    return future.get();
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

struct Finals {
    std::vector<std::chrono::steady_clock::time_point> arrived;
    bool ended = false;
};

runtime::Awaitable<void> consumeEvents(core::TranscriptionRun& run, Finals& finals)
{
    try {
        for (;;) {
            auto reading = run.events.next();
            auto event = co_await std::move(reading);
            if (!event)
                break;
            if (event->isFinal())
                finals.arrived.push_back(std::chrono::steady_clock::now());
        }
    } catch (...) {
    }
    finals.ended = true;
}

void anHourOfChunks(benchmark::State& state)
{
    for (auto _ : state) {
        fake::ExternalFakeService service;
        service.keepAudioFrames(false);
        boost::asio::io_context io;
        ExternalProviderTransportSettings settings;
        settings.executor = io.get_executor();
        auto client = std::make_shared<ExternalProviderTransportClient>(std::move(settings));
        const auto document = decodeProviderCapabilities(fake::fakeCapabilities("translate"));
        const std::string model(fake::fakeTranscriptionModel);
        ExternalStreamingEngineFields fields;
        fields.transport = client;
        fields.route =
            document.validatedRoute(models::ModelStage::transcription, model,
                                    *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", service.port()),
                                    *document.capabilityFingerprint(models::ModelStage::transcription, model),
                                    models::ExecutionLocation::localService, std::nullopt);
        fields.configuration = {platform::randomUuid(), 0, model, {"en"}, {}};
        fields.providerID = ProviderID{std::string(externalProviderID)};
        fields.executor = io.get_executor();
        fields.preflightConnection =
            runUntilDone(io, client->openASRConnection(fields.configuration, fields.route, nullptr, nullptr));
        auto engine = std::make_shared<ExternalStreamingTranscriptionEngine>(std::move(fields));
        // The chunks go straight to the coordinator, one awaited call each, to time them one by one.
        auto [audio, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
        auto run = engine->startRun(std::move(audio), platform::randomUuid(), 0, 0);
        Finals finals;
        boost::asio::co_spawn(io, consumeEvents(run, finals), boost::asio::detached);
        auto coordinator = engine->latestCoordinator();
        while (!runUntilDone(io, coordinator->observe()).connected)
            io.run_one();

        // Filled up front, so that the measurement's own vectors do not count as growth: a reserve
        // alone leaves their pages untouched until the run writes them.
        std::vector<double> cpu;
        cpu.assign(totalChunks, 0);
        cpu.clear();
        std::vector<std::chrono::steady_clock::time_point> silentSent;
        silentSent.assign(totalChunks / 5, {});
        silentSent.clear();
        finals.arrived.assign(totalChunks / 5, {});
        finals.arrived.clear();
        service.recordFinalWrites(totalChunks / 5);
        double baseline = 0;
        const auto start = Date::now();
        for (int index = 0; index < totalChunks; ++index) {
            core::AudioChunk chunk;
            const bool silent = index % 5 == 4;
            chunk.samples.assign(1600, silent ? 0.0f : 0.2f);
            chunk.timestamp = Date{start.secondsSinceReference + index * 0.1};
            if (silent)
                silentSent.push_back(std::chrono::steady_clock::now());
            const auto before = threadCPUMilliseconds();
            runUntilDone(io, coordinator->append(std::move(chunk)));
            cpu.push_back(threadCPUMilliseconds() - before);
            if (index + 1 == baselineChunks)
                baseline = residentKilobytes();
        }
        // Let the last answers in before measuring.
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < settle)
            io.run_one_for(std::chrono::milliseconds(10));
        const auto grown = residentKilobytes() - baseline;

        const auto milliseconds = [](auto from, auto to) {
            return std::chrono::duration<double, std::milli>(to - from).count();
        };
        std::vector<double> chunkToFinal;
        for (std::size_t i = 0; i < std::min(silentSent.size(), finals.arrived.size()); ++i)
            chunkToFinal.push_back(milliseconds(silentSent[i], finals.arrived[i]));
        const auto written = service.finalWrites();
        std::vector<double> finalLatency;
        for (std::size_t i = 0; i < std::min(written.size(), finals.arrived.size()); ++i)
            finalLatency.push_back(milliseconds(written[i], finals.arrived[i]));
        state.counters["chunk_cpu_p50_ms"] = percentile(cpu, 0.50);
        state.counters["chunk_cpu_p99_ms"] = percentile(cpu, 0.99);
        state.counters["final_p50_ms"] = percentile(finalLatency, 0.50);
        state.counters["final_p99_ms"] = percentile(finalLatency, 0.99);
        state.counters["chunk_to_final_p50_ms"] = percentile(chunkToFinal, 0.50);
        state.counters["chunk_to_final_p99_ms"] = percentile(chunkToFinal, 0.99);
        state.counters["finals"] = static_cast<double>(finals.arrived.size());
        // Equal to finals when every final written reached the stream, so that the pairs hold.
        state.counters["final_writes"] = static_cast<double>(written.size());
        state.counters["rss_growth_kb"] = grown;

        continuation.finish();
        run.events.cancel();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end)
            io.run_one_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

BENCHMARK(anHourOfChunks)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
