// The outbound path of a realtime run and its deadlines at their real values, against the OpenAI
// loopback fake (compatible protocol, plain HTTP on 127.0.0.1):
// - one 100 ms chunk as 24 kHz PCM (`realtimePCM16Data` of 1,600 samples);
// - 100 ms chunks through `appendAudio` at full speed, each from the call to its return (the frame
//   written; append_p50_ms, append_p99_ms) and the run's CPU time per second of audio
//   (cpu_percent_of_core: the client's thread, which runs the whole run);
// - twenty runs at once against a service that never acknowledges a commit: from the drain request
//   to its return (drain_return_latest_s) and to the watchdog's retiring its fence drain
//   (drain_expiry_latest_s);
// - twenty runs at once whose service confirms a reconnect only after 2.5 s: from the source-epoch
//   restart to the end of the run (restart_end_latest_s), each run with a service of its own;
// - twenty restarts in turn against a prompt service, each from the call until the run is live
//   again (restart_live_p50_ms, restart_live_p99_ms).
#include "platform/uuid/uuid_text.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "providers/openai/realtime/realtime_pcm.hpp"
#include "providers/openai/realtime/run_coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>

namespace {

using namespace velmora;
using namespace velmora::providers;
using namespace velmora::providers::openai;
using Clock = std::chrono::steady_clock;
using Coordinator = OpenAICompatibleRealtimeRunCoordinator;
using Policy = OpenAICompatibleRealtimeCoordinatorPolicy;
namespace fake = velmora::providers::openai::testing;

constexpr int parallelRuns = 20;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double threadCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

struct LoopbackLookup final : CloudHostAddressLookup, CloudHostResolving {
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

struct AdmitAll final : ProviderConsentEgressAdmitting {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return true; }
};

core::AudioChunk speechChunk()
{
    return core::AudioChunk{std::vector<float>(1600, 0.1f), Date::now(), std::nullopt, std::nullopt};
}

// A coordinator of a compatible run against the fake, on `executor`, with its event stream.
std::pair<std::shared_ptr<Coordinator>, Coordinator::Events> makeRun(runtime::Executor executor,
                                                                     const fake::OpenAIFakeService& service)
{
    OpenAITransportSettings settings;
    settings.executor = executor;
    auto lookup = std::make_shared<LoopbackLookup>();
    settings.hostLookup = lookup;
    settings.resolver = lookup;
    settings.httpTransport =
        std::make_shared<ProviderBoundedHTTPTransport>(executor, ProviderBoundedHTTPTransportConfiguration{});
    settings.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", service.port());
    settings.expectedSecurityClass = EndpointSecurityClass::loopbackHTTP;

    RealtimeRunCoordinatorConfiguration<Policy> c;
    c.runID = core::TranscriptionRunID{platform::randomUuid()};
    c.sessionID = platform::randomUuid();
    c.route.origin = settings.origin;
    c.route.rootAbsolutePath = "/v1/realtime";
    c.route.stage = models::ModelStage::transcription;
    c.route.modelID = "fake-transcribe-1";
    c.route.capabilityFingerprint = "fingerprint";
    c.route.providerID = ProviderID{std::string(Policy::Tag::providerID)};
    c.configuration.modelID = "fake-transcribe-1";
    c.configuration.language = core::LanguageTag{"en"};
    c.profileID = models::ModelProfileID{"bench"};
    c.consentGate = std::make_shared<AdmitAll>();
    c.requiresCloudConsent = false;
    c.executor = executor;
    c.transport = std::make_shared<OpenAICompatibleTransport>(settings);
    return Coordinator::make(std::move(c));
}

// Reads a run's events until it ends; returns when it ended.
runtime::Awaitable<Clock::time_point> untilTheEnd(Coordinator::Events events)
{
    try {
        for (;;) {
            auto reading = events.next();
            auto event = co_await std::move(reading);
            if (!event)
                break;
        }
    } catch (...) {
    }
    co_return Clock::now();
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

void BM_RealtimePCM16Data(benchmark::State& state)
{
    std::vector<float> samples(1600);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.05) * 0.5);
    for (auto _ : state)
        benchmark::DoNotOptimize(realtimePCM16Data(samples));
}
BENCHMARK(BM_RealtimePCM16Data)->Unit(benchmark::kMicrosecond);

