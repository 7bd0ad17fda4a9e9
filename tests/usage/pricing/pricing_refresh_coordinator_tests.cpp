// The refresh coordinator: openings answer at once and share one refresh; and one refresh end to
// end, from the coordinator through a loopback server into the store's file and back after a restart.

#include "platform/net/loopback_servers.hpp"
#include "pricing_fixtures.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "usage/pricing/pricing_refresh_coordinator.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace velmora::usage {
namespace {

using namespace testing;
using Case = PricingRefreshResult::Case;

class CoordinatorTest : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    runtime::WorkerPool pool{2};
    PricingOrigins origins = PricingOrigins::publicSite();
    std::shared_ptr<PricingSnapshotStore> store;
    std::shared_ptr<ScriptedTransport> transport =
        std::make_shared<ScriptedTransport>([this](const PricingHTTPRequest& request) {
            if (request.kind.kind == PricingHTTPRequestKind::Case::metadata)
                return answer(200, commitAnswer(origins, shaB), "\"m\"");
            return answer(200, samplePriceTable, "\"p\"");
        });
    std::shared_ptr<PricingRefreshCoordinator> coordinator;

    void SetUp() override { start(std::nullopt); }
    void TearDown() override
    {
        // A failed test may leave a refresh waiting on the transport: let it end.
        transport->holdRequests(false);
        while (transport->releaseOne()) { }
        coordinator.reset();
        store.reset();
        pool.join();
    }

    void start(std::optional<PricingSnapshot> stored)
    {
        store = PricingSnapshotStore::make(pool.executor(), origins, std::move(stored), std::nullopt);
        coordinator = PricingRefreshCoordinator::make(pool.executor(),
                                                      PricingCatalogService::standard(origins, store, transport));
    }

    PricingPageOpenState open(Date now) { return main.run(coordinator->openPricingPage(now)); }
    std::optional<PricingRefreshResult> await(std::uint64_t intent)
    {
        return main.run(coordinator->awaitRefreshResult(intent));
    }
    std::size_t metadataRequests() const
    {
        const auto requests = transport->requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
            return r.kind.kind == PricingHTTPRequestKind::Case::metadata;
        }));
    }
};

TEST_F(CoordinatorTest, TheFirstOpeningAnswersFromTheStoreAndStartsWorkOne)
{
    const auto state = open(Date{100});
    EXPECT_EQ(state.intentID, 1u);
    EXPECT_EQ(state.cachedSnapshot, std::nullopt);
    EXPECT_EQ(state.displayState, PricingDisplayState::refreshing);
    EXPECT_TRUE(state.isRefreshing);
    EXPECT_EQ(state.refreshStartedAt, Date{100});
    EXPECT_EQ(state.refreshDeadline, Date{110});
    const auto result = await(1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Case::published);
    EXPECT_EQ(result->snapshot()->fetchedAt, Date{100});

    for (auto freshness : {PricingSnapshotFreshness::fresh, PricingSnapshotFreshness::stale}) {
        auto stored = sampleSnapshot(origins);
        stored.freshness = freshness;
        start(stored);
        const auto opened = open(Date{200});
        EXPECT_EQ(opened.cachedSnapshot, stored);
        EXPECT_EQ(opened.displayState,
                  freshness == PricingSnapshotFreshness::fresh ? PricingDisplayState::freshValid
                                                               : PricingDisplayState::staleValid);
        await(opened.intentID);
    }
}

TEST_F(CoordinatorTest, OpeningsDuringARefreshShareIt)
{
    transport->holdRequests(true);
    const auto first = open(Date{100});
    const auto second = open(Date{105});
    EXPECT_EQ(first.intentID, 1u);
    EXPECT_EQ(second.intentID, 2u);
    EXPECT_EQ(second.refreshStartedAt, Date{105});  // its own time, not the refresh's
    EXPECT_EQ(second.refreshDeadline, Date{115});

    std::optional<PricingRefreshResult> firstResult, secondResult;
    auto awaiting = [&](std::uint64_t intent, std::optional<PricingRefreshResult>& into) -> runtime::Awaitable<void> {
        auto waiting = coordinator->awaitRefreshResult(intent);
        into = co_await std::move(waiting);
    };
    boost::asio::co_spawn(main.executor(), awaiting(1, firstResult), boost::asio::detached);
    boost::asio::co_spawn(main.executor(), awaiting(2, secondResult), boost::asio::detached);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(main.runUntil([&] { return transport->held() == 1; }));
        transport->releaseOne();
    }
    ASSERT_TRUE(main.runUntil([&] { return firstResult && secondResult; }));
    EXPECT_EQ(*firstResult, *secondResult);
    EXPECT_EQ(firstResult->snapshot()->fetchedAt, Date{100});
    EXPECT_EQ(metadataRequests(), 1u);

    // Both answered: the next opening starts work two with its own time.
    transport->holdRequests(false);
    const auto third = open(Date{300});
    const auto result = await(third.intentID);
    EXPECT_EQ(metadataRequests(), 2u);
    EXPECT_EQ(result->kind, Case::published);
    EXPECT_EQ(result->snapshot()->fetchedAt, Date{300});
}

TEST_F(CoordinatorTest, AnOpeningAfterTheTaskEndedButBeforeItsAwaiterReturnedJoinsIt)
{
    const auto first = open(Date{100});
    while (!main.run(store->snapshot())) { }
    const auto late = open(Date{500});
    EXPECT_EQ(late.cachedSnapshot->fetchedAt, Date{100});
    const auto a = await(first.intentID);
    const auto b = await(late.intentID);
    EXPECT_EQ(a, b);
    EXPECT_EQ(metadataRequests(), 1u);
}

