#include "providers/openai/realtime/first_result.hpp"

#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::providers::openai {
namespace {

using namespace std::chrono_literals;
using Failure = OpenAICompatibleRealtimeTranscriptionFailure;
using Box = OpenAICompatibleRealtimeFirstResult<bool>;

// What one wait ended with: "true", "false", or the failure case.
std::string outcomeOf(std::exception_ptr error, std::optional<bool> value)
{
    if (!error)
        return *value ? "true" : "false";
    try {
        std::rethrow_exception(error);
    } catch (const RealtimeTranscriptionFailure& failure) {
        return failure.what();
    } catch (...) {
        return "other";
    }
}

struct FirstResultTest : ::testing::Test {
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock =
        std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    std::shared_ptr<Box> box = Box::make(main.executor(), clock);

    runtime::Task<std::string> waitFor(runtime::BootClock::duration timeout)
    {
        return runtime::Task<std::string>::spawn(main.executor(),
                                                 [box = box, timeout]() -> runtime::Awaitable<std::string> {
                                                     try {
                                                         auto waiting = box->wait(timeout);
                                                         co_return outcomeOf(nullptr, co_await std::move(waiting));
                                                     } catch (...) {
                                                         co_return outcomeOf(std::current_exception(), std::nullopt);
                                                     }
                                                 });
    }
    std::string valueOf(const runtime::Task<std::string>& task) { return main.run(task.value()); }
};

TEST_F(FirstResultTest, TheFirstResultWinsForEveryWaiterBeforeAndAfter)
{
    auto early = waitFor(10s);
    ASSERT_TRUE(main.runUntil([&] { return box->waiterCount() == 1; }));
    box->resolve(true);
    box->resolve(std::make_exception_ptr(Failure(Failure::Case::timedOut)));
    EXPECT_EQ(valueOf(early), "true");
    EXPECT_EQ(valueOf(waitFor(10s)), "true");
    EXPECT_EQ(valueOf(waitFor(0s)), "true");  // a resolved box answers even a zero time limit

    auto failed = Box::make(main.executor(), clock);
    failed->resolve(std::make_exception_ptr(Failure(Failure::Case::connectionFailure)));
    failed->resolve(true);
    EXPECT_EQ(main.run([](std::shared_ptr<Box> b) -> runtime::Awaitable<std::string> {
        try {
            auto waiting = b->wait(1s);
            co_return outcomeOf(nullptr, co_await std::move(waiting));
        } catch (...) {
            co_return outcomeOf(std::current_exception(), std::nullopt);
        }
    }(failed)),
              "connectionFailure");
}

TEST_F(FirstResultTest, AZeroTimeLimitOnAnUnresolvedBoxIsAProtocolViolation)
{
    EXPECT_EQ(valueOf(waitFor(0s)), "protocolViolation");
    EXPECT_FALSE(box->isResolved());
}

TEST_F(FirstResultTest, AWaiterAlreadyCancelledGetsCancelledWithoutSuspending)
{
    runtime::OneShot<void> release;
    std::optional<std::string> outcome;
    bool parked = false;
    auto task = runtime::Task<void>::spawn(main.executor(), [&]() -> runtime::Awaitable<void> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        parked = true;
        co_await release.waitUncancellable();
        try {
            auto waiting = box->wait(10s);
            outcome = outcomeOf(nullptr, co_await std::move(waiting));
        } catch (...) {
            outcome = outcomeOf(std::current_exception(), std::nullopt);
        }
    });
    ASSERT_TRUE(main.runUntil([&] { return parked; }));
    task.cancel();
    main.run([]() -> runtime::Awaitable<void> { co_return; }());  // the cancellation reaches the body
    release.complete();
    ASSERT_TRUE(main.runUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, "cancelled");
    EXPECT_FALSE(box->isResolved());
}

TEST_F(FirstResultTest, EachWaiterHasItsOwnTimeLimitAndCancellation)
{
    auto short_ = waitFor(2s);
    auto long_ = waitFor(5s);
    auto cancelled = waitFor(5s);
    ASSERT_TRUE(main.runUntil([&] { return box->waiterCount() == 3 && clock->sleeperCount() == 3; }));
    clock->advance(2s);
    EXPECT_EQ(valueOf(short_), "protocolViolation");
    cancelled.cancel();
    EXPECT_EQ(valueOf(cancelled), "cancelled");
    EXPECT_EQ(box->waiterCount(), 1u);
    clock->advance(1s);
    box->resolve(true);
    EXPECT_EQ(valueOf(long_), "true");
    EXPECT_EQ(box->waiterCount(), 0u);
}

// Many waiters on several threads, some cancelled, racing one resolution: each ends exactly once.
TEST(FirstResultConcurrencyTest, EveryWaiterIsResumedExactlyOnce)
{
    auto clock = std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    runtime::WorkerPool pool(4);
    runtime::TestMainThread main;
    main.joinBeforeShutdown(pool);
    auto box = Box::make(pool.executor(), clock);
    constexpr int waiters = 2000;
    std::atomic<int> started{0};
    std::atomic<int> resumed{0};
    std::atomic<int> values{0};
    std::atomic<int> cancellations{0};
    std::vector<runtime::Task<void>> tasks;
    for (int i = 0; i < waiters; ++i) {
        tasks.push_back(runtime::Task<void>::spawn(pool.executor(), [&, box]() -> runtime::Awaitable<void> {
            ++started;
            try {
                auto waiting = box->wait(1h);
                co_await std::move(waiting);
                ++values;
            } catch (const RealtimeTranscriptionFailure& failure) {
                if (failure.value() == Failure::Case::cancelled)
                    ++cancellations;
            } catch (...) {
            }
            ++resumed;
        }));
    }
    std::thread canceller([&] {
        for (int i = 0; i < waiters; i += 3)
            tasks[i].cancel();
    });
    std::thread resolver([&] { box->resolve(true); });
    canceller.join();
    resolver.join();
    // A task cancelled before its body started never waits at all.
    ASSERT_TRUE(main.runUntil([&] { return std::ranges::all_of(tasks, [](const auto& t) { return t.isDone(); }); }));
    pool.join();
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(resumed.load(), started.load());
    EXPECT_EQ(values.load() + cancellations.load(), started.load());
    EXPECT_GE(values.load(), waiters - (waiters + 2) / 3);
}

}  // namespace
}  // namespace velmora::providers::openai
