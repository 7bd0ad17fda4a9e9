#pragma once
// The update flows' feed: the build's feed settings, clock and system replaced by a loopback feed
// server at `port` signed with the test key, on the test's manual clock; everything else as the
// root builds it.

#include "updates/feed/feed_fixtures.hpp"
#include "platform/json/date.hpp"
#include "platform/net/test_certificates.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "runtime/clock.hpp"
#include "updates/driver/feed_update_driver.hpp"
#include "updates/feed/update_feed_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::app::testing {

// Every host is the loopback server.
class LoopbackResolver final : public providers::CloudHostResolving {
public:
    boost::asio::awaitable<std::vector<platform::net::ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*platform::net::ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

inline void useLoopbackFeed(updates::FeedUpdateDriver::Options& driver,
                            const std::shared_ptr<runtime::ManualClock>& clock, std::uint16_t port,
                            boost::asio::any_io_executor main)
{
    driver.clock = clock;
    driver.feedURL = "https://localhost:" + std::to_string(port) + "/feed.json";
    driver.keys = std::string(updates::testing::feedPublicKeyHex);
    driver.currentVersion = {120, "1.2.0"};
    driver.makeFetcher = [main](const updates::UpdateFeedURL& url) {
        return std::make_shared<updates::UpdateFeedClient>(
            main,
            updates::UpdateFeedClient::Options{url,
                                               "1.2.0",
                                               std::make_shared<LoopbackResolver>(),
                                               {platform::net::testing::TestCertificates::get().authorityPem}});
    };
    driver.systemFacts = [] { return updates::UpdateSystemFacts{"12", "amd64"}; };
    // The last check's date follows the same clock, so that a day on it is a day.
    driver.now = [clock] { return Date{1e9 + std::chrono::duration<double>(clock->now().time_since_epoch()).count()}; };
}

}  // namespace velmora::app::testing
