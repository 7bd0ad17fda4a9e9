// The pricing transport against a loopback server: only the prescribed URLs leave, bodies are
// capped per kind while they arrive, redirects come back unfollowed and statuses uninterpreted.

#include "platform/net/http_client.hpp"
#include "platform/net/loopback_servers.hpp"
#include "pricing_fixtures.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::usage {
namespace {

using namespace testing;
using platform::net::testing::LoopbackHttpServer;
using platform::net::testing::RawReply;
using platform::net::testing::RecordedRequest;
using platform::net::testing::reply;
using Failure = PricingTransportFailure;

// Host names are never looked up here; a test that reaches the resolver fails.
class NoLookups final : public platform::net::CloudHostAddressLookup {
public:
    boost::asio::awaitable<std::vector<platform::net::ResolvedIPAddress>> addresses(std::string) override
    {
        ADD_FAILURE() << "a loopback test looked a host name up";
        throw platform::net::CloudHostResolutionError(platform::net::CloudHostResolutionFailure::lookupFailed);
        co_return std::vector<platform::net::ResolvedIPAddress>{};
    }
};

class TransportTest : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    std::function<RawReply(const RecordedRequest&)> handler = [](const RecordedRequest&) { return reply(200, "[]"); };
    LoopbackHttpServer server{[this](const RecordedRequest& request) { return handler(request); }};
    PricingOrigins origins = loopbackOrigins(server.port());
    PricingSourceIdentity source = PricingSourceIdentity::liteLLM(origins);
    URLSessionPricingTransport transport{main.executor(), origins,
                                         std::make_shared<providers::CloudHostResolver>(std::make_shared<NoLookups>())};

    PricingHTTPResponse perform(PricingHTTPRequest request) { return main.run(transport.perform(std::move(request))); }

    std::optional<Failure> failureOf(PricingHTTPRequest request)
    {
        try {
            perform(std::move(request));
        } catch (const Failure& failure) {
            return failure;
        }
        return std::nullopt;
    }

    PricingHTTPRequest metadata(std::optional<std::string> tag = std::nullopt)
    {
        return {PricingHTTPRequestKind::metadata(), source.commitsAPI, std::move(tag)};
    }
    PricingHTTPRequest payload(const std::string& sha)
    {
        return {PricingHTTPRequestKind::payload(sha), source.payloadURL(origins, sha), {}};
    }
};

TEST_F(TransportTest, OnlyThePrescribedURLsLeave)
{
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    std::string reordered = source.commitsAPI;
    reordered.replace(reordered.find("path="), std::string::npos,
                      "sha=litellm_internal_staging&path=model_prices_and_context_window.json&per_page=1");
    const PricingHTTPRequest refused[] = {
        {PricingHTTPRequestKind::metadata(), source.commitsAPI + "&page=2", {}},
        {PricingHTTPRequestKind::metadata(), reordered, {}},
        {PricingHTTPRequestKind::metadata(), source.payloadURL(origins, shaA), {}},
        {PricingHTTPRequestKind::payload(shaA), source.payloadURL(origins, shaB), {}},
        {PricingHTTPRequestKind::payload(shaA.substr(1)), source.payloadURL(origins, shaA.substr(1)), {}},
        {PricingHTTPRequestKind::payload(shaA + "0"), source.payloadURL(origins, shaA + "0"), {}},
        {PricingHTTPRequestKind::payload("g" + shaA.substr(1)), source.payloadURL(origins, "g" + shaA.substr(1)), {}},
        {PricingHTTPRequestKind::payload(upper), source.payloadURL(origins, shaA), {}},
    };
    for (const auto& request : refused)
        EXPECT_EQ(failureOf(request), Failure(Failure::Case::invalidRequestIdentity)) << request.url;
    EXPECT_EQ(server.connections(), 0);

    const auto response = perform(payload(upper));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.finalURL, source.payloadURL(origins, upper));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/BerriAI/litellm/" + upper + "/model_prices_and_context_window.json");
}

