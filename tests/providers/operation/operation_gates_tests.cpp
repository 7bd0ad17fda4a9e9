#include "providers/operation/generation_gate.hpp"
#include "providers/operation/race_gate.hpp"

#include "runtime/executors.hpp"
#include "runtime/task.hpp"
#include "runtime/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::providers {
namespace {

constexpr auto maxGeneration = std::numeric_limits<std::uint64_t>::max();

TEST(ProviderOperationGenerationGate, CurrencyAcrossAdvanceAndAbandon)
{
    ProviderOperationGenerationGate gate(5);
    EXPECT_TRUE(gate.isCurrent(5));
    EXPECT_FALSE(gate.isCurrent(4));
    EXPECT_FALSE(gate.isCurrent(6));

    gate.advance();
    EXPECT_FALSE(gate.isCurrent(5));
    EXPECT_TRUE(gate.isCurrent(6));
    EXPECT_FALSE(gate.isAbandoned());

    gate.abandon();
    EXPECT_TRUE(gate.isAbandoned());
    EXPECT_EQ(gate.generation(), 7u);
    for (std::uint64_t generation : {6u, 7u, 8u})
        EXPECT_FALSE(gate.isCurrent(generation)) << generation;

    // Abandoning again moves the generation on and stays abandoned.
    gate.abandon();
    EXPECT_EQ(gate.generation(), 8u);
    EXPECT_TRUE(gate.isAbandoned());
    gate.advance();
    EXPECT_FALSE(gate.isCurrent(gate.generation()));
}

TEST(ProviderOperationGenerationGate, GenerationWrapsAtTheTop)
{
    ProviderOperationGenerationGate advanced(maxGeneration);
    EXPECT_TRUE(advanced.isCurrent(maxGeneration));
    advanced.advance();
    EXPECT_TRUE(advanced.isCurrent(0));
    EXPECT_FALSE(advanced.isCurrent(maxGeneration));

    ProviderOperationGenerationGate abandoned(maxGeneration);
    abandoned.abandon();
    EXPECT_EQ(abandoned.generation(), 0u);
    EXPECT_FALSE(abandoned.isCurrent(0));
}

struct RaceGateTest : ::testing::Test {
    runtime::TestMainThread main;

    // Runs every handler that is ready, so that a spawned waiter has parked.
    void drain()
    {
        main.context().restart();
        main.context().poll();
    }

    template <class T>
    runtime::Task<T> waitOn(ProviderOperationRaceGate<T> gate)
    {
        return runtime::Task<T>::spawn(main.executor(), [gate] { return gate.wait(); });
    }
};

TEST_F(RaceGateTest, ASettlementBeforeTheWaitIsDeliveredAtOnce)
{
    ProviderOperationRaceGate<int> valueFirst;
    EXPECT_TRUE(valueFirst.resolve(1));
    EXPECT_FALSE(valueFirst.resolve(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(main.run(valueFirst.wait()), 1);

    ProviderOperationRaceGate<int> errorFirst;
    EXPECT_TRUE(errorFirst.resolve(std::make_exception_ptr(std::out_of_range("first"))));
    EXPECT_FALSE(errorFirst.resolve(2));
    EXPECT_THROW(main.run(errorFirst.wait()), std::out_of_range);
}

TEST_F(RaceGateTest, OnlyTheFirstSettlementReachesAParkedWaiter)
{
    ProviderOperationRaceGate<int> gate;
    auto waiter = waitOn(gate);
    drain();
    EXPECT_FALSE(waiter.isDone());

    struct Marker : std::exception {};
    EXPECT_TRUE(gate.resolve(std::make_exception_ptr(Marker{})));
    EXPECT_FALSE(gate.resolve(3));
    // The waiter is resumed by throwing the very error it was settled with.
    EXPECT_THROW(main.run(waiter.value()), Marker);
}

TEST_F(RaceGateTest, CallerCancellationRunsTheHookAndTheWaitGoesOnToTheSettlement)
{
    ProviderOperationRaceGate<int> gate;
    int hookRuns = 0;
    std::function<void()> hook = [&] {
        ++hookRuns;
        gate.resolve(-1);
    };
    auto waiter = runtime::Task<int>::spawn(main.executor(), [gate, hook] { return gate.wait(hook); });
    drain();
    EXPECT_EQ(hookRuns, 0);
    waiter.cancel();
    // A cancelled wait still delivers the settlement that the hook brought about.
    EXPECT_EQ(main.run(waiter.value()), -1);
    EXPECT_EQ(hookRuns, 1);
}

TEST_F(RaceGateTest, ASecondWaitIsRefused)
{
    ProviderOperationRaceGate<int> gate;
    gate.resolve(4);
    EXPECT_EQ(main.run(gate.wait()), 4);
    EXPECT_THROW(main.run(gate.wait()), std::logic_error);
}

// Many gates, each settled by several threads at once: every waiter resumes exactly once, with the
// settlement that won.
TEST(RaceGateConcurrency, TenThousandGatesSettledFromManyThreadsResumeOnce)
{
    constexpr int gates = 10'000;
    constexpr int settlers = 4;
    runtime::WorkerPool waiters(4);
    std::vector<ProviderOperationRaceGate<int>> races(gates);
    std::vector<std::atomic<int>> resumed(gates);
    std::vector<std::atomic<int>> delivered(gates);
    std::vector<std::atomic<int>> winner(gates);
    std::atomic<int> parked{0};
    for (int i = 0; i < gates; ++i) {
        winner[i] = -1;
        delivered[i] = -1;
    }

    for (int i = 0; i < gates; ++i) {
        auto wait = [&, i]() -> runtime::Awaitable<void> {
            auto waiting = races[i].wait();
            parked.fetch_add(1);
            delivered[i] = co_await std::move(waiting);
            resumed[i].fetch_add(1);
        };
        runtime::Task<void>::spawn(waiters.executor(), std::move(wait));
    }

    std::vector<std::thread> threads;
    for (int settler = 0; settler < settlers; ++settler) {
        threads.emplace_back([&, settler] {
            for (int i = 0; i < gates; ++i) {
                if (races[i].resolve(settler)) {
                    int none = -1;
                    EXPECT_TRUE(winner[i].compare_exchange_strong(none, settler));
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    waiters.join();

    EXPECT_EQ(parked.load(), gates);
    for (int i = 0; i < gates; ++i) {
        ASSERT_EQ(resumed[i].load(), 1) << i;
        ASSERT_NE(winner[i].load(), -1) << i;
        ASSERT_EQ(delivered[i].load(), winner[i].load()) << i;
    }
}

} // namespace
} // namespace velmora::providers
