#include "platform/defaults/user_defaults.hpp"
#include "platform/net/net_test_support.hpp"
#include "providers/semantic/transport_pool.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

namespace nettest = platform::net::testing;

ValidatedProviderRoute routeTo(const char* host, std::int64_t port, EndpointSecurityClass securityClass,
                               const char* path = "/v1/chat/completions", const char* model = "m")
{
    ValidatedProviderRoute route;
    route.origin = *ValidatedProviderOrigin::fromStored("http", host, port);
    route.securityClass = securityClass;
    route.rootAbsolutePath = path;
    route.modelID = model;
    return route;
}

TEST(OpenAICompatibleTransportPool, OneTransportPerOriginAndSecurityClass)
{
    boost::asio::io_context io;
    TempDir folder;
    defaults::UserDefaults defaults{folder.path() / "defaults.json"};
    ProviderEnvironment environment;
    environment.executor = io.get_executor();
    environment.lanHTTPConsentStore = std::make_shared<consent::LANHTTPConsentStore>(defaults);
    OpenAICompatibleTransportPool pool(environment);
    const auto get = [&](ValidatedProviderRoute route) { return nettest::run(io, pool.transport(std::move(route))); };

    using enum EndpointSecurityClass;
    const auto first = get(routeTo("127.0.0.1", 8080, loopbackHTTP));
    EXPECT_EQ(get(routeTo("127.0.0.1", 8080, loopbackHTTP, "/v1/realtime", "other")), first)
        << "path and model play no part";
    const auto otherClass = get(routeTo("127.0.0.1", 8080, lanHTTP));
    EXPECT_NE(otherClass, first);
    EXPECT_EQ(otherClass->settings().expectedSecurityClass, lanHTTP);
    EXPECT_EQ(first->settings().expectedSecurityClass, loopbackHTTP);
    EXPECT_FALSE(first->settings().expectedExecutionLocation.has_value());
    EXPECT_EQ(first->settings().configuration.maximumRealtimeBufferedMessages, 256);
    EXPECT_NE(get(routeTo("127.0.0.1", 8081, loopbackHTTP)), first) << "another port";
    EXPECT_EQ(nettest::run(io, pool.size()), 3u);
    EXPECT_NE(first->settings().httpTransport, otherClass->settings().httpTransport) << "nothing shared";
}

}  // namespace
}  // namespace velmora::providers
