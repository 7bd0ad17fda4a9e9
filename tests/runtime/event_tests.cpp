#include "runtime/event.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waiters before and after the event, one of them cancelled, one that keeps waiting when cancelled:
// each resumes once, the cancelled one with CancellationError, the others with a copy of the value.
TEST(Event, EveryWaiterEarlierOrLaterGetsTheValueAndACancelledWaiterOnlyLeavesItself)
{
    TestMainThread main;
    Event<std::string> event;
    std::vector<Task<std::string>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(Task<std::string>::spawn(main.executor(), [event] { return event.wait(); }));
    auto cancelled = Task<std::string>::spawn(main.executor(), [event] { return event.wait(); });
    auto stubborn = Task<std::string>::spawn(main.executor(), [event] { return event.waitUncancellable(); });
    main.context().poll();
    cancelled.cancel();
    stubborn.cancel();
    ASSERT_TRUE(main.runUntil([&] { return cancelled.isDone(); }));
    EXPECT_THROW(main.run(cancelled.value()), CancellationError);
    EXPECT_FALSE(stubborn.isDone());
    EXPECT_FALSE(event.isSet());

    std::jthread([event] { EXPECT_TRUE(event.set("ready")); }).join();
    EXPECT_FALSE(event.set("again"));
    EXPECT_FALSE(event.fail(std::make_exception_ptr(std::runtime_error("late"))));
    for (auto& waiter : waiters)
        EXPECT_EQ(main.run(waiter.value()), "ready");
    EXPECT_EQ(main.run(stubborn.value()), "ready");
    EXPECT_EQ(main.run(event.wait()), "ready");  // a set event does not wait
}

TEST(Event, FailureReachesEveryWaiter)
{
    TestMainThread main;
    Event<void> failed;
    auto waiter = Task<void>::spawn(main.executor(), [failed] { return failed.wait(); });
    main.context().poll();
    failed.fail(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_THROW(main.run(waiter.value()), std::runtime_error);
    EXPECT_THROW(main.run(failed.wait()), std::runtime_error);
    EXPECT_FALSE(failed.set());
}

// Waiters parked on several strands, and one whose wait was made but not yet started, when the last
// handle of the event goes away on another thread: each resumes exactly once, on its own strand,
// with what the event was settled with, or with AbandonedWaitError when it never was.
struct DroppedEventCase {
    const char* name;
    std::function<void(const Event<int>&)> settle;
    std::optional<int> expected;  // absent: abandoned
    friend void PrintTo(const DroppedEventCase& c, std::ostream* os) { *os << c.name; }
};

class DroppedEvent : public testing::TestWithParam<DroppedEventCase> { };

TEST_P(DroppedEvent, EveryWaiterResumesOnceOnItsStrandWithTheSettlementOrAbandoned)
{
    constexpr int count = 200;
    struct Slot {
        std::atomic<int> resumes{0};
        std::atomic<bool> onStrand{false};
        std::optional<int> value;
        std::exception_ptr error;
    };
    std::vector<Slot> slots(count + 1);
    std::atomic<int> finished{0};
    std::promise<void> allFinished;
    WorkerPool pool(4);  // joined before the slots go away
    std::vector<Strand> strands;
    for (int i = 0; i < 4; ++i)
        strands.push_back(makeStrand(pool.executor()));

    auto spawn = [&](int i, Awaitable<int> wait) {
        const auto& strand = strands[i % strands.size()];
        asio::co_spawn(strand, std::move(wait), [&, i, strand](std::exception_ptr error, int value) {
            auto& s = slots[i];
            s.onStrand = runningOn(strand);
            if (error)
                s.error = error;
            else
                s.value = value;
            if (s.resumes.fetch_add(1) == 0 && finished.fetch_add(1) + 1 == count + 1)
                allFinished.set_value();
        });
    };
    std::optional<Event<int>> event(std::in_place);
    for (int i = 0; i < count; ++i)
        spawn(i, event->wait());
    auto unstarted = event->wait();
    std::atomic<int> parked{0};
    for (const auto& strand : strands)  // each strand has parked its waiters once this has run on it
        asio::post(strand, [&] { ++parked; });
    while (parked < static_cast<int>(strands.size()))
        std::this_thread::yield();

    GetParam().settle(*event);
    std::jthread([moved = std::move(*event)]() mutable { Event<int> last = std::move(moved); }).join();
    event.reset();
    spawn(count, std::move(unstarted));

    // The bound only keeps a hanging waiter from hanging the run.
    ASSERT_EQ(allFinished.get_future().wait_for(20s), std::future_status::ready)
        << finished << " of " << count + 1 << " waiters resumed";
    pool.join();
    for (auto& s : slots) {
        EXPECT_EQ(s.resumes, 1);
        EXPECT_TRUE(s.onStrand);
        if (GetParam().expected) {
            EXPECT_EQ(s.value, GetParam().expected);
        } else {
            ASSERT_TRUE(s.error);
            EXPECT_THROW(std::rethrow_exception(s.error), AbandonedWaitError);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, DroppedEvent,
                         testing::Values(DroppedEventCase{"unset", [](const Event<int>&) {}, std::nullopt},
                                         DroppedEventCase{"set", [](const Event<int>& e) { e.set(7); }, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::runtime
