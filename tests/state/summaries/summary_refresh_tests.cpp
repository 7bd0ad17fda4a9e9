// The price and usage refreshes against scripted sources whose answers the test releases in any
// order: only the latest price intent applies its result, and usage is stored only under the
// session it was asked for.
#include "runtime/one_shot.hpp"
#include "state/summaries/model_summaries.hpp"
#include "state/summaries/summary_refresh.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::state {
namespace {

using usage::PricingRefreshResult;

usage::PricingSnapshot priceSnapshot(std::string sha)
{
    usage::PricingSnapshot snapshot;
    snapshot.identity = {usage::PricingSourceIdentity::liteLLM(usage::PricingOrigins::publicSite()), sha};
    snapshot.version.commitSHA = std::move(sha);
    snapshot.records = {{"gpt-4o-mini",
                         {{usage::PricingMetric::inputTokens, usage::PricingUnit::usdPerMillionTokens,
                           usage::PricingCondition::standard, *usage::decimalFromText("0.15")}}}};
    return snapshot;
}

// Intents are numbered from 1; each await waits until the test answers that intent.
class ScriptedPrices {
public:
    std::optional<usage::PricingSnapshot> cached;

    PricingRefreshSource source()
    {
        return {
            [this](Date) -> runtime::Awaitable<usage::PricingPageOpenState> {
                usage::PricingPageOpenState state;
                state.intentID = ++lastIntent_;
                state.cachedSnapshot = cached;
                co_return state;
            },
            [this](std::uint64_t intent) -> runtime::Awaitable<std::optional<PricingRefreshResult>> {
                auto waiting = answers_[intent].wait();
                co_return co_await std::move(waiting);
            },
        };
    }
    void answer(std::uint64_t intent, std::optional<PricingRefreshResult> result) { answers_[intent].complete(result); }

private:
    std::uint64_t lastIntent_ = 0;
    std::map<std::uint64_t, runtime::OneShot<std::optional<PricingRefreshResult>>> answers_;
};

class RefreshTest : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    std::shared_ptr<AppStateModel> model =
        AppStateModel::make({main.executor(), std::make_shared<runtime::SystemClock>(), nullptr, nullptr,
                             core::LanguageDirection::defaultDirection(), priceSnapshot("stored")});
    ScriptedPrices prices;

    runtime::Task<void> refreshPrices()
    {
        return runtime::Task<void>::spawn(main.executor(),
                                          [this] { return refreshPricing(model, prices.source(), Date{1}); });
    }
    // Runs what is ready on `main`.
    void settle()
    {
        if (main.context().stopped())
            main.context().restart();
        main.context().poll();
    }
};

TEST_F(RefreshTest, TheFirstSnapshotIsTheStoredOneAndARefreshShowsTheCachedOneAtOnce)
{
    ASSERT_TRUE(model->pricingSnapshot());
    EXPECT_EQ(model->pricingSnapshot()->identity.commitSHA, "stored");
    prices.cached = priceSnapshot("cached");
    model->setPricingRefreshFailure(usage::PricingRefreshFailure::payloadRejected);
    auto refresh = refreshPrices();
    settle();
    EXPECT_EQ(model->latestPricingIntentID(), 1u);
    EXPECT_EQ(model->pricingSnapshot()->identity.commitSHA, "cached");
    EXPECT_TRUE(model->pricingIsRefreshing());
    EXPECT_FALSE(model->pricingRefreshFailure());

    prices.answer(1, PricingRefreshResult::published(priceSnapshot("new")));
    ASSERT_TRUE(main.runUntil([&] { return refresh.isDone(); }));
    EXPECT_EQ(model->pricingSnapshot()->identity.commitSHA, "new");
    EXPECT_FALSE(model->pricingIsRefreshing());
}

