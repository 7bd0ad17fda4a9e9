#pragma once
// A capture service over fake producers, a fake source-control gate and a manual clock, run on the
// test's own thread. Blocking producer calls still run on threads of their own.

#include "capture/service/system_capture_service.hpp"
#include "capture/support/fake_producer.hpp"
#include "capture/support/fake_source_control_gate.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::capture::testing {

using namespace std::chrono_literals;

inline constexpr auto startTimeout = 10s;
inline constexpr auto stopTimeout = 3s;

struct HarnessOptions {
    bool withControlGate = true;
    std::function<int(std::function<void()>)> installDefaultInputListener;
};

class ServiceHarness {
public:
    explicit ServiceHarness(HarnessOptions options = {})
    {
        SystemCaptureService::Configuration configuration;
        configuration.makeProducer = [this](AudioSource source) {
            sources.push_back(source);
            return producers.make();
        };
        configuration.producerStartTimeout = startTimeout;
        configuration.producerStopTimeout = stopTimeout;
        if (options.withControlGate) {
            configuration.generationGate = gate;
            configuration.makeSourceProducer = [this](const CaptureRecipe& recipe) {
                recipes.push_back(recipe);
                return producers.make();
            };
        }
        configuration.installDefaultInputListener = std::move(options.installDefaultInputListener);
        service = SystemCaptureService::make(main.executor(), clock, std::move(configuration));
    }

    ~ServiceHarness()
    {
        // Nothing may still run on a producer thread when the executor goes away.
        producers.releaseAll();
        main.run(service->stop());
        eventually([&] { return service->blockingCallsOutstanding() == 0 && abandoned() == 0; });
    }

    template <class T>
    T run(runtime::Awaitable<T> work)
    {
        return main.run(std::move(work));
    }

    // Starts `makeWork()` on the test thread's executor without waiting for it; its value, if
    // any, is dropped (await() gives its error).
    template <class F>
    runtime::Task<void> spawn(F makeWork)
    {
        return runtime::Task<void>::spawn(
            main.executor(), [makeWork = std::move(makeWork)]() -> runtime::Awaitable<void> { co_await makeWork(); });
    }

    void await(const runtime::Task<void>& task) { main.run(task.value()); }

    // Runs the handlers that are ready now, and those they make ready.
    void settle()
    {
        while (main.context().poll() > 0)
            main.context().restart();
        main.context().restart();
    }

    // Runs the test thread's executor (and lets producer threads progress) until `done` holds.
    void eventually(const std::function<bool()>& done)
    {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        settle();
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition never held";
            std::this_thread::sleep_for(1ms);
            settle();
        }
    }

    // Waits until `sleepers` deadlines are parked on the manual clock (earlier races' deadlines
    // have been withdrawn by then), then moves it on.
    void advanceOnceSleeping(std::chrono::nanoseconds by, std::size_t sleepers = 1)
    {
        eventually([&] { return clock->sleeperCount() >= sleepers; });
        clock->advance(by);
    }

    std::int64_t abandoned() { return run(service->outstandingAbandoned()); }
    CaptureRuntimeState runtimeState() { return run(service->runtimeState()); }

    std::shared_ptr<FakeProducer> producer(std::size_t number) { return producers.at(number - 1); }

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeSourceControlGate> gate = std::make_shared<FakeSourceControlGate>();
    FakeProducerFactory producers;
    std::vector<AudioSource> sources;
    std::vector<CaptureRecipe> recipes;
    std::shared_ptr<SystemCaptureService> service;
};

// Expects `work` to fail with captureSetupFailed carrying `reason`.
template <class T>
void expectSetupFailure(ServiceHarness& harness, runtime::Awaitable<T> work, const std::string& reason)
{
    try {
        harness.run(std::move(work));
        ADD_FAILURE() << "expected captureSetupFailed: " << reason;
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.code(), CaptureError::Code::captureSetupFailed);
        EXPECT_EQ(error.text(), reason);
    }
}

// Everything left in a stream that has been finished: its chunks in order.
inline std::vector<AudioChunk> drain(ServiceHarness& harness, ChunkStream& stream)
{
    std::vector<AudioChunk> chunks;
    while (auto chunk = harness.run(stream.next()))
        chunks.push_back(std::move(*chunk));
    return chunks;
}

inline bool isMarker(const AudioChunk& chunk) { return chunk.drainBoundaryID.has_value(); }

}  // namespace velmora::capture::testing
