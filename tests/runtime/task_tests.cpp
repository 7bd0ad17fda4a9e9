#include "runtime/executors.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;

TEST(Task, ValueReachesEveryWaiterOnceOnItsOwnExecutor)
{
    TestMainThread main;
    WorkerPool pool(3);
    OneShot<int> gate;
    auto task = Task<int>::spawn(pool.executor(), [gate]() -> Awaitable<int> { co_return co_await gate.wait() * 2; });

    constexpr int waiters = 300;
    struct Seen {
        std::atomic<int> resumes{0};
        int value = 0;
        bool onOwnExecutor = false;
    };
    std::vector<Seen> seen(waiters);
    std::atomic<int> finished{0};
    for (int i = 0; i < waiters; ++i) {
        // Half wait on strands over the pool, half on the main context.
        const bool onMain = i % 2 == 0;
        auto strand = makeStrand(pool.executor());
        auto body = [&, i, strand, onMain]() -> Awaitable<void> {
            seen[i].value = co_await task.value();
            seen[i].onOwnExecutor = onMain ? MainThread::isCurrent() : runningOn(strand);
            seen[i].resumes.fetch_add(1);
            finished.fetch_add(1);
        };
        if (onMain) {
            asio::co_spawn(main.context(), body, asio::detached);
        } else {
            asio::co_spawn(strand, body, asio::detached);
        }
    }
    main.context().poll();
    EXPECT_FALSE(task.isDone());
    std::jthread([&] { gate.complete(21); }).join();
    ASSERT_TRUE(main.runUntil([&] { return finished.load() == waiters; }));
    pool.join();

    EXPECT_TRUE(task.isDone());
    for (int i = 0; i < waiters; ++i) {
        EXPECT_EQ(seen[i].resumes.load(), 1) << i;
        EXPECT_EQ(seen[i].value, 42) << i;
        EXPECT_TRUE(seen[i].onOwnExecutor) << i;
    }
    // A late waiter gets the kept value at once.
    EXPECT_EQ(main.run(task.value()), 42);
}

// A spawn from the executor's own thread (an io_context's handler, a strand's) would run the body
// inline under co_spawn's dispatch; Qt's executor always posts. Every spawn posts, so both orders
// of events are the same: the body runs on a later turn, after spawn() has returned.
TEST(Task, SpawnNeverRunsTheBodyBeforeItReturns)
{
    TestMainThread main;
    auto strand = makeStrand(main.executor());
    for (const Executor& ex : {main.executor(), Executor(strand)}) {
        std::vector<std::string> order;
        bool done = false;
        asio::co_spawn(
            ex,
            [&]() -> Awaitable<void> {
                auto task = Task<void>::spawn(ex, [&]() -> Awaitable<void> {
                    order.push_back("body");
                    co_return;
                });
                order.push_back("spawned");
                co_await task.value();
                done = true;
            },
            asio::detached);
        ASSERT_TRUE(main.runUntil([&] { return done; }));
        EXPECT_EQ(order, (std::vector<std::string>{"spawned", "body"}));
    }
}

TEST(Task, CancelFromAnotherThreadReachesTheBodyAtItsAwait)
{
    TestMainThread main;
    OneShot<int> never;
    bool sawCancellation = false;
    auto task = Task<int>::spawn(main.executor(), [&]() -> Awaitable<int> {
        try {
            co_return co_await never.wait();
        } catch (const CancellationError&) {
            sawCancellation = true;
            throw;
        }
    });
    main.context().poll();
    EXPECT_FALSE(task.isCancelled());
    std::jthread([task] { task.cancel(); }).join();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_THROW(main.run(task.value()), CancellationError);
    EXPECT_TRUE(sawCancellation);
    EXPECT_TRUE(task.isDone());
}

TEST(Task, CancelBeforeTheBodyStartsKeepsItFromRunning)
{
    TestMainThread main;
    bool ran = false;
    auto task = Task<void>::spawn(main.executor(), [&]() -> Awaitable<void> {
        ran = true;
        co_return;
    });
    std::jthread([task] { task.cancel(); }).join();
    EXPECT_THROW(main.run(task.value()), CancellationError);
    EXPECT_FALSE(ran);
}

