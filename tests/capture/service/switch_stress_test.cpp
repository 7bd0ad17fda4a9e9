// Many two-phase switches while every producer delivers audio from threads of its own as fast as it
// can, to a reader far slower than the producers: the stream drops audio under the backlog, yet it
// must never lose a boundary marker, carry an old source's chunk after one, or carry a new source's
// chunk emitted before its activation.

#include "service_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::capture::testing {
namespace {

using Kind = SourceControlOperationKind;

// Spins until `done` holds: the producers run on threads of their own, so their progress is the event.
void until(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the producers made no progress";
        std::this_thread::yield();
    }
}

TEST(CaptureServiceSwitchStress, NoChunkCrossesABoundaryOrPrecedesItsActivationUnderBacklog)
{
    constexpr int switches = 150;
    constexpr int readsPerSwitch = 10;  // a third of what each source delivers at least
    ServiceHarness h;
    const CaptureRecipe recipe{CaptureRecipe::AllSystemAudio{1}};

    // Two pump threads keep every producer made so far delivering (a stopped one just refuses).
    std::atomic<bool> pumping{true};
    std::vector<std::thread> pumps;
    for (int t = 0; t < 2; ++t) {
        pumps.emplace_back([&] {
            while (pumping) {
                for (const auto& producer : h.producers.all())
                    producer->emitChunk();
                std::this_thread::yield();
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

    // The reader, on a thread of its own, takes a chunk only when the test hands it a permit.
    std::counting_semaphore<> permits(0);
    std::vector<AudioChunk> received;
    boost::asio::io_context readerContext;
    boost::asio::co_spawn(
        readerContext,
        [&]() -> runtime::Awaitable<void> {
            for (;;) {
                permits.acquire();
                auto chunk = co_await stream.next();
                if (!chunk)
                    break;
                received.push_back(std::move(*chunk));
            }
        },
        boost::asio::detached);
    std::thread reader([&] { readerContext.run(); });

    for (int i = 1; i <= switches; ++i) {
        const auto active = h.producers.at(h.producers.count() - 1);
        const auto activated = emittedBeforeActivation.at(active->number());
        until([&] { return active->emitted() >= activated + 3 * readsPerSwitch; });  // audio flows
        h.run(h.service->closeActiveProducerForSwitch(i));
        const Uuid next = platform::randomUuid();
        lease = h.gate->issueLease(Kind::explicitSwitch, current, next);
        token = h.run(h.service->prepareSwitchProducer(recipe, lease));
        const auto prepared = h.producers.at(h.producers.count() - 1);
        until([&] { return prepared->emitted() >= 2; });  // the new source runs, held back
        emittedBeforeActivation[prepared->number()] = prepared->emitted();
        h.run(h.service->activateSwitchedProducer(token, lease));
        h.gate->setActiveAssignment(next);
        current = next;
        permits.release(readsPerSwitch);
    }
    h.run(h.service->stop());
    permits.release(1'000'000);  // drain what is left
    reader.join();
    pumping = false;
    for (auto& pump : pumps)
        pump.join();

    // Segment k (after marker k) may hold only producer k + 1's audio, emitted after its activation.
    std::int64_t segment = 0;
    std::map<int, std::vector<std::int64_t>> perProducer;  // the emission numbers each delivered
    for (const auto& chunk : received) {
        if (isMarker(chunk)) {
            ASSERT_EQ(chunk.drainBoundaryID, segment + 1) << "markers arrive in order, none dropped";
            ++segment;
            continue;
        }
        const int producer = static_cast<int>(*chunk.sourceEpoch);
        ASSERT_EQ(producer, segment + 1) << "a chunk of producer " << producer << " after marker " << segment;
        const auto emission = static_cast<std::int64_t>(chunk.samples.at(0));
        ASSERT_GE(emission, emittedBeforeActivation.at(producer))
            << "producer " << producer << " delivered audio emitted before its activation";
        perProducer[producer].push_back(emission);
    }
    EXPECT_EQ(segment, switches);
    // The reader fell behind: some producer's delivered audio has gaps where the backlog was dropped.
    const bool dropped = std::any_of(perProducer.begin(), perProducer.end(), [](const auto& entry) {
        const auto& numbers = entry.second;
        return !numbers.empty() && numbers.back() - numbers.front() + 1 > static_cast<std::int64_t>(numbers.size());
    });
    EXPECT_TRUE(dropped) << "the reader kept up: the run did not test the backlog";
    EXPECT_GT(perProducer.size(), 1u);
    EXPECT_EQ(h.producers.runningCount(), 0u);
}

}  // namespace
}  // namespace velmora::capture::testing
