// Many two-phase switches while every producer delivers audio from threads of its own as fast as it
// can: the stream must never carry an old source's chunk after the boundary marker, nor a new
// source's chunk emitted before its activation.

#include "service_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::capture::testing {
namespace {

using Kind = SourceControlOperationKind;

TEST(CaptureServiceSwitchStress, NoChunkCrossesABoundaryOrPrecedesItsActivation)
{
    constexpr int switches = 150;
    ServiceHarness h;
    const CaptureRecipe recipe{CaptureRecipe::AllSystemAudio{1}};

    // Two pump threads keep every producer made so far delivering (a stopped one just refuses).
    std::atomic<bool> pumping{true};
    std::vector<std::thread> pumps;
    for (int t = 0; t < 2; ++t) {
        pumps.emplace_back([&] {
            while (pumping) {
                for (const auto& producer : h.producers.all()) producer->emitChunk();
                // Brief pauses keep the reader ahead of the stream's buffer limit.
                std::this_thread::sleep_for(std::chrono::microseconds(10));
            }
        });
    }

    Uuid current = platform::randomUuid();
    auto lease = h.gate->issueLease(Kind::initialStart, std::nullopt, current);
    auto token = h.run(h.service->prepareInitialProducer(recipe, lease));
    std::map<int, std::int64_t> emittedBeforeActivation;  // producer number -> count
    emittedBeforeActivation[1] = h.producer(1)->emitted();
    auto stream = h.run(h.service->activatePreparedProducer(token, lease));
    h.gate->setActiveAssignment(current);

    // The reader runs on a thread of its own so that it keeps up with the pumps.
    std::vector<AudioChunk> received;
    boost::asio::io_context readerContext;
    boost::asio::co_spawn(
        readerContext,
        [&]() -> runtime::Awaitable<void> {
            while (auto chunk = co_await stream.next()) received.push_back(std::move(*chunk));
        },
        boost::asio::detached);
    std::thread reader([&] { readerContext.run(); });

    for (int i = 1; i <= switches; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // let audio flow
        h.run(h.service->closeActiveProducerForSwitch(i));
        const Uuid next = platform::randomUuid();
        lease = h.gate->issueLease(Kind::explicitSwitch, current, next);
        token = h.run(h.service->prepareSwitchProducer(recipe, lease));
        const auto prepared = h.producers.at(h.producers.count() - 1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // the new source runs, held back
        emittedBeforeActivation[prepared->number()] = prepared->emitted();
        h.run(h.service->activateSwitchedProducer(token, lease));
        h.gate->setActiveAssignment(next);
        current = next;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    h.run(h.service->stop());
    reader.join();
    pumping = false;
    for (auto& pump : pumps) pump.join();

    // Segment k (after marker k) may hold only producer k + 1's audio, emitted after its activation.
    std::int64_t segment = 0;
    std::map<int, std::size_t> perProducer;
    for (const auto& chunk : received) {
        if (isMarker(chunk)) {
            ASSERT_EQ(chunk.drainBoundaryID, segment + 1) << "markers arrive in order, none dropped";
            ++segment;
            continue;
        }
        const int producer = static_cast<int>(*chunk.sourceEpoch);
        ASSERT_EQ(producer, segment + 1) << "a chunk of producer " << producer << " after marker " << segment;
        ASSERT_GE(static_cast<std::int64_t>(chunk.samples.at(0)), emittedBeforeActivation.at(producer))
            << "producer " << producer << " delivered audio emitted before its activation";
        ++perProducer[producer];
    }
    EXPECT_EQ(segment, switches);
    // The run exercised the race: most sources delivered audio.
    EXPECT_GT(perProducer.size(), static_cast<std::size_t>(switches / 2));
    EXPECT_EQ(h.producers.runningCount(), 0u);
}

}  // namespace
}  // namespace velmora::capture::testing
