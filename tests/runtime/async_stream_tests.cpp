#include "runtime/async_stream.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using E = YieldResult;

template <class Stream>
Awaitable<std::vector<int>> drain(Stream& stream)
{
    std::vector<int> out;
    while (auto v = co_await stream.next())
        out.push_back(*v);
    co_return out;
}

TEST(AsyncStream, PoliciesAtTheirBounds)
{
    struct Case {
        const char* name;
        BufferingPolicy policy;
        std::vector<E> results;  // of yielding 1..5 with nobody waiting
        std::vector<int> drained;  // after finish()
    };
    const Case cases[] = {
        {"unbounded",
         BufferingPolicy::unbounded(),
         {E::enqueued, E::enqueued, E::enqueued, E::enqueued, E::enqueued},
         {1, 2, 3, 4, 5}},
        {"newest 3",
         BufferingPolicy::newest(3),
         {E::enqueued, E::enqueued, E::enqueued, E::dropped, E::dropped},
         {3, 4, 5}},
        {"oldest 3",
         BufferingPolicy::oldest(3),
         {E::enqueued, E::enqueued, E::enqueued, E::dropped, E::dropped},
         {1, 2, 3}},
        {"latest only",
         BufferingPolicy::latestOnly(),
         {E::enqueued, E::dropped, E::dropped, E::dropped, E::dropped},
         {5}},
        {"newest 5 exactly full",
         BufferingPolicy::newest(5),
         {E::enqueued, E::enqueued, E::enqueued, E::enqueued, E::enqueued},
         {1, 2, 3, 4, 5}},
        {"newest 0", BufferingPolicy::newest(0), {E::dropped, E::dropped, E::dropped, E::dropped, E::dropped}, {}},
        {"oldest 0", BufferingPolicy::oldest(0), {E::dropped, E::dropped, E::dropped, E::dropped, E::dropped}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMainThread main;
        auto [stream, continuation] = AsyncStream<int>::make(c.policy);
        std::vector<E> results;
        for (int i = 1; i <= 5; ++i)
            results.push_back(continuation.yield(i));
        EXPECT_EQ(results, c.results);
        continuation.finish();
        EXPECT_EQ(continuation.yield(6), E::terminated);
        EXPECT_EQ(main.run(drain(stream)), c.drained);
        EXPECT_EQ(main.run(stream.next()), std::nullopt);  // stays ended
    }
}

// Pinned elements (markers between runs of data) survive any backlog: the oldest unpinned element
// goes instead, and a pinned one is kept even beyond the limit. A producer that asks is handed
// each element the policy dropped.
TEST(AsyncStream, PinnedElementsAreNeverDroppedAndEveryDropIsReported)
{
    const auto negative = [](const int& v) { return v < 0; };
    struct Case {
        const char* name;
        BufferingPolicy policy;
        std::vector<int> yielded;
        std::vector<int> drained;
        std::vector<int> dropped;
    };
    const Case cases[] = {
        {"newest 3, marker behind", BufferingPolicy::newest(3), {1, -1, 2, 3, 4, 5}, {-1, 4, 5}, {1, 2, 3}},
        {"newest 3, markers only", BufferingPolicy::newest(3), {-1, -2, -3, -4, 6}, {-1, -2, -3, -4, 6}, {}},
        {"newest 1", BufferingPolicy::newest(1), {1, -1, 2, 3}, {-1, 3}, {1, 2}},
        {"oldest 2", BufferingPolicy::oldest(2), {1, 2, 3, -1, 4}, {1, 2, -1}, {3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMainThread main;
        auto [stream, continuation] = AsyncStream<int>::make(c.policy, negative);
        std::vector<int> dropped;
        for (int v : c.yielded) {
            const auto reported = continuation.yieldReportingDrop(v);
            EXPECT_EQ(reported.result == E::dropped, reported.dropped.has_value()) << v;
            if (reported.dropped)
                dropped.push_back(*reported.dropped);
        }
        continuation.finish();
        EXPECT_EQ(main.run(drain(stream)), c.drained);
        EXPECT_EQ(dropped, c.dropped);
    }
}

TEST(AsyncStream, WaitingConsumerGetsTheElementWhateverThePolicy)
{
    TestMainThread main;
    auto [stream, continuation] = AsyncStream<int>::make(BufferingPolicy::newest(0));
    std::optional<int> got;
    asio::co_spawn(
        main.context(), [&]() -> Awaitable<void> { got = *co_await stream.next(); }, asio::detached);
    main.context().poll();
    EXPECT_EQ(continuation.yield(8), E::enqueued);
    ASSERT_TRUE(main.runUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, 8);
}

// Each scenario ends a stream holding 1 and 2 in some way; onTermination must hear exactly one
// reason, exactly once, and the consumer must see what the ending implies.
TEST(AsyncStream, TerminationTellsFinishedFromCancelledExactlyOnce)
{
    using Stream = AsyncStream<int>;
    struct Case {
        const char* name;
        std::function<void(TestMainThread&, std::optional<Stream>&, Stream::Continuation&)> end;
        StreamTermination expected;
        std::vector<int> consumerSees;  // empty when the stream is gone
    };
    const Case cases[] = {
        {"finish", [](auto&, auto&, auto& c) { c.finish(); }, StreamTermination::finished, {1, 2}},
        {"finish then cancel",
         [](auto&, auto& s, auto& c) {
             c.finish();
             s->cancel();
         },
         StreamTermination::finished,
         {}},
        {"cancel", [](auto&, auto& s, auto&) { s->cancel(); }, StreamTermination::cancelled, {}},
        {"cancel then finish",
         [](auto&, auto& s, auto& c) {
             s->cancel();
             c.finish();
         },
         StreamTermination::cancelled,
         {}},
        {"consumer dropped", [](auto&, auto& s, auto&) { s.reset(); }, StreamTermination::cancelled, {}},
        {"cancel from another thread",
         [](auto&, auto& s, auto&) { std::jthread([&] { s->cancel(); }).join(); },
         StreamTermination::cancelled,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMainThread main;
        auto [s, continuation] = Stream::make();
        std::optional<Stream> stream(std::move(s));
        std::vector<StreamTermination> heard;
        continuation.onTermination([&](StreamTermination t) { heard.push_back(t); });
        continuation.yield(1);
        continuation.yield(2);
        c.end(main, stream, continuation);
        continuation.finish();
        EXPECT_EQ(heard, std::vector{c.expected});
        EXPECT_EQ(continuation.yield(3), E::terminated);
        if (stream) {
            EXPECT_EQ(main.run(drain(*stream)), c.consumerSees);
        }
    }
}

TEST(AsyncStream, LastContinuationGoingAwayFinishes)
{
    TestMainThread main;
    auto [stream, continuation] = AsyncStream<int>::make();
    std::optional<StreamTermination> heard;
    continuation.onTermination([&](StreamTermination t) { heard = t; });
    {
        auto copy = continuation;
        continuation = {};
        copy.yield(1);
    }
    EXPECT_EQ(heard, StreamTermination::finished);
    EXPECT_EQ(main.run(drain(stream)), std::vector{1});
}

TEST(AsyncStream, HandlerSetAfterTheEndIsCalledAtOnce)
{
    auto [stream, continuation] = AsyncStream<int>::make();
    stream.cancel();
    std::vector<StreamTermination> heard;
    continuation.onTermination([&](StreamTermination t) { heard.push_back(t); });
    continuation.onTermination([&](StreamTermination t) { heard.push_back(t); });
    EXPECT_EQ(heard, std::vector{StreamTermination::cancelled});
}

TEST(AsyncStream, CancellingTheAwaitingConsumerTerminatesAsCancelled)
{
    TestMainThread main;
    auto [stream, continuation] = AsyncStream<int>::make();
    std::optional<StreamTermination> heard;
    continuation.onTermination([&](StreamTermination t) { heard = t; });
    auto consumer = Task<std::vector<int>>::spawn(
        main.executor(), [&]() -> Awaitable<std::vector<int>> { co_return co_await drain(stream); });
    continuation.yield(1);
    main.context().poll();
    std::jthread([consumer] { consumer.cancel(); }).join();
    EXPECT_THROW(main.run(consumer.value()), CancellationError);
    EXPECT_EQ(heard, StreamTermination::cancelled);
    EXPECT_EQ(continuation.yield(2), E::terminated);
}

TEST(AsyncStream, SecondConcurrentConsumerIsRefused)
{
    TestMainThread main;
    auto [stream, continuation] = AsyncStream<int>::make();
    asio::co_spawn(main.context(), stream.next(), asio::detached);
    main.context().poll();
    EXPECT_THROW(main.run(stream.next()), std::logic_error);
    continuation.finish();
    main.context().poll();
}

TEST(AsyncThrowingStream, ErrorComesAfterTheBufferedElementsThenTheEnd)
{
    TestMainThread main;
    auto [stream, continuation] = AsyncThrowingStream<int>::make(BufferingPolicy::newest(2));
    std::optional<StreamTermination> heard;
    continuation.onTermination([&](StreamTermination t) { heard = t; });
    for (int i = 1; i <= 3; ++i)
        continuation.yield(i);
    continuation.finish(std::make_exception_ptr(std::runtime_error("provider failed")));
    continuation.finish();  // ignored
    EXPECT_EQ(heard, StreamTermination::finished);
    EXPECT_EQ(*main.run(stream.next()), 2);
    EXPECT_EQ(*main.run(stream.next()), 3);
    EXPECT_THROW(main.run(stream.next()), std::runtime_error);
    EXPECT_EQ(main.run(stream.next()), std::nullopt);
}

TEST(AsyncThrowingStream, ErrorReachesAConsumerAlreadyWaiting)
{
    TestMainThread main;
    auto [stream, continuation] = AsyncThrowingStream<int>::make();
    auto consumer = Task<std::vector<int>>::spawn(
        main.executor(), [&]() -> Awaitable<std::vector<int>> { co_return co_await drain(stream); });
    main.context().poll();
    std::jthread([c = continuation] {
        c.yield(1);
        c.finish(std::make_exception_ptr(std::runtime_error("x")));
    }).join();
    EXPECT_THROW(main.run(consumer.value()), std::runtime_error);
}

// A producer thread yields as fast as it can while the consumer runs on a pool strand.
TEST(AsyncStream, CrossThreadDeliveryIsCompleteOrderedAndUnduplicated)
{
    struct Case {
        const char* name;
        BufferingPolicy policy;
        bool lossless;
    };
    const Case cases[] = {{"unbounded", BufferingPolicy::unbounded(), true},
                          {"newest 16", BufferingPolicy::newest(16), false},
                          {"oldest 16", BufferingPolicy::oldest(16), false}};
    constexpr int count = 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMainThread main;
        WorkerPool pool(2);
        auto [stream, continuation] = AsyncStream<int>::make(c.policy);
        auto consumer = Task<std::vector<int>>::spawn(
            pool.executor(), [&]() -> Awaitable<std::vector<int>> { co_return co_await drain(stream); });
        int dropped = 0;
        std::jthread producer([&, cont = continuation] {
            for (int i = 0; i < count; ++i)
                dropped += cont.yield(i) == E::dropped;
            cont.finish();
        });
        continuation = {};
        producer.join();
        const auto got = main.run(consumer.value());
        // Every yield either reached the consumer or counts as exactly one dropped element.
        EXPECT_EQ(got.size() + dropped, std::size_t{count});
        for (std::size_t i = 1; i < got.size(); ++i)
            ASSERT_LT(got[i - 1], got[i]) << i;
        if (c.lossless) {
            EXPECT_EQ(got.size(), std::size_t{count});
        }
        if (c.policy.kind == BufferingPolicy::Kind::newest) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), count - 1);  // the newest always survives
        }
    }
}

}  // namespace
}  // namespace velmora::runtime