TEST_F(TransportTest, RequestsCarryAcceptAndOnlyAGivenCondition)
{
    perform(metadata());
    perform(metadata("W/\"abc\""));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target,
              "/repos/BerriAI/litellm/"
              "commits?path=model_prices_and_context_window.json&sha=litellm_internal_staging&per_page=1");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    const bool conditional = std::any_of(requests[0].headers.begin(), requests[0].headers.end(),
                                         [](const auto& h) { return h.first == "If-None-Match"; });
    EXPECT_FALSE(conditional);
    EXPECT_EQ(requests[1].header("If-None-Match"), "W/\"abc\"");
    EXPECT_TRUE(requests[1].header("Cookie").empty());
}

TEST_F(TransportTest, BodiesAreCappedPerKindAtTheLastByte)
{
    struct Case {
        bool isPayload;
        std::size_t bytes;
        bool declareLength;
        std::optional<std::int64_t> tooLarge;
    };
    const Case cases[] = {
        {false, 262144, true, std::nullopt},  {false, 262145, true, 262144},
        {false, 262145, false, 262144},  // no declared length: counted as it arrives
        {true, 8388608, false, std::nullopt}, {true, 8388609, false, 8388608},
    };
    for (const auto& c : cases) {
        handler = [&](const RecordedRequest&) { return reply(200, std::string(c.bytes, 'x'), {}, c.declareLength); };
        const auto request = c.isPayload ? payload(shaA) : metadata();
        if (c.tooLarge) {
            EXPECT_EQ(failureOf(request), Failure(Failure::Case::responseTooLarge, *c.tooLarge)) << c.bytes;
        } else {
            EXPECT_EQ(perform(request).body.size(), c.bytes);
        }
    }
}

TEST_F(TransportTest, StatusesComeBackUninterpretedAndRedirectsUnfollowed)
{
    LoopbackHttpServer elsewhere([](const RecordedRequest&) { return reply(200, "moved here"); });
    handler = [&](const RecordedRequest& request) {
        if (!request.header("If-None-Match").empty())
            return reply(304, "", {{"ETag", "\"m1\""}});
        return reply(302, "see there", {{"Location", "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/"}});
    };
    const auto redirected = perform(metadata());
    EXPECT_EQ(redirected.statusCode, 302);
    EXPECT_EQ(redirected.body, "see there");
    EXPECT_EQ(redirected.finalURL, source.commitsAPI);
    EXPECT_EQ(redirected.eTag, std::nullopt);
    EXPECT_EQ(elsewhere.connections(), 0);

    const auto notModified = perform(metadata("\"m1\""));
    EXPECT_EQ(notModified, (PricingHTTPResponse{304, "", "\"m1\"", source.commitsAPI}));

    for (int status : {404, 500}) {
        handler = [&](const RecordedRequest&) { return reply(status, "no", {{"etag", "\"lower\""}}); };
        const auto response = perform(payload(shaA));
        EXPECT_EQ(response.statusCode, status);
        EXPECT_EQ(response.eTag, "\"lower\"");  // the header name in any letter case
    }
}

TEST_F(TransportTest, HostNamesGoThroughTheCloudResolver)
{
    // A public-looking name that resolves to loopback is refused before anything is sent.
    class LoopbackAnswer final : public platform::net::CloudHostAddressLookup {
    public:
        boost::asio::awaitable<std::vector<platform::net::ResolvedIPAddress>> addresses(std::string) override
        {
            co_return std::vector<platform::net::ResolvedIPAddress>{
                *platform::net::ResolvedIPAddress::fromLiteral("127.0.0.1")};
        }
    };
    PricingOrigins named = origins;
    named.rest = *providers::ValidatedProviderOrigin::fromURL("http://prices.example:" + std::to_string(server.port()));
    URLSessionPricingTransport resolving(
        main.executor(), named, std::make_shared<providers::CloudHostResolver>(std::make_shared<LoopbackAnswer>()));
    const PricingHTTPRequest request{
        PricingHTTPRequestKind::metadata(), PricingSourceIdentity::liteLLM(named).commitsAPI, {}};
    EXPECT_THROW(main.run(resolving.perform(request)), platform::net::CloudHostResolutionError);
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace velmora::usage
