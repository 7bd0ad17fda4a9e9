#include "core/catalog/language_catalog.hpp"

#include "catalog_test_support.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using State = LanguageAssetState;

class LanguageCatalogTest : public ::testing::Test {
protected:
    LanguageCatalogTest()
    {
        provider->supportedSpeech = {Locale("en_US"), Locale("fr_FR")};
        provider->installedSpeech = {Locale("en_US")};
    }

    // Lets held builds end so that no coroutine outlives the test.
    ~LanguageCatalogTest() override
    {
        for (auto& gate : provider->buildGates)
            gate.complete();
        main.runUntil([] { return false; }, 50ms);
    }

    std::shared_ptr<Pending<LanguageCatalogSnapshot>> request(std::vector<LanguageTag> sources = {})
    {
        return start(main.executor(), catalog->snapshot(std::move(sources), {}));
    }

    LanguageCatalogSnapshot finished(const std::shared_ptr<Pending<LanguageCatalogSnapshot>>& pending)
    {
        EXPECT_TRUE(main.runUntil([&] { return pending->done; }));
        if (!pending->value)
            throw std::runtime_error("the request failed");
        return *pending->value;
    }

    // Lets the held build number `index` (from 0) reach its gate and the deadline pass.
    LanguageCatalogSnapshot missDeadline(const std::shared_ptr<Pending<LanguageCatalogSnapshot>>& pending, size_t index)
    {
        EXPECT_TRUE(main.runUntil([&] { return provider->buildGates.size() > index && clock->sleeperCount() == 1; }));
        clock->advance(3s);
        return finished(pending);
    }

    void releaseBuild(size_t index)
    {
        provider->buildGates.at(index).complete();
        main.runUntil([] { return false; }, 50ms);
    }

    LanguageCatalogSnapshot current()
    {
        auto snapshot = main.run(catalog->currentSnapshot());
        if (!snapshot)
            throw std::runtime_error("nothing cached");
        return *snapshot;
    }

    LanguageCatalog::Counters counters() { return main.run(catalog->counters()); }

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeLanguageProvider> provider = std::make_shared<FakeLanguageProvider>();
    std::shared_ptr<LanguageCatalog> catalog =
        LanguageCatalog::make(main.executor(), provider, Locale("en_US"), 3.0, clock);
};

TEST_F(LanguageCatalogTest, CallersDuringARequestJoinItsBuild)
{
    provider->holdBuilds = true;
    auto first = request();
    auto second = request({{"de"}});  // joins: its own list is ignored
    ASSERT_TRUE(main.runUntil([&] { return provider->buildGates.size() == 1; }));
    releaseBuild(0);

    const auto a = finished(first);
    const auto b = finished(second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(provider->builds, 1);
    EXPECT_EQ(a.generation, 1);
    EXPECT_FALSE(a.isStale);
    EXPECT_EQ(tagsOf(a.sourceEntries), (std::vector<std::string>{"en", "fr"}));

    // Applied once although two tasks apply it; the next request builds anew.
    provider->holdBuilds = false;
    EXPECT_EQ(finished(request()).generation, 2);
    EXPECT_EQ(provider->builds, 2);
    EXPECT_EQ(counters(), LanguageCatalog::Counters{});
}

TEST_F(LanguageCatalogTest, TheFirstRequestMissingItsDeadlineGetsAnEmptyStaleSnapshot)
{
    provider->holdBuilds = true;
    const auto snapshot = missDeadline(request(), 0);
    EXPECT_EQ(snapshot, (LanguageCatalogSnapshot{0, {}, true, {}}));
    EXPECT_FALSE(main.run(catalog->currentSnapshot()));

    // The build runs on and becomes the first generation.
    releaseBuild(0);
    EXPECT_EQ(current().generation, 1);
    EXPECT_FALSE(current().isStale);
}

TEST_F(LanguageCatalogTest, ALateBuildLandsAsTheNextGeneration)
{
    ASSERT_EQ(finished(request()).generation, 1);

    provider->holdBuilds = true;
    provider->installedSpeech = {Locale("en_US"), Locale("fr_FR")};
    const auto stale = missDeadline(request(), 0);
    EXPECT_TRUE(stale.isStale);
    EXPECT_EQ(stale.generation, 1);
    EXPECT_EQ(findEntry(stale.sourceEntries, "fr")->assetState, State::downloadable());

    releaseBuild(0);
    const auto late = current();
    EXPECT_EQ(late.generation, 2);
    EXPECT_EQ(findEntry(late.sourceEntries, "fr")->assetState, State::installed());

    // A following request that misses its deadline too returns the late build's catalog.
    const auto again = missDeadline(request(), 1);
    EXPECT_TRUE(again.isStale);
    EXPECT_EQ(again.generation, 2);
    EXPECT_EQ(findEntry(again.sourceEntries, "fr")->assetState, State::installed());
}

TEST_F(LanguageCatalogTest, AnOlderBuildEndingAfterANewerOneIsDroppedAndCounted)
{
    provider->holdBuilds = true;
    missDeadline(request(), 0);  // build 1 stays held
    auto second = request();
    ASSERT_TRUE(main.runUntil([&] { return provider->buildGates.size() == 2; }));
    provider->installedSpeech = {Locale("en_US"), Locale("fr_FR")};
    releaseBuild(1);
    const auto newer = finished(second);
    EXPECT_EQ(newer.generation, 1);

    provider->installedSpeech = {};
    releaseBuild(0);
    EXPECT_EQ(current(), newer);
    EXPECT_EQ(counters().droppedLateResults, 1);
}

TEST_F(LanguageCatalogTest, ACancelledCallerDoesNotLeaveItsRequestBehind)
{
    provider->holdBuilds = true;
    boost::asio::cancellation_signal cancel;
    bool ended = false;
    boost::asio::co_spawn(main.executor(), catalog->snapshot({}, {}),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr, LanguageCatalogSnapshot) { ended = true; }));
    ASSERT_TRUE(main.runUntil([&] { return provider->buildGates.size() == 1; }));
    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(main.runUntil([&] { return ended; }));

    // The next request starts a build of its own instead of joining the abandoned one.
    auto next = request();
    ASSERT_TRUE(main.runUntil([&] { return provider->buildGates.size() == 2; }));
    releaseBuild(1);
    EXPECT_FALSE(finished(next).isStale);
}

}  // namespace
}  // namespace velmora::core
