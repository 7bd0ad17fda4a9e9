#include "updates/feed/feed_fixtures.hpp"
#include "platform/net/loopback_servers.hpp"
#include "platform/net/test_certificates.hpp"
#include "test_support/main_thread.hpp"
#include "updates/feed/update_feed_client.hpp"

#include <gtest/gtest.h>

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
using C = UpdateFailureCode;

// Stands where the feed host's vetted addresses would be: the loopback server.
class LoopbackResolver final : public providers::CloudHostResolving {
public:
    boost::asio::awaitable<std::vector<ResolvedIPAddress>> resolve(std::string host) override
    {
        hosts.push_back(host);
        co_return std::vector<ResolvedIPAddress>{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    std::vector<std::string> hosts;
};

// A public-looking name whose lookup answers loopback.
class LoopbackLookup final : public platform::net::CloudHostAddressLookup {
public:
    boost::asio::awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        co_return std::vector<ResolvedIPAddress>{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

class FeedClientTest : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    std::function<RawReply(const RecordedRequest&)> handler = [](const RecordedRequest&) {
        return reply(200, signedFeed(feedPayload({feedItem(130, "1.3.0")})));
    };
    LoopbackHttpServer server{[this](const RecordedRequest& r) { return handler(r); }, ServerTls::authoritySigned};
    std::shared_ptr<LoopbackResolver> resolver = std::make_shared<LoopbackResolver>();

    UpdateFeedClient client(std::string url, std::chrono::nanoseconds timeout = 30s,
                            std::shared_ptr<providers::CloudHostResolving> through = nullptr)
    {
        return UpdateFeedClient(main.executor(),
                                {*UpdateFeedURL::parse(url),
                                 "1.2.0",
                                 through ? through : resolver,
                                 {platform::net::testing::TestCertificates::get().authorityPem},
                                 timeout});
    }
    std::string feedURL(std::string scheme = "https") const
    {
        return scheme + "://localhost:" + std::to_string(server.port()) + "/velmora/feed.json";
    }
    std::expected<std::string, C> fetch(UpdateFeedClient& c)
    {
        try {
            return main.run(c.fetch());
        } catch (...) {
            return std::unexpected(classifyUpdateFailure(std::current_exception()));
        }
    }
};

TEST_F(FeedClientTest, OneGetCarryingOnlyTheVersion)
{
    auto c = client(feedURL());
    const auto body = fetch(c);
    ASSERT_TRUE(body) << toString(body.error());
    const auto payload = verifyUpdateFeed(*body, feedKeys());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->items.at(0).build, 130);

    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/velmora/feed.json");
    EXPECT_EQ(request.header("User-Agent"), "Velmora/1.2.0");
    EXPECT_EQ(request.header("Cookie"), "");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers)
        names.push_back(name);
    // Host and the version; the client's own "Connection: close" says nothing about the user.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "User-Agent"}));
    EXPECT_EQ(resolver->hosts, (std::vector<std::string>{"localhost"}));
    EXPECT_EQ(server.serverName(), "localhost");
}

TEST_F(FeedClientTest, FailuresAreClassified)
{
    struct Case {
        const char* name;
        std::function<RawReply(const RecordedRequest&)> reply;
        C code;
        std::size_t requests;
    };
    const auto big = std::string(updateFeedBodyCap + 1, 'x');
    const Case cases[] = {
        {"redirect to another feed, not followed",
         [&](const RecordedRequest&) {
             return reply(302, "", {{"Location", feedURL() + "2"}});
         },
         C::siteUnreachable, 1},
        {"server error", [](const RecordedRequest&) { return reply(500, "no"); }, C::siteUnreachable, 1},
        {"declared oversize", [&](const RecordedRequest&) { return reply(200, big); }, C::feedMalformed, 1},
        {"chunked oversize",
         [&](const RecordedRequest&) {
             return platform::net::testing::chunkedReply(200, {big.substr(0, 40000), big});
         },
         C::feedMalformed, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer s(c.reply, ServerTls::authoritySigned);
        UpdateFeedClient feed(main.executor(),
                              {*UpdateFeedURL::parse("https://localhost:" + std::to_string(s.port()) + "/feed"),
                               "1",
                               resolver,
                               {platform::net::testing::TestCertificates::get().authorityPem},
                               30s});
        EXPECT_EQ(fetch(feed), std::unexpected(c.code));
        EXPECT_EQ(s.requests().size(), c.requests);
    }
}

TEST_F(FeedClientTest, NothingLeavesOverPlainHttpOrToAnUntrustedOrNonPublicHost)
{
    auto plain = client(feedURL("http"));
    EXPECT_EQ(fetch(plain), std::unexpected(C::insecureTransport));
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(resolver->hosts.empty());

    LoopbackHttpServer selfSigned([](const RecordedRequest&) { return reply(200, "{}"); }, ServerTls::selfSigned);
    auto untrusted = client("https://localhost:" + std::to_string(selfSigned.port()) + "/feed");
    EXPECT_EQ(fetch(untrusted), std::unexpected(C::insecureTransport));
    EXPECT_TRUE(selfSigned.requests().empty());

    // The real resolver refuses a feed host that answers with a loopback address.
    auto vetted =
        client(feedURL(), 30s, std::make_shared<providers::CloudHostResolver>(std::make_shared<LoopbackLookup>()));
    EXPECT_EQ(fetch(vetted), std::unexpected(C::siteUnreachable));
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(FeedClientTest, NoAnswerOrNoServerLeavesTheSiteUnreachable)
{
    handler = [](const RecordedRequest&) { return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true}; };
    auto slow = client(feedURL(), 200ms);
    EXPECT_EQ(fetch(slow), std::unexpected(C::siteUnreachable));

    std::uint16_t closedPort = 0;
    {
        LoopbackHttpServer gone([](const RecordedRequest&) { return reply(200, ""); });
        closedPort = gone.port();
    }
    auto nowhere = client("https://localhost:" + std::to_string(closedPort) + "/feed");
    EXPECT_EQ(fetch(nowhere), std::unexpected(C::siteUnreachable));
}

TEST(UpdateFeedURL, HttpsWithAHostAndNothingThatIdentifiesTheUser)
{
    const auto url = UpdateFeedURL::parse("https://Updates.Velmora.Example/feed/v1.json");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "updates.velmora.example");
    EXPECT_EQ(url->port, 443);
    EXPECT_EQ(url->path, "/feed/v1.json");
    EXPECT_EQ(UpdateFeedURL::parse("https://velmora.example")->path, "/");
    EXPECT_EQ(UpdateFeedURL::parse("https://[2001:db8::1]:8443/f")->host, "2001:db8::1");
    EXPECT_EQ(UpdateFeedURL::parse("https://[2001:db8::1]:8443/f")->port, 8443);
    EXPECT_TRUE(UpdateFeedURL::parse("http://velmora.example/feed"));  // fails the check as insecure
    for (std::string_view bad : {"", "feed.json", "https://user@velmora.example/feed", "https://velmora.example/f?id=1",
                                 "https://velmora.example/f#x", "ftp://velmora.example/feed", "https:///feed"})
        EXPECT_FALSE(UpdateFeedURL::parse(bad)) << bad;
}

TEST(UpdateFeedURL, APortOutside1To65535IsRefusedByItsNumber)
{
    EXPECT_EQ(UpdateFeedURL::parse("https://127.0.0.1:65535/feed.json")->port, 65535);
    EXPECT_EQ(UpdateFeedURL::parse("https://127.0.0.1:00443/feed.json")->port, 443);
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"https://127.0.0.1:99999/feed.json", "the port 99999 is not a number from 1 to 65535"},  // 34463 in 16 bits
        {"https://127.0.0.1:65536/feed.json", "the port 65536 is not a number from 1 to 65535"},  // 0 in 16 bits
        {"https://velmora.example:4294967739/f", "the port 4294967739 is not a number from 1 to 65535"},
        {"https://velmora.example:0/feed.json", "the port 0 is not a number from 1 to 65535"},
        {"https://velmora.example:/feed.json", "the port (empty) is not a number from 1 to 65535"},
        // Boost's split ends the port at its first other character and reads the rest as the path.
        {"https://velmora.example:1e3/feed.json", "the port 1e3 is not a number from 1 to 65535"},
        {"https://velmora.example:443abc", "the port 443abc is not a number from 1 to 65535"},
        {"https://[2001:db8::1]:8443x/f", "the port 8443x is not a number from 1 to 65535"},
        {"https://velmora.example:-1/feed.json", "the port -1 is not a number from 1 to 65535"},
        {"https://velmora.example:+80/feed.json", "the port +80 is not a number from 1 to 65535"},
        {"https://velmora.example:443:8443/feed.json", "the port 443:8443 is not a number from 1 to 65535"},
    };
    for (const auto& [url, reason] : refused) {
        SCOPED_TRACE(url);
        const auto read = UpdateFeedURL::read(url);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), reason);
    }
}

}  // namespace
}  // namespace velmora::updates