TEST_F(CoordinatorTest, UnknownOrAnsweredIntentsGiveNothing)
{
    EXPECT_EQ(await(7), std::nullopt);
    const auto opened = open(Date{100});
    EXPECT_TRUE(await(opened.intentID));
    EXPECT_EQ(await(opened.intentID), std::nullopt);
}

TEST_F(CoordinatorTest, AnAwaiterThatGivesUpLeavesItsRefreshInFlightUntilItEnds)
{
    transport->holdRequests(true);
    const auto first = open(Date{100});
    boost::asio::cancellation_signal signal;
    bool cancelled = false;
    boost::asio::co_spawn(main.executor(), coordinator->awaitRefreshResult(first.intentID),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, auto) {
                              cancelled = error && runtime::isCancellation(error);
                          }));
    ASSERT_TRUE(main.runUntil([&] { return transport->held() == 1; }));
    signal.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(main.runUntil([&] { return cancelled; }));
    EXPECT_EQ(await(first.intentID), std::nullopt);

    // The abandoned refresh runs on, and an opening meanwhile joins it rather than starting another.
    const auto joined = open(Date{200});
    std::optional<PricingRefreshResult> joinedResult;
    boost::asio::co_spawn(
        main.executor(),
        [&]() -> runtime::Awaitable<void> {
            auto waiting = coordinator->awaitRefreshResult(joined.intentID);
            joinedResult = co_await std::move(waiting);
        },
        boost::asio::detached);
    transport->holdRequests(false);
    transport->releaseOne();
    ASSERT_TRUE(main.runUntil([&] { return joinedResult.has_value(); }));
    EXPECT_EQ(joinedResult->snapshot()->fetchedAt, Date{100});
    EXPECT_EQ(metadataRequests(), 1u);

    // Once it has ended, a later opening starts a refresh of its own.
    const auto next = open(Date{300});
    EXPECT_EQ(await(next.intentID)->snapshot()->fetchedAt, Date{300});
    EXPECT_EQ(metadataRequests(), 2u);
}

// One refresh end to end through the real transport and a file, then a restart.
TEST(PricingEndToEnd, ARefreshReachesTheFileAndARestartLoadsIt)
{
    using platform::net::testing::LoopbackHttpServer;
    using platform::net::testing::RecordedRequest;
    using platform::net::testing::reply;

    runtime::TestMainThread main;
    runtime::WorkerPool pool(2);
    TempDir temp;
    LoopbackHttpServer server([](const RecordedRequest& request) {
        const auto origins = loopbackOrigins(1);  // the commit page names the host only
        if (request.target.starts_with("/repos/")) {
            if (request.header("If-None-Match") == "\"meta-1\"")
                return reply(304, "", {{"ETag", "\"meta-2\""}});
            return reply(200, commitAnswer(origins, shaA), {{"ETag", "\"meta-1\""}});
        }
        if (request.target == "/BerriAI/litellm/" + shaA + "/model_prices_and_context_window.json")
            return reply(200, samplePriceTable, {{"ETag", "\"price-1\""}});
        return reply(404, "");
    });
    const auto origins = loopbackOrigins(server.port());
    const auto file = *PricingSnapshotStore::defaultFileURL(files::AppFolders::under(temp.path()));
    std::filesystem::create_directories(file.parent_path().parent_path());  // as Velmora's start makes it
    const auto resolver =
        std::make_shared<providers::CloudHostResolver>(std::make_shared<platform::net::SystemDNSAddressLookup>());

    std::optional<PricingSnapshot> published;
    {
        auto store = PricingSnapshotStore::make(pool.executor(), origins, std::nullopt, file);
        auto transport = std::make_shared<URLSessionPricingTransport>(pool.executor(), origins, resolver);
        auto coordinator = PricingRefreshCoordinator::make(pool.executor(),
                                                           PricingCatalogService::standard(origins, store, transport));
        const auto opened = main.run(coordinator->openPricingPage(Date{8e8}));
        const auto result = main.run(coordinator->awaitRefreshResult(opened.intentID));
        ASSERT_TRUE(result);
        ASSERT_EQ(result->kind, Case::published);
        published = result->snapshot();
        EXPECT_EQ(published->records.size(), 4u);
        EXPECT_EQ(published->payloadETag, "\"price-1\"");
        EXPECT_EQ(published->records[1].prices[1].amountUSD, amount("0.15"));
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(server.requests().size(), 2u);

    // A new process: the store loads the same snapshot, and the next refresh confirms it.
    auto store = PricingSnapshotStore::make(pool.executor(), origins, std::nullopt, file);
    EXPECT_EQ(main.run(store->snapshot()), published);
    auto transport = std::make_shared<URLSessionPricingTransport>(pool.executor(), origins, resolver);
    auto coordinator =
        PricingRefreshCoordinator::make(pool.executor(), PricingCatalogService::standard(origins, store, transport));
    const auto opened = main.run(coordinator->openPricingPage(Date{8e8 + 60}));
    EXPECT_EQ(opened.cachedSnapshot, published);
    EXPECT_EQ(opened.displayState, PricingDisplayState::freshValid);
    const auto result = main.run(coordinator->awaitRefreshResult(opened.intentID));
    ASSERT_EQ(result->kind, Case::notModified);
    EXPECT_EQ(result->snapshot()->metadataETag, "\"meta-2\"");
    EXPECT_EQ(result->snapshot()->lastSuccessfulRefreshAt, Date{8e8 + 60});
    EXPECT_EQ(server.requests().size(), 3u);
    coordinator.reset();
    store.reset();
    transport.reset();
    pool.join();
}

}  // namespace
}  // namespace velmora::usage
