// A wait that nothing is left to settle must fail, not hang: a parked waiter keeps its executor
// busy, so an io_context running it would never return.

#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A wait, and what lets go of the last thing that could settle it.
struct Abandoned {
    Awaitable<void> wait;
    std::function<void()> dropCompleter;
};

struct AbandonCase {
    const char* name;
    std::function<Abandoned()> make;
    friend void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }
};

class AbandonedWait : public testing::TestWithParam<AbandonCase> { };

TEST_P(AbandonedWait, TheWaiterFailsWhenTheLastHandleThatCouldSettleItGoesAway)
{
    asio::io_context io;
    auto [wait, dropCompleter] = GetParam().make();
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(io, std::move(wait), [&](std::exception_ptr error) { outcome = error; });
    io.poll();
    ASSERT_FALSE(outcome) << "settled before its completer went away";

    dropCompleter();
    // Returns once no work is left; the limit only keeps a hanging test from hanging the run.
    io.run_for(10s);
    ASSERT_TRUE(outcome) << "the waiter still hangs";
    EXPECT_THROW(std::rethrow_exception(*outcome), AbandonedWaitError);
}

INSTANTIATE_TEST_SUITE_P(
    , AbandonedWait,
    testing::Values(AbandonCase{"oneShot",
                                [] {
                                    OneShot<int> shot;
                                    // A job that would have completed it, dropped unrun (as a stopped pool does).
                                    auto job = std::make_shared<std::function<void()>>(
                                        [done = shot.completer()] { done.complete(1); });
                                    auto wait = [](OneShot<int> s) -> Awaitable<void> { co_await s.wait(); }(shot);
                                    return Abandoned{std::move(wait), [job] { *job = nullptr; }};
                                }},
                    AbandonCase{"task",
                                [] {
                                    // The body is parked on another context, which is destroyed without running it.
                                    auto elsewhere = std::make_shared<std::optional<asio::io_context>>(std::in_place);
                                    auto body = [elsewhere]() -> Awaitable<int> {
                                        co_await asio::post((*elsewhere)->get_executor(), asio::use_awaitable);
                                        co_return 1;
                                    };
                                    auto wait = [](std::function<Awaitable<int>()> b) -> Awaitable<void> {
                                        auto task = Task<int>::spawn(co_await asio::this_coro::executor, std::move(b));
                                        co_await task.value();
                                    }(body);
                                    return Abandoned{std::move(wait), [elsewhere] { elsewhere->reset(); }};
                                }},
                    AbandonCase{"manualClockSleeper",
                                [] {
                                    auto clock = std::make_shared<std::optional<ManualClock>>(std::in_place);
                                    auto wait = [](std::shared_ptr<std::optional<ManualClock>> c) -> Awaitable<void> {
                                        co_await (*c)->sleepFor(1s);
                                    }(clock);
                                    return Abandoned{std::move(wait), [clock] { clock->reset(); }};
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OneShotCompleter, CompletersShareOneCountAndOneThatSettlesKeepsTheValue)
{
    asio::io_context io;
    OneShot<int> shot;
    std::optional<int> got;
    asio::co_spawn(io, shot.wait(), [&](std::exception_ptr, int v) { got = v; });
    io.poll();
    {
        auto first = shot.completer();
        auto second = shot.completer();
        first = second;  // copies and assignments share the count
        {
            auto dropped = shot.completer();
        }
        io.poll();
        EXPECT_FALSE(got) << "one completer went away while others remained";
        EXPECT_TRUE(second.complete(4));
    }
    io.run_for(10s);
    EXPECT_EQ(got, 4);
}

}  // namespace
}  // namespace velmora::runtime