TEST_F(RefreshTest, AnOlderRefreshAnsweringLastIsDropped)
{
    auto first = refreshPrices();
    settle();
    auto second = refreshPrices();
    settle();
    EXPECT_EQ(model->latestPricingIntentID(), 2u);

    prices.answer(2, PricingRefreshResult::stale(priceSnapshot("second")));
    ASSERT_TRUE(main.runUntil([&] { return second.isDone(); }));
    EXPECT_FALSE(model->pricingIsRefreshing());
    model->setPricingIsRefreshing(true);  // as a third refresh would; the first must not clear it
    prices.answer(1, PricingRefreshResult::published(priceSnapshot("first")));
    ASSERT_TRUE(main.runUntil([&] { return first.isDone(); }));
    EXPECT_EQ(model->pricingSnapshot()->identity.commitSHA, "second");
    EXPECT_TRUE(model->pricingIsRefreshing());

    // Neither may the first clear the flag while the second still waits.
    model->setPricingIsRefreshing(false);
    auto third = refreshPrices();
    settle();
    auto fourth = refreshPrices();
    settle();
    prices.answer(3, PricingRefreshResult::published(priceSnapshot("third")));
    ASSERT_TRUE(main.runUntil([&] { return third.isDone(); }));
    EXPECT_TRUE(model->pricingIsRefreshing());
    prices.answer(4, std::nullopt);
    ASSERT_TRUE(main.runUntil([&] { return fourth.isDone(); }));
    EXPECT_FALSE(model->pricingIsRefreshing());
    EXPECT_FALSE(model->pricingSnapshot());  // the third's answer came while the fourth was the latest
}

TEST_F(RefreshTest, FailuresKeepWhatTheCoordinatorRetainedAndAnEmptyAnswerEndsTheSpinner)
{
    const struct Case {
        const char* name;
        std::optional<PricingRefreshResult> answer;
        std::optional<std::string> snapshot;
        std::optional<usage::PricingRefreshFailure> failure;
    } cases[] = {
        {"failed with a retained snapshot",
         PricingRefreshResult::failed(usage::PricingRefreshFailure::metadataUnavailable, priceSnapshot("retained")),
         "retained", usage::PricingRefreshFailure::metadataUnavailable},
        {"failed without one",
         PricingRefreshResult::failed(usage::PricingRefreshFailure::payloadRejected, std::nullopt), std::nullopt,
         usage::PricingRefreshFailure::payloadRejected},
        {"not modified", PricingRefreshResult::notModified(priceSnapshot("confirmed")), "confirmed", std::nullopt},
        // The coordinator no longer knows the intent: the shown snapshot stays, the spinner ends.
        {"no answer", std::nullopt, "cached", std::nullopt},
    };
    std::uint64_t intent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prices.cached = priceSnapshot("cached");
        auto refresh = refreshPrices();
        settle();
        prices.answer(++intent, c.answer);
        ASSERT_TRUE(main.runUntil([&] { return refresh.isDone(); }));
        EXPECT_EQ(model->pricingSnapshot() ? std::optional(model->pricingSnapshot()->identity.commitSHA) : std::nullopt,
                  c.snapshot);
        EXPECT_EQ(model->pricingRefreshFailure(), c.failure);
        EXPECT_FALSE(model->pricingIsRefreshing());
    }
}

