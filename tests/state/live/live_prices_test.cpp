// The application state's price refresh end to end: the real refresh coordinator, catalog service,
// snapshot store and transport against a loopback server that answers as the code-hosting site
// does; the price card of a cloud profile stage shows the fetched rows.
#include "platform/net/loopback_servers.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "state/app_state/app_state.hpp"
#include "test_support/main_thread.hpp"
#include "usage/pricing/pricing_refresh_coordinator.hpp"
#include "usage/pricing/pricing_snapshot_store.hpp"
#include "usage/pricing/pricing_transport.hpp"

#include <gtest/gtest.h>

namespace velmora::state {
namespace {

using platform::net::testing::LoopbackHttpServer;
using platform::net::testing::RecordedRequest;
using platform::net::testing::reply;

const std::string commitSHA = "0123456789abcdef0123456789abcdef01234567";

TEST(LivePrices, ARefreshFillsTheCardsOfACloudProfile)
{
    runtime::TestMainThread main;
    runtime::WorkerPool pool(2);
    main.joinBeforeShutdown(pool);
    LoopbackHttpServer server([](const RecordedRequest& request) {
        if (request.target.starts_with("/repos/"))
            return reply(200,
                         R"([{"sha":")" + commitSHA + R"(","html_url":"https://127.0.0.1/BerriAI/litellm/commit/)" +
                             commitSHA + R"(","commit":{"committer":{"name":"x","date":"2025-01-31T12:00:00Z"}}}])",
                         {{"ETag", "\"meta\""}});
        if (request.target.ends_with("/model_prices_and_context_window.json"))
            return reply(200,
                         R"({"gpt-4o-mini": {"input_cost_per_token": 1.5e-07, "output_cost_per_token": 6e-07,
                              "cache_read_input_token_cost": 7.5e-08}})",
                         {{"ETag", "\"price\""}});
        return reply(404, "");
    });
    auto origin = *providers::ValidatedProviderOrigin::fromURL("http://127.0.0.1:" + std::to_string(server.port()));
    const usage::PricingOrigins origins{origin, origin, origin};
    auto store = usage::PricingSnapshotStore::make(pool.executor(), origins, std::nullopt, std::nullopt);
    auto transport = std::make_shared<usage::URLSessionPricingTransport>(
        pool.executor(), origins,
        std::make_shared<providers::CloudHostResolver>(std::make_shared<platform::net::SystemDNSAddressLookup>()));

    AppState::Services services;
    services.model = {main.executor(), std::make_shared<runtime::SystemClock>(), nullptr, nullptr,
                      core::LanguageDirection::defaultDirection()};
    services.pricingRefreshCoordinator = usage::PricingRefreshCoordinator::make(
        pool.executor(), usage::PricingCatalogService::standard(origins, store, transport));
    auto state = AppState::make(std::move(services));

    models::ModelProfile cloud;
    cloud.id = models::ModelProfileID{"cloud"};
    cloud.providerID = providers::ProviderID{"openai.official.v1"};
    cloud.executionLocation = models::ExecutionLocation::cloudService;
    cloud.stageConfigurations[models::ModelStage::translation] = {models::ModelStage::translation, "gpt-4o-mini"};
    EXPECT_EQ(state->summaries().pricingDisplaySummary(cloud, models::ModelStage::translation)->state,
              usage::PricingDisplayState::noValidSnapshot);

    main.run(state->refreshPricing(true));
    const auto& model = state->model();
    EXPECT_FALSE(model.pricingIsRefreshing());
    EXPECT_FALSE(model.pricingRefreshFailure());
    const auto card = state->summaries().pricingDisplaySummary(cloud, models::ModelStage::translation);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->state, usage::PricingDisplayState::freshValid);
    std::vector<std::string> labels;
    for (const auto& row : card->rows)
        labels.push_back(row.displayLabel() + " " + usage::decimalText(row.amountUSD));
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Cache read 輸入（Cache read） 0.075", "文字輸入 0.15", "文字輸出 0.6"}));
    EXPECT_EQ(card->sourceURL, usage::PricingSourceIdentity::liteLLM(origins).browserURL);
    EXPECT_FALSE(state->summaries().pricingDisplaySummary(cloud, models::ModelStage::transcription));
}

}  // namespace
}  // namespace velmora::state
