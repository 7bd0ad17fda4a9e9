// The coordinator over the real driver and feed client, against a loopback HTTPS feed.
#include "updates/feed/feed_fixtures.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/net/loopback_servers.hpp"
#include "platform/net/test_certificates.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/coordinator/update_coordinator.hpp"
#include "updates/driver/feed_update_driver.hpp"

#include <gtest/gtest.h>

#include <future>

namespace velmora::updates {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using platform::net::ResolvedIPAddress;
using platform::net::testing::LoopbackHttpServer;
using platform::net::testing::RawReply;
using platform::net::testing::RecordedRequest;
using platform::net::testing::reply;
using platform::net::testing::ServerTls;

class LoopbackResolver final : public providers::CloudHostResolving {
public:
    boost::asio::awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector<ResolvedIPAddress>{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

struct LoopbackFeedTest : ::testing::Test {
    runtime::TestMainThread main;
    TempDir dir;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::function<RawReply(const RecordedRequest&)> handler = [](const RecordedRequest&) {
        return reply(200, signedFeed(feedPayload({feedItem(121, "1.2.1")})));
    };
    LoopbackHttpServer server{[this](const RecordedRequest& r) { return handler(r); }, ServerTls::authoritySigned};
    std::shared_ptr<FeedUpdateDriver> driver;
    std::shared_ptr<UpdateCoordinator> coordinator;

    void start(std::string url, std::string keys = std::string(feedPublicKeyHex))
    {
        FeedUpdateDriver::Options o;
        o.main = main.executor();
        o.clock = clock;
        o.defaults = defaults;
        o.feedURL = std::move(url);
        o.keys = std::move(keys);
        o.currentVersion = {120, "1.2.0"};
        o.makeFetcher = [this](const UpdateFeedURL& u) {
            return std::make_shared<UpdateFeedClient>(
                main.executor(),
                UpdateFeedClient::Options{u,
                                          "1.2.0",
                                          std::make_shared<LoopbackResolver>(),
                                          {platform::net::testing::TestCertificates::get().authorityPem}});
        };
        o.systemFacts = [] { return UpdateSystemFacts{"12", "amd64"}; };
        driver = std::make_shared<FeedUpdateDriver>(std::move(o));
        coordinator =
            UpdateCoordinator::start({main.executor(), clock, driver, std::make_shared<UpdateConsentStore>(defaults),
                                      std::make_shared<UpdateCheckGate>(main.executor(), clock)});
    }
    std::string feedURL() const { return "https://localhost:" + std::to_string(server.port()) + "/feed.json"; }
    UpdateBanner banner() const { return coordinator->presentation().banner(); }
    void settle()
    {
        main.context().poll();
        main.context().restart();
    }
};

TEST_F(LoopbackFeedTest, AUserCheckOffersTheNextBuild)
{
    start(feedURL());
    coordinator->checkForUpdatesNow();
    ASSERT_TRUE(main.runUntil([&] { return !coordinator->isCheckInProgress(); }));
    EXPECT_EQ(banner(), UpdateBanner(banner::UpdateAvailable{{121, "1.2.1"}, {120, "1.2.0"}}));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LoopbackFeedTest, ASilentFeedShowsTheTimeOutAt10SecondsAndItsLateAnswerStillApplies)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    handler = [released](const RecordedRequest&) {
        released.wait();
        return reply(200, signedFeed(feedPayload({feedItem(121, "1.2.1")})));
    };
    start(feedURL());
    coordinator->checkForUpdatesNow();
    ASSERT_TRUE(main.runUntil([&] { return server.connections() == 1; }));
    settle();
    clock->advance(9s);
    settle();
    EXPECT_EQ(banner(), UpdateBanner(banner::None{}));
    clock->advance(1s);
    settle();
    EXPECT_EQ(banner(), UpdateBanner(banner::Failure{UpdateFailureStage::check, UpdateFailureCode::checkTimedOut}));
    EXPECT_TRUE(coordinator->isCheckInProgress());
    release.set_value();
    ASSERT_TRUE(main.runUntil([&] { return !coordinator->isCheckInProgress(); }));
    EXPECT_EQ(banner(), UpdateBanner(banner::UpdateAvailable{{121, "1.2.1"}, {120, "1.2.0"}}));
}

TEST_F(LoopbackFeedTest, NotConfiguredAsksNothingSendsNothingAndAUserCheckSaysSo)
{
    start("", "");
    EXPECT_FALSE(coordinator->presentation().needsConsent());
    coordinator->setConsent(UpdateConsent::granted);
    clock->advance(std::chrono::hours(25));
    settle();
    coordinator->checkForUpdatesNow();
    settle();
    EXPECT_EQ(banner(), UpdateBanner(banner::Failure{UpdateFailureStage::check, UpdateFailureCode::notConfigured}));
    EXPECT_EQ(coordinator->currentFailure()->reportFields().at("code"), "notConfigured");
    EXPECT_FALSE(coordinator->presentation().unhandledUpdate());
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(LoopbackFeedTest, WithTheConsentUnaskedADaySendsNothing)
{
    start(feedURL());
    EXPECT_TRUE(coordinator->presentation().needsConsent());
    for (int hour = 0; hour < 25; ++hour) {
        clock->advance(1h);
        settle();
    }
    EXPECT_EQ(server.connections(), 0);

    coordinator->setConsent(UpdateConsent::granted);
    clock->advance(60s);
    ASSERT_TRUE(main.runUntil([&] { return server.requests().size() == 1 && !coordinator->isCheckInProgress(); }));
    // A background offer reaches the banner without a window.
    EXPECT_EQ(banner(), UpdateBanner(banner::UpdateAvailable{{121, "1.2.1"}, {120, "1.2.0"}}));
    EXPECT_EQ(coordinator->presentation().unhandledUpdate(), (UpdateVersion{121, "1.2.1"}));
}

}  // namespace
}  // namespace velmora::updates
