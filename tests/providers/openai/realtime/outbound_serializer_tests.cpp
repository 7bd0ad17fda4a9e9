#include "providers/openai/realtime/outbound_serializer.hpp"

#include "providers/failure/operation_failure.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::providers::openai {
namespace {

using namespace std::chrono_literals;
using Ticket = OpenAIRealtimeOutboundTicket;

std::string outcomeOf(std::exception_ptr error)
{
    if (!error)
        return "ok";
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationExecutorError& e) {
        return e.value == ProviderOperationExecutorError::Case::abandoned ? "abandoned" : "executor";
    } catch (const ProviderOperationFailure& e) {
        return e.what();
    } catch (const runtime::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("error:") + e.what();
    }
}

struct OutboundSerializerTest : ::testing::Test {
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock =
        std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    std::shared_ptr<OpenAIRealtimeOutboundSerializer> serializer =
        OpenAIRealtimeOutboundSerializer::make(main.executor(), 7, clock);
    std::vector<std::uint64_t> started;
    std::map<std::uint64_t, runtime::OneShot<void>> holds;

    ~OutboundSerializerTest() override
    {
        for (auto& [sequence, hold] : holds)
            hold.complete();
    }

    // An operation that records its start and finishes when the test releases it; `failWith`
    // makes it throw instead.
    OpenAIRealtimeOutboundSerializer::Operation held(std::uint64_t sequence, std::string failWith = "")
    {
        auto hold = holds[sequence];
        return [this, sequence, hold, failWith]() -> runtime::Awaitable<void> {
            started.push_back(sequence);
            auto waiting = hold.waitUncancellable();
            co_await std::move(waiting);
            if (!failWith.empty())
                throw std::runtime_error(failWith);
        };
    }

    runtime::Task<std::string> submit(Ticket ticket, OpenAIRealtimeOutboundSerializer::Operation operation)
    {
        return runtime::Task<std::string>::spawn(
            main.executor(), [s = serializer, ticket, operation]() -> runtime::Awaitable<std::string> {
                try {
                    auto submitting = s->submit(ticket, operation);
                    co_await std::move(submitting);
                    co_return "ok";
                } catch (...) {
                    co_return outcomeOf(std::current_exception());
                }
            });
    }
    runtime::Task<std::string> submit(std::uint64_t sequence) { return submit({7, sequence}, held(sequence)); }

    std::string outcome(const runtime::Task<std::string>& task) { return main.run(task.value()); }
    void settle()
    {
        main.run([]() -> runtime::Awaitable<void> { co_return; }());
    }
    bool startedIs(std::vector<std::uint64_t> expected)
    {
        return main.runUntil([&] { return started == expected; }, 2s);
    }
    void release(std::uint64_t sequence) { holds[sequence].complete(); }
};

TEST_F(OutboundSerializerTest, RunsInTicketOrderWhateverTheSubmissionOrder)
{
    auto two = submit(2);
    auto zero = submit({7, 0}, held(0, "refused"));
    auto one = submit(1);
    ASSERT_TRUE(startedIs({0}));
    release(0);
    EXPECT_EQ(outcome(zero), "error:refused");
    ASSERT_TRUE(startedIs({0, 1}));
    release(2);  // released early: must not run before 1 has finished
    settle();
    EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 1}));
    release(1);
    EXPECT_EQ(outcome(one), "ok");
    EXPECT_EQ(outcome(two), "ok");
    EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST_F(OutboundSerializerTest, ATicketCancelledBeforeSubmissionIsSkippedForGood)
{
    main.run(serializer->cancel({7, 1}));
    auto zero = submit(0);
    auto two = submit(2);
    release(0);
    release(2);
    EXPECT_EQ(outcome(zero), "ok");
    EXPECT_EQ(outcome(two), "ok");
    EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(outcome(submit(1)), "abandoned");
}

TEST_F(OutboundSerializerTest, ASubmitterCancelledWhileWaitingIsAbandonedAtOnceAndNeverRuns)
{
    auto zero = submit(0);
    auto one = submit(1);
    auto two = submit(2);
    ASSERT_TRUE(startedIs({0}));
    one.cancel();
    EXPECT_EQ(outcome(one), "abandoned");
    release(0);
    release(2);
    EXPECT_EQ(outcome(zero), "ok");
    EXPECT_EQ(outcome(two), "ok");
    EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 2}));
}

TEST_F(OutboundSerializerTest, ACancelledSendAlreadyOnTheWireHoldsTheNextUntilItsEgressEnds)
{
    const auto gate = serializer->egressGate();
    std::optional<bool> ended;
    runtime::OneShot<void> wireReturns;
    auto zero = submit({7, 0}, [&]() -> runtime::Awaitable<void> {
        started.push_back(0);
        EXPECT_TRUE(gate->beginEgress({7, 0}, clock->now() + 1s));
        auto writing = wireReturns.waitUncancellable();
        co_await std::move(writing);
        ended = gate->endEgress({7, 0});
    });
    auto one = submit(1);
    ASSERT_TRUE(startedIs({0}));
    main.run(serializer->cancel({7, 0}));
    EXPECT_EQ(outcome(zero), "abandoned");
    settle();
    EXPECT_EQ(started, (std::vector<std::uint64_t>{0}));
    wireReturns.complete();
    ASSERT_TRUE(main.runUntil([&] { return ended.has_value(); }));
    EXPECT_TRUE(*ended);
    settle();
    EXPECT_EQ(started, (std::vector<std::uint64_t>{0}));  // only the owner's prompt starts it
    main.run(serializer->startNextIfIdle());
    ASSERT_TRUE(startedIs({0, 1}));
    release(1);
    EXPECT_EQ(outcome(one), "ok");
}