void BM_AppendAudio(benchmark::State& state)
{
    constexpr int chunks = 3000;  // five minutes of audio
    for (auto _ : state) {
        fake::OpenAIFakeService service(fake::FakeProtocol::compatible);
        boost::asio::io_context io;
        auto [coordinator, events] = makeRun(io.get_executor(), service);
        boost::asio::co_spawn(io, untilTheEnd(std::move(events)), boost::asio::detached);
        runUntilDone(io, coordinator->start());
        std::vector<double> appends;
        appends.reserve(chunks);
        const auto cpuBefore = threadCPUSeconds();
        for (int i = 0; i < chunks; ++i) {
            auto chunk = speechChunk();
            const auto called = Clock::now();
            runUntilDone(io, coordinator->appendAudio(std::move(chunk)));
            appends.push_back(secondsSince(called) * 1e3);
        }
        const auto cpu = threadCPUSeconds() - cpuBefore;
        std::int64_t pulled = 0;
        runUntilDone(io, coordinator->onCoordinator([&pulled](Coordinator& c) { pulled = c.pulledChunks(); }));
        runUntilDone(io, coordinator->shutdown(nullptr));
        state.counters["append_p50_ms"] = percentile(appends, 0.50);
        state.counters["append_p99_ms"] = percentile(appends, 0.99);
        state.counters["cpu_percent_of_core"] = cpu / (chunks * 0.1) * 100.0;
        state.counters["chunks_counted"] = static_cast<double>(pulled);
    }
}
BENCHMARK(BM_AppendAudio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Polls the fence until its drain is no longer open; the time since `begun`.
runtime::Awaitable<double> untilSettled(std::shared_ptr<core::TranscriptionProducerFence> fence,
                                        std::int64_t operationID, Clock::time_point begun)
{
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        const auto snapshot = fence->snapshot(operationID);
        if (!snapshot || snapshot->state != core::TranscriptionProducerFenceSnapshot::State::open)
            co_return secondsSince(begun);
        timer.expires_after(std::chrono::milliseconds(1));
        auto waiting = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(waiting);
    }
}

struct DrainTimes {
    double returned = 0;
    double settled = 0;
    bool retired = false;
};

runtime::Awaitable<DrainTimes> drainUnacknowledged(runtime::Executor executor, std::shared_ptr<Coordinator> coordinator)
{
    auto starting = coordinator->start();
    co_await std::move(starting);
    for (int i = 0; i < 3; ++i) {
        auto appending = coordinator->appendAudio(speechChunk());
        co_await std::move(appending);
    }
    const auto fence = coordinator->producerFence();
    fence->beginDrain({7, 0, 0});
    const auto begun = Clock::now();
    auto settling = runtime::Task<double>::spawn(executor, [fence, begun] { return untilSettled(fence, 7, begun); });
    auto draining = coordinator->drain(7);
    co_await std::move(draining);
    DrainTimes times;
    times.returned = secondsSince(begun);
    auto settled = settling.value();
    times.settled = co_await std::move(settled);
    const auto snapshot = fence->snapshot(7);
    times.retired = snapshot && snapshot->state == core::TranscriptionProducerFenceSnapshot::State::retired;
    auto ending = coordinator->shutdown(nullptr);
    co_await std::move(ending);
    co_return times;
}

