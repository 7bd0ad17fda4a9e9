#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An actor whose state is touched only on its strand, with a suspension inside each call.
class Counter : public Actor {
public:
    explicit Counter(Executor ex) : Actor(std::move(ex)) { }

    Awaitable<int> increment()
    {
        return onStrand([this]() -> Awaitable<int> {
            assertOnStrand();
            offStrand_ += !runningOn(strand());
            const int before = value_;
            value_ = before + 1;
            co_await asio::post(strand(), asio::use_awaitable);  // others may run here
            offStrand_ += !runningOn(strand());
            co_return before + 1;
        });
    }

    // A result type that co_spawn cannot default-construct.
    struct Snapshot {
        explicit Snapshot(int v) : value(v) { }
        int value;
    };
    Awaitable<Snapshot> snapshot()
    {
        return onStrand([this]() -> Awaitable<Snapshot> { co_return Snapshot(value_); });
    }

    int offStrand() const { return offStrand_; }

private:
    int value_ = 0;
    int offStrand_ = 0;
};

TEST(Actor, ConcurrentCallsFromManyThreadsRunOneAtATimeOnTheStrand)
{
    TestMainThread main;
    WorkerPool pool(4);
    Counter counter(pool.executor());
    constexpr int calls = 2000;
    std::vector<Task<int>> tasks;
    for (int i = 0; i < calls; ++i) {
        tasks.push_back(Task<int>::spawn(pool.executor(), [&] { return counter.increment(); }));
    }
    std::vector<bool> seen(calls + 1);
    for (auto& t : tasks) {
        const int v = main.run(t.value());
        ASSERT_FALSE(seen[v]) << v;  // each call saw a distinct count: no lost update
        seen[v] = true;
    }
    EXPECT_EQ(main.run(counter.snapshot()).value, calls);
    EXPECT_EQ(counter.offStrand(), 0);
}

// A caller that gives up just as its actor call ends: the cancellation forwarded to the actor's
// strand must not outlive what it points at (a use-after-free under the sanitizers otherwise).
TEST(Actor, CallerCancelledAsTheCallEndsIsSafe)
{
    WorkerPool pool(4);
    Counter counter(pool.executor());
    for (int i = 0; i < 2000; ++i) {
        auto task = Task<int>::spawn(pool.executor(), [&] { return counter.increment(); });
        task.cancel();
        std::promise<void> done;
        auto waiting = Task<void>::spawn(pool.executor(), [&]() -> Awaitable<void> {
            try {
                co_await task.value();
            } catch (...) {
            }
            done.set_value();
        });
        done.get_future().wait();
    }
    EXPECT_EQ(counter.offStrand(), 0);
}

// Every build is RelWithDebInfo (NDEBUG): the affinity checks must run there, not only under assert.
TEST(AffinityCheckDeathTest, MainThreadCheckAbortsOffTheMainThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TestMainThread main;
            std::thread([] { MainThread::assertCurrent(); }).join();
        },
        "threadAffinityViolated check=mainThread");
    TestMainThread main;
    MainThread::assertCurrent();  // on the main thread: passes
}

TEST(AffinityCheckDeathTest, ActorCheckAbortsOffItsStrand)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Probe : Actor {
        explicit Probe(Executor ex) : Actor(std::move(ex)) { }
        using Actor::assertOnStrand;
        using Actor::strand;
    };
    TestMainThread main;
    Probe actor(main.executor());
    EXPECT_DEATH(actor.assertOnStrand(), "threadAffinityViolated check=actorStrand");
    bool checked = false;
    asio::post(actor.strand(), [&] {
        actor.assertOnStrand();
        checked = true;
    });
    EXPECT_TRUE(main.runUntil([&] { return checked; }));
}

TEST(WorkerPool, StopAbandonsQueuedWorkAndJoinReturns)
{
    WorkerPool pool(1);
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<int> later{0};
    asio::post(pool.executor(), [&] {
        started.set_value();
        release.get_future().wait();  // keeps the only thread busy until the pool is stopped
    });
    started.get_future().wait();
    for (int i = 0; i < 100; ++i)
        asio::post(pool.executor(), [&] { ++later; });
    pool.stop();
    release.set_value();
    pool.join();
    EXPECT_EQ(later.load(), 0);
}

TEST(MainThread, BindingRecordsTheExecutorAndItsThread)
{
    {
        TestMainThread main;
        EXPECT_TRUE(MainThread::isCurrent());
        bool elsewhere = true;
        std::jthread([&] { elsewhere = MainThread::isCurrent(); }).join();
        EXPECT_FALSE(elsewhere);

        bool ranOnMain = false;
        asio::post(MainThread::executor(), [&] { ranOnMain = MainThread::isCurrent(); });
        EXPECT_TRUE(main.runUntil([&] { return ranOnMain; }));
    }
    EXPECT_FALSE(MainThread::isCurrent());
    EXPECT_THROW(MainThread::executor(), std::logic_error);
}

// A stand-in for a foreign event loop: a queue that the test's thread pumps.
class PostedQueue {
public:
    void post(std::function<void()> f)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(f));
        ++posted_;
    }
    // Runs queued functions on the calling thread until `done` holds.
    bool pumpUntil(const std::function<bool()>& done)
    {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= giveUp)
                return false;
            std::function<void()> f;
            {
                std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    f = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            if (f) {
                f();
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        return true;
    }
    int posted() const
    {
        std::lock_guard lock(mutex_);
        return posted_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    int posted_ = 0;
};

TEST(CallbackExecutor, CoroutinesOnItResumeOnlyThroughThePoster)
{
    PostedQueue loop;
    Executor ex = makeCallbackExecutor([&](std::function<void()> f) { loop.post(std::move(f)); });
    const auto loopThread = std::this_thread::get_id();
    OneShot<int> fromWorker;
    SystemClock clock;
    std::vector<bool> onLoop;
    bool done = false;

    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
            auto here = [&] { onLoop.push_back(std::this_thread::get_id() == loopThread); };
            here();
            co_await asio::post(ex, asio::use_awaitable);
            here();
            co_await asio::dispatch(ex, asio::use_awaitable);
            here();
            const int v = co_await fromWorker.wait();  // completed on another thread
            here();
            co_await clock.sleepFor(1ms);  // a timer serviced by the executor's io_context
            here();
            auto strand = makeStrand(ex);
            const bool onStrand = co_await asio::co_spawn(
                strand, [&]() -> Awaitable<bool> { co_return runningOn(strand); }, asio::use_awaitable);
            here();
            done = onStrand && v == 6;
        },
        asio::detached);
    EXPECT_EQ(loop.posted(), 1);  // nothing runs inline

    std::jthread worker([&] { fromWorker.complete(6); });
    ASSERT_TRUE(loop.pumpUntil([&] { return done; }));
    EXPECT_EQ(onLoop, std::vector<bool>(6, true));
    EXPECT_GE(loop.posted(), 6);
}

TEST(CallbackExecutor, CarriesMoveOnlyFunctions)
{
    PostedQueue loop;
    auto ex = makeCallbackExecutor([&](std::function<void()> f) { loop.post(std::move(f)); });
    int got = 0;
    asio::post(ex, [p = std::make_unique<int>(4), &got] { got = *p; });
    ASSERT_TRUE(loop.pumpUntil([&] { return got == 4; }));
}

}  // namespace
}  // namespace velmora::runtime