TEST_F(OutboundSerializerTest, The257thOutstandingSubmissionIsABacklogAndNothingIsRegistered)
{
    std::vector<runtime::Task<std::string>> outstanding;
    for (std::uint64_t i = 0; i < 256; ++i)
        outstanding.push_back(submit(i));
    ASSERT_TRUE(startedIs({0}));
    settle();
    EXPECT_EQ(outcome(submit(256)), "backlogExceeded");
    release(0);
    EXPECT_EQ(outcome(outstanding[0]), "ok");
    auto accepted = submit(256);
    for (std::uint64_t i = 1; i <= 256; ++i)
        release(i);
    EXPECT_EQ(outcome(accepted), "ok");
    EXPECT_EQ(started.size(), 257u);
    EXPECT_TRUE(std::ranges::is_sorted(started));
}

TEST_F(OutboundSerializerTest, RefusesForeignStaleAndDuplicateTicketsWithoutChangingTheQueue)
{
    auto zero = submit(0);
    auto one = submit(1);
    ASSERT_TRUE(startedIs({0}));
    EXPECT_EQ(outcome(submit({8, 2}, held(2))), "abandoned");
    EXPECT_EQ(outcome(submit({7, 1}, held(1))), "abandoned");  // pending already
    EXPECT_EQ(outcome(submit({7, 0}, held(0))), "abandoned");  // running
    main.run(serializer->cancel({8, 1}));  // another generation: ignored
    release(0);
    release(1);
    EXPECT_EQ(outcome(zero), "ok");
    EXPECT_EQ(outcome(one), "ok");
    EXPECT_EQ(outcome(submit({7, 0}, held(0))), "abandoned");  // passed
    EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 1}));
}

TEST_F(OutboundSerializerTest, InvalidateAbandonsEveryoneAndClosesTheGate)
{
    auto zero = submit(0);
    auto one = submit(1);
    ASSERT_TRUE(startedIs({0}));
    main.run(serializer->invalidate());
    EXPECT_EQ(outcome(zero), "abandoned");
    EXPECT_EQ(outcome(one), "abandoned");
    EXPECT_FALSE(serializer->egressGate()->beginEgress({7, 0}, clock->now() + 1s));
    EXPECT_EQ(outcome(submit(2)), "abandoned");
    main.run(serializer->invalidate());
}

TEST_F(OutboundSerializerTest, ASendIsClaimedOnceAndNeverPastItsDeadline)
{
    const auto gate = serializer->egressGate();
    std::vector<bool> claims;
    auto zero = submit({7, 0}, [&]() -> runtime::Awaitable<void> {
        claims.push_back(gate->beginEgress({7, 0}, clock->now() + 1s));
        claims.push_back(gate->beginEgress({7, 0}, clock->now() + 1s));
        EXPECT_FALSE(gate->endEgress({7, 0}));  // still active: nothing was held back
        co_return;
    });
    auto one = submit({7, 1}, [&]() -> runtime::Awaitable<void> {
        claims.push_back(gate->beginEgress({7, 1}, clock->now()));
        claims.push_back(gate->beginEgress({7, 2}, clock->now() + 1s));  // not the active ticket
        co_return;
    });
    EXPECT_EQ(outcome(zero), "ok");
    EXPECT_EQ(outcome(one), "ok");
    EXPECT_EQ(claims, (std::vector<bool>{true, false, false, false}));
}

// Submitters on several threads, each with its own ticket, some cancelling: operations still run
// one at a time and in order, and every submitter gets one answer.
TEST(OutboundSerializerConcurrencyTest, ManySubmittersOnSeveralThreadsRunOneAtATimeInOrder)
{
    auto clock = std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    runtime::WorkerPool pool(4);
    runtime::TestMainThread main;
    main.joinBeforeShutdown(pool);
    auto serializer = OpenAIRealtimeOutboundSerializer::make(pool.executor(), 1, clock);
    constexpr std::uint64_t count = 200;
    std::mutex mutex;
    std::vector<std::uint64_t> ran;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<runtime::Task<std::string>> tasks(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = t; i < count; i += 4) {
                auto operation = [&, i]() -> runtime::Awaitable<void> {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    {
                        std::lock_guard lock(mutex);
                        ran.push_back(i);
                    }
                    running.fetch_sub(1);
                    co_return;
                };
                tasks[i] = runtime::Task<std::string>::spawn(
                    pool.executor(), [serializer, i, operation]() -> runtime::Awaitable<std::string> {
                        try {
                            auto submitting = serializer->submit({1, i}, operation);
                            co_await std::move(submitting);
                            co_return "ok";
                        } catch (...) {
                            co_return outcomeOf(std::current_exception());
                        }
                    });
                if (i % 7 == 3) {
                    tasks[i].cancel();
                    // A task cancelled before it ran never submits: its ticket must be given up.
                    runtime::Task<void>::spawn(pool.executor(), [serializer, i] { return serializer->cancel({1, i}); });
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(main.runUntil([&] { return std::ranges::all_of(tasks, [](const auto& t) { return t.isDone(); }); }));
    pool.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(std::ranges::is_sorted(ran));
    // Every submission that answered "ok" ran once; the others were cancelled. A cancelled
    // submitter gives up at once, so its operation may still have run when the cancellation came
    // while it was running.
    std::vector<int> runs(count, 0);
    for (const auto i : ran)
        ++runs[i];
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string answer;
        try {
            answer = main.run(tasks[i].value());
        } catch (const runtime::CancellationError&) {
            answer = "not started";
        }
        if (answer == "ok") {
            EXPECT_EQ(runs[i], 1) << i;
        } else {
            EXPECT_EQ(i % 7, 3u) << i;
            EXPECT_LE(runs[i], 1) << i;
        }
    }
}

}  // namespace
}  // namespace velmora::providers::openai
