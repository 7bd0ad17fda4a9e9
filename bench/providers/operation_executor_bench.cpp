// Cost of running one provider operation through the executor: the path of every audio append of a
// streaming transcription run (one race gate, an attempt task and a deadline timer per attempt).
#include "providers/operation/operation_executor.hpp"

#include "runtime/executors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace velmora::providers;
using velmora::runtime::Awaitable;

ProviderOperationEnvelope appendEnvelope(const velmora::runtime::Clock& clock, boost::uuids::random_generator& uuid)
{
    ProviderOperationEnvelope envelope;
    envelope.providerID = ProviderID{"velmora.external-compatible.v1"};
    envelope.stage = velmora::models::ModelStage::transcription;
    envelope.operationKind = ProviderOperationKind::realtimeAppend;
    envelope.operationID = uuid();
    envelope.logicalRequestID = uuid();
    envelope.attemptID = uuid();
    envelope.modelID = "model";
    envelope.routeFingerprint = "fingerprint";
    envelope.rootAbsolutePath = "/";
    envelope.absoluteDeadline = clock.now() + 10s;
    return envelope;
}

// Appends one after another from one coroutine; attempts and timers run on a two-thread pool.
void sequentialAppends(benchmark::State& state)
{
    velmora::runtime::WorkerPool pool(2);
    auto clock = std::make_shared<velmora::runtime::SystemClock>();
    ProviderOperationExecutor executor(pool.executor(), clock);
    boost::asio::io_context io;
    boost::uuids::random_generator uuid;
    const auto batch = state.range(0);
    auto append = [](ProviderOperationEnvelope) -> Awaitable<ProviderOperationAttemptResult<std::monostate>> {
        co_return std::monostate{};
    };
    for (auto _ : state) {
        auto run = [&]() -> Awaitable<void> {
            for (std::int64_t i = 0; i < batch; ++i) {
                auto gate = std::make_shared<ProviderOperationGenerationGate>(0);
                auto executing = executor.execute(appendEnvelope(*clock, uuid), gate, nullptr, append);
                auto execution = co_await std::move(executing);
                benchmark::DoNotOptimize(execution.attemptCount);
            }
        };
        auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
        io.restart();
        io.run();
        done.get();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(sequentialAppends)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
