// A caller that is already cancelled when it calls the executor: it gets the same cancellation
// failure as a caller cancelled during the attempt, and the operation never runs.

#include "providers/operation/operation_executor.hpp"
#include "runtime/one_shot.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::providers {
namespace {

using namespace std::chrono_literals;
using Result = ProviderOperationAttemptResult<int>;

struct AlreadyCancelledCaller : ::testing::TestWithParam<bool> {
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock =
        std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    ProviderOperationExecutor executor{main.executor(), clock};
    std::shared_ptr<ProviderOperationGenerationGate> gate = std::make_shared<ProviderOperationGenerationGate>(0);

    ProviderOperationEnvelope envelope()
    {
        boost::uuids::random_generator uuid;
        ProviderOperationEnvelope e;
        e.providerID = ProviderID{"velmora.external-compatible.v1"};
        e.operationID = uuid();
        e.logicalRequestID = uuid();
        e.attemptID = uuid();
        e.profileID = models::ModelProfileID{"profile"};
        e.modelID = "model";
        e.routeFingerprint = "fingerprint";
        e.rootAbsolutePath = "/";
        e.absoluteDeadline = clock->now() + 10s;
        return e;
    }
};

// The caller decides itself what cancellation means (Asio's throw_if_cancelled off), is cancelled
// while it waits for something else, and then calls the executor.
TEST_P(AlreadyCancelledCaller, GetsTheCancellationFailureAndTheOperationNeverRuns)
{
    const bool freshGate = GetParam();
    int calls = 0;
    auto operation = [&](ProviderOperationEnvelope) -> runtime::Awaitable<Result> {
        ++calls;
        co_return 1;
    };
    runtime::OneShot<void> before;
    std::optional<std::string> outcome;
    boost::asio::cancellation_signal signal;
    boost::asio::co_spawn(
        main.context(),
        [&]() -> runtime::Awaitable<void> {
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            co_await before.waitUncancellable();
            try {
                auto e = envelope();
                if (freshGate) {
                    auto running = executor.executeWithFreshGate(e, nullptr, nullptr, operation);
                    co_await std::move(running);
                } else {
                    auto running = executor.execute(e, gate, nullptr, operation);
                    co_await std::move(running);
                }
                outcome = "value";
            } catch (const ProviderOperationFailure& failure) {
                outcome = failure == ProviderOperationExecutor::cancellationFailure() ? "cancelled" : failure.what();
            } catch (const std::exception& other) {
                outcome = other.what();
            }
        },
        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
    main.context().poll();
    signal.emit(boost::asio::cancellation_type::terminal);
    before.complete();
    ASSERT_TRUE(main.runUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, "cancelled");
    EXPECT_EQ(calls, 0);
    if (!freshGate) {
        EXPECT_EQ(gate->generation(), 1u);
    }
    EXPECT_EQ(executor.operationsInFlight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, AlreadyCancelledCaller, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "freshGate" : "givenGate"; });

}  // namespace
}  // namespace velmora::providers