void BM_DrainAgainstAServiceThatNeverAcknowledges(benchmark::State& state)
{
    for (auto _ : state) {
        fake::OpenAIFakeService service(fake::FakeProtocol::compatible, "commit-unacknowledged");
        runtime::WorkerPool pool(2);
        std::vector<std::pair<std::shared_ptr<Coordinator>, Coordinator::Events>> runs;
        std::vector<std::future<DrainTimes>> drains;
        for (int i = 0; i < parallelRuns; ++i) {
            runs.push_back(makeRun(pool.executor(), service));
            drains.push_back(boost::asio::co_spawn(
                pool.executor(), drainUnacknowledged(pool.executor(), runs.back().first), boost::asio::use_future));
        }
        std::vector<double> returned;
        std::vector<double> settled;
        int retired = 0;
        for (auto& drain : drains) {
            const auto times = drain.get();
            returned.push_back(times.returned);
            settled.push_back(times.settled);
            retired += times.retired ? 1 : 0;
        }
        state.counters["drain_return_latest_s"] = percentile(returned, 1.0);
        state.counters["drain_expiry_latest_s"] = percentile(settled, 1.0);
        state.counters["drain_expiry_earliest_s"] = percentile(settled, 0.0);
        state.counters["fence_drains_retired"] = retired;
    }
}
BENCHMARK(BM_DrainAgainstAServiceThatNeverAcknowledges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

runtime::Awaitable<double> restartLateReconfirm(runtime::Executor executor, std::shared_ptr<Coordinator> coordinator,
                                                Coordinator::Events events)
{
    auto ending = runtime::Task<Clock::time_point>::spawn(
        executor, [events = std::make_shared<Coordinator::Events>(std::move(events))]() mutable {
            return untilTheEnd(std::move(*events));
        });
    auto starting = coordinator->start();
    co_await std::move(starting);
    const auto called = Clock::now();
    auto restarting = coordinator->restartForSourceEpoch(1, 0);
    co_await std::move(restarting);
    auto ended = ending.value();
    const auto end = co_await std::move(ended);
    co_return std::chrono::duration<double>(end - called).count();
}

void BM_RestartWhoseServiceConfirmsLate(benchmark::State& state)
{
    for (auto _ : state) {
        // A service each: the fake counts every connection after its first as a reconnect.
        std::vector<std::unique_ptr<fake::OpenAIFakeService>> services;
        runtime::WorkerPool pool(2);
        std::vector<std::future<double>> restarts;
        for (int i = 0; i < parallelRuns; ++i) {
            services.push_back(
                std::make_unique<fake::OpenAIFakeService>(fake::FakeProtocol::compatible, "late-reconfirm"));
            auto [coordinator, events] = makeRun(pool.executor(), *services.back());
            restarts.push_back(boost::asio::co_spawn(
                pool.executor(), restartLateReconfirm(pool.executor(), coordinator, std::move(events)),
                boost::asio::use_future));
        }
        std::vector<double> ends;
        for (auto& restart : restarts)
            ends.push_back(restart.get());
        state.counters["restart_end_latest_s"] = percentile(ends, 1.0);
        state.counters["restart_end_earliest_s"] = percentile(ends, 0.0);
    }
}
BENCHMARK(BM_RestartWhoseServiceConfirmsLate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestartAgainstAPromptService(benchmark::State& state)
{
    constexpr int restarts = 20;
    for (auto _ : state) {
        fake::OpenAIFakeService service(fake::FakeProtocol::compatible);
        boost::asio::io_context io;
        auto [coordinator, events] = makeRun(io.get_executor(), service);
        boost::asio::co_spawn(io, untilTheEnd(std::move(events)), boost::asio::detached);
        runUntilDone(io, coordinator->start());
        std::vector<double> live;
        int ready = 0;
        for (int i = 1; i <= restarts; ++i) {
            const auto called = Clock::now();
            runUntilDone(io, coordinator->restartForSourceEpoch(i, 0));
            live.push_back(secondsSince(called) * 1e3);
            bool isReady = false;
            runUntilDone(io, coordinator->onCoordinator([&isReady](Coordinator& c) {
                isReady = c.sessionReady() && !c.terminated();
            }));
            ready += isReady ? 1 : 0;
        }
        runUntilDone(io, coordinator->shutdown(nullptr));
        state.counters["restart_live_p50_ms"] = percentile(live, 0.50);
        state.counters["restart_live_p99_ms"] = percentile(live, 0.99);
        state.counters["restarts_live"] = ready;
    }
}
BENCHMARK(BM_RestartAgainstAPromptService)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