TEST(Task, CancellationIsStickyForABodyThatPolls)
{
    TestMainThread main;
    OneShot<void> started;
    auto task = Task<int>::spawn(main.executor(), [&]() -> Awaitable<int> {
        co_await asio::this_coro::throw_if_cancelled(false);
        started.complete();
        int seen = 0;
        while (seen < 3) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // Once cancelled, every later check sees it.
            if (isCancelled(co_await asio::this_coro::cancellation_state))
                ++seen;
        }
        throw CancellationError{};
    });
    main.run(started.wait());
    task.cancel();
    EXPECT_THROW(main.run(task.value()), CancellationError);
}

TEST(Task, BodyThatIgnoresCancellationStillDeliversItsValue)
{
    TestMainThread main;
    OneShot<int> gate;
    auto task =
        Task<int>::spawn(main.executor(), [gate]() -> Awaitable<int> { co_return co_await gate.waitUncancellable(); });
    main.context().poll();
    task.cancel();
    main.context().poll();
    EXPECT_FALSE(task.isDone());
    gate.complete(7);
    EXPECT_EQ(main.run(task.value()), 7);
    EXPECT_TRUE(task.isCancelled());
}

TEST(Task, BodyThatCancelsItselfWithoutSuspendingFinishesQuietly)
{
    // A stream's termination handler can cancel the task that is running it; the emit must not land
    // inside the running body.
    TestMainThread main;
    auto self = std::make_shared<Task<int>>();
    *self = Task<int>::spawn(main.executor(), [self]() -> Awaitable<int> {
        self->cancel();
        co_return 5;
    });
    EXPECT_NO_THROW(main.context().poll());
    EXPECT_TRUE(self->isDone());
    EXPECT_EQ(main.run(self->value()), 5);
    *self = Task<int>();  // break the cycle
}

TEST(Task, BodyErrorsReachTheWaitersAsOneCancellationError)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::function<void(std::exception_ptr)> check;
    };
    const Case cases[] = {
        {"own error", [] { throw std::runtime_error("boom"); },
         [](std::exception_ptr e) { EXPECT_THROW(std::rethrow_exception(e), std::runtime_error); }},
        {"asio operation_aborted", [] { throw boost::system::system_error(asio::error::operation_aborted); },
         [](std::exception_ptr e) { EXPECT_THROW(std::rethrow_exception(e), CancellationError); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMainThread main;
        auto task = Task<int>::spawn(main.executor(), [&]() -> Awaitable<int> {
            c.fail();
            co_return 0;
        });
        std::exception_ptr error;
        try {
            main.run(task.value());
        } catch (...) {
            error = std::current_exception();
        }
        c.check(error);
    }
}

TEST(Task, CancellingAWaiterEndsOnlyItsWait)
{
    TestMainThread main;
    OneShot<int> gate;
    auto task = Task<int>::spawn(main.executor(), [gate]() -> Awaitable<int> { co_return co_await gate.wait(); });
    asio::cancellation_signal signal;
    std::exception_ptr waiterError;
    bool waiterDone = false;
    asio::co_spawn(main.context(), task.value(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) {
                       waiterError = e;
                       waiterDone = true;
                   }));
    main.context().poll();
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(main.runUntil([&] { return waiterDone; }));
    EXPECT_THROW(std::rethrow_exception(waiterError), CancellationError);
    EXPECT_FALSE(task.isCancelled());

    gate.complete(4);
    EXPECT_EQ(main.run(task.value()), 4);
}

TEST(Task, BodyOnAnActorStrandStaysSerialisedWithIt)
{
    TestMainThread main;
    WorkerPool pool(4);
    auto actorStrand = makeStrand(pool.executor());
    std::vector<Task<bool>> tasks;
    for (int i = 0; i < 50; ++i) {
        tasks.push_back(Task<bool>::spawn(actorStrand, [actorStrand]() -> Awaitable<bool> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return runningOn(actorStrand);
        }));
    }
    for (auto& t : tasks)
        EXPECT_TRUE(main.run(t.value()));
}

}  // namespace
}  // namespace velmora::runtime
