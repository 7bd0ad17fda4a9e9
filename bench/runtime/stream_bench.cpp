// Throughput of AsyncStream under the newest-N policy, the buffering the caption pipeline uses for
// its audio (newest 600) and volatile-update (newest 1) streams.
#include "runtime/async_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

namespace {

namespace asio = boost::asio;
using velmora::runtime::AsyncStream;
using velmora::runtime::Awaitable;
using velmora::runtime::BufferingPolicy;

struct Chunk {
    std::int64_t sequence;
    float samples[32];
};

Awaitable<void> consume(AsyncStream<Chunk>& stream, std::int64_t& received)
{
    while (auto chunk = co_await stream.next()) {
        benchmark::DoNotOptimize(chunk->sequence);
        ++received;
    }
}

// One thread: a burst of yields into newest(capacity), then the consumer drains what was kept.
void yieldThenDrain(benchmark::State& state)
{
    const auto capacity = static_cast<std::size_t>(state.range(0));
    const auto burst = state.range(1);
    std::int64_t items = 0;
    for (auto _ : state) {
        asio::io_context io;
        auto [stream, continuation] = AsyncStream<Chunk>::make(BufferingPolicy::newest(capacity));
        for (std::int64_t i = 0; i < burst; ++i)
            continuation.yield(Chunk{i, {}});
        continuation.finish();
        std::int64_t received = 0;
        asio::co_spawn(io, consume(stream, received), asio::detached);
        io.run();
        items += burst;
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(yieldThenDrain)->Args({600, 600})->Args({600, 6000})->Args({1, 6000});

// A producer thread yielding while a consumer coroutine awaits next() on another thread: each
// element is either handed over (often to a parked consumer) or dropped by the policy.
void producerConsumer(benchmark::State& state)
{
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr std::int64_t count = 100'000;
    std::int64_t delivered = 0;
    for (auto _ : state) {
        asio::io_context io;
        auto [stream, continuation] = AsyncStream<Chunk>::make(BufferingPolicy::newest(capacity));
        std::int64_t received = 0;
        asio::co_spawn(io, consume(stream, received), asio::detached);
        std::jthread producer([c = std::move(continuation)] {
            for (std::int64_t i = 0; i < count; ++i)
                c.yield(Chunk{i, {}});
            c.finish();
        });
        io.run();
        delivered += received;
    }
    state.SetItemsProcessed(count * state.iterations());
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered) / state.iterations());
}
BENCHMARK(producerConsumer)->Arg(600)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The park-and-resume path: every element finds the consumer waiting.
void handOffToWaitingConsumer(benchmark::State& state)
{
    asio::io_context io;
    auto [stream, continuation] = AsyncStream<Chunk>::make(BufferingPolicy::newest(600));
    std::int64_t received = 0;
    asio::co_spawn(io, consume(stream, received), asio::detached);
    io.poll();
    std::int64_t i = 0;
    for (auto _ : state) {
        continuation.yield(Chunk{i++, {}});
        io.poll();
    }
    continuation.finish();
    io.run();
    state.SetItemsProcessed(received);
}
BENCHMARK(handOffToWaitingConsumer);

}  // namespace

BENCHMARK_MAIN();