TEST_F(RefreshTest, PriceCardsFollowTheRefresh)
{
    auto cloud = models::ModelProfile{};
    cloud.id = models::ModelProfileID{"cloud"};
    cloud.providerID = providers::ProviderID{"openai.official.v1"};
    cloud.executionLocation = models::ExecutionLocation::cloudService;
    cloud.stageConfigurations[models::ModelStage::translation] = {models::ModelStage::translation, "gpt-4o-mini"};
    const auto catalog = providers::ProviderDescriptorCatalog::builtIn();
    const DisplaySummaries summaries(*model, nullptr, catalog);
    auto draft = models::ProfileDraft::editing(cloud);

    model->setPricingSnapshot(std::nullopt);
    auto refresh = refreshPrices();
    settle();
    EXPECT_EQ(summaries.pricingDisplaySummary(cloud, models::ModelStage::translation)->state,
              usage::PricingDisplayState::refreshing);
    prices.answer(1, PricingRefreshResult::published(priceSnapshot("new")));
    ASSERT_TRUE(main.runUntil([&] { return refresh.isDone(); }));
    for (const auto& card : {summaries.pricingDisplaySummary(cloud, models::ModelStage::translation),
                             summaries.pricingDisplaySummary(draft, models::ModelStage::translation)}) {
        ASSERT_TRUE(card);
        EXPECT_EQ(card->state, usage::PricingDisplayState::freshValid);
        EXPECT_EQ(card->rows.size(), 1u);
        EXPECT_FALSE(card->isRefreshing);
    }
    draft.executionLocation = models::ExecutionLocation::localService;
    EXPECT_FALSE(summaries.pricingDisplaySummary(draft, models::ModelStage::translation));
}

// ---- Usage ----

usage::SessionUsageSummary usageSummary(unsigned char tag)
{
    usage::SessionUsageSummary summary;
    summary.assignmentID.data[15] = tag;
    return summary;
}

models::SessionModelSnapshot sessionSnapshot(unsigned char tag)
{
    providers::ResolvedStageSnapshot transcription;
    providers::ResolvedStageSnapshot translation;
    translation.assignment.stage = models::ModelStage::translation;
    platform::Uuid id{};
    id.data[15] = tag;
    return {id, Date{0}, transcription, translation, core::LanguageDirection::defaultDirection()};
}

class UsageRefreshTest : public RefreshTest {
protected:
    std::optional<runtime::OneShot<std::vector<usage::SessionUsageSummary>>> pending;

    runtime::Task<void> refreshUsage()
    {
        pending.emplace();
        SessionUsageSource source =
            [answer = *pending]() mutable -> runtime::Awaitable<std::vector<usage::SessionUsageSummary>> {
            auto waiting = answer.wait();
            co_return co_await std::move(waiting);
        };
        auto task = runtime::Task<void>::spawn(main.executor(),
                                               [this, source] { return refreshSessionUsageSummaries(model, source); });
        settle();
        return task;
    }
    void finish(runtime::Task<void>& task, unsigned char tag)
    {
        pending->complete({usageSummary(tag)});
        ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
    }
    void capture(std::optional<unsigned char> session)
    {
        model->setIsCapturing(session.has_value());
        model->setActiveModelSnapshot(session ? std::optional(sessionSnapshot(*session)) : std::nullopt);
    }
};

TEST_F(UsageRefreshTest, StoredOnlyUnderTheSessionItWasAskedFor)
{
    const struct Case {
        const char* name;
        std::optional<unsigned char> before;
        std::optional<unsigned char> after;
        bool active;
        bool recent;
    } cases[] = {
        {"idle throughout", std::nullopt, std::nullopt, false, true},
        {"the same session throughout", 1, 1, true, false},
        {"capture stopped meanwhile", 1, std::nullopt, false, false},
        {"capture started meanwhile", std::nullopt, 1, false, false},
        {"another session meanwhile", 1, 2, false, false},
    };
    unsigned char tag = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setActiveSessionUsageSummaries({});
        model->setRecentSessionUsageSummaries({});
        capture(c.before);
        auto task = refreshUsage();
        capture(c.after);
        finish(task, ++tag);
        EXPECT_EQ(model->activeSessionUsageSummaries(),
                  c.active ? std::vector{usageSummary(tag)} : std::vector<usage::SessionUsageSummary>{});
        EXPECT_EQ(model->recentSessionUsageSummaries(),
                  c.recent ? std::vector{usageSummary(tag)} : std::vector<usage::SessionUsageSummary>{});
    }
}

}  // namespace
}  // namespace velmora::state
