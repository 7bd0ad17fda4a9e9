#include "providers/endpoint/cloud_host_resolver.hpp"

#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using Family = ResolvedIPAddress::Family;

ResolvedIPAddress address(const char* literal) { return *ResolvedIPAddress::fromLiteral(literal); }

// Answers every host with one scripted answer (or failure) and records what it was asked.
class ScriptedLookup final : public CloudHostAddressLookup {
public:
    std::optional<std::vector<ResolvedIPAddress>> answer;  // none: the resolver failed
    std::vector<std::string> asked;

    boost::asio::awaitable<std::vector<ResolvedIPAddress>> addresses(std::string host) override
    {
        asked.push_back(host);
        if (!answer)
            throw CloudHostResolutionError(CloudHostResolutionFailure::lookupFailed);
        co_return *answer;
    }
};

std::expected<std::vector<ResolvedIPAddress>, CloudHostResolutionFailure>
resolve(runtime::TestMainThread& main, CloudHostResolver& resolver, std::string host)
{
    try {
        return main.run(resolver.resolve(std::move(host)));
    } catch (const CloudHostResolutionError& error) {
        return std::unexpected(error.failure());
    }
}

std::expected<std::vector<ResolvedIPAddress>, CloudHostResolutionFailure> resolve(CloudHostResolver& resolver,
                                                                                  std::string host)
{
    runtime::TestMainThread main;
    try {
        return main.run(resolver.resolve(std::move(host)));
    } catch (const CloudHostResolutionError& error) {
        return std::unexpected(error.failure());
    }
}

TEST(CloudHostResolver, AdmitsAHostOnlyWhenEveryAddressIsPublicAndReturnsThoseAddresses)
{
    using Answer = std::vector<ResolvedIPAddress>;
    struct Row {
        const char* name;
        std::optional<Answer> answer;
        std::expected<Answer, CloudHostResolutionFailure> expected;
    };
    const auto prohibited = std::unexpected(CloudHostResolutionFailure::resolvedAddressProhibited);
    const Answer publicV6{address("2606:4700::1"), address("2001:4860::1")};
    const Answer duplicated{address("8.8.8.8"), address("8.8.8.8")};
    const Row rows[] = {
        {"public IPv6 only", publicV6, publicV6},
        {"a duplicate stays, both copies tested", duplicated, duplicated},
        {"private address last", Answer{address("8.8.8.8"), address("10.0.0.7")}, prohibited},
        {"private address first", Answer{address("10.0.0.7"), address("8.8.8.8")}, prohibited},
        {"loopback", Answer{address("::1")}, prohibited},
        {"shared address space", Answer{address("100.64.0.1")}, prohibited},
        {"multicast", Answer{address("ff0e::1")}, prohibited},
        {"unprintable", Answer{ResolvedIPAddress{Family::ipv6, {1, 2, 3, 4}}}, prohibited},
        {"empty answer", Answer{}, std::unexpected(CloudHostResolutionFailure::noAddressesResolved)},
        {"resolver failure passed on", std::nullopt, std::unexpected(CloudHostResolutionFailure::lookupFailed)},
    };
    for (const auto& row : rows) {
        auto lookup = std::make_shared<ScriptedLookup>();
        lookup->answer = row.answer;
        CloudHostResolver resolver(lookup);
        EXPECT_EQ(resolve(resolver, "api.example.com"), row.expected) << row.name;
        EXPECT_EQ(lookup->asked, std::vector<std::string>{"api.example.com"}) << row.name;
    }
}

TEST(CloudHostResolver, RefusesAmbiguousAddressTextsWithoutALookup)
{
    // glibc reads 010.0.0.5 as the public 8.0.0.5: admitting its answer would vet another host.
    for (const char* host : {"010.0.0.5", "0172.016.0.1", "127.1", "2130706433", "0x7f.0.0.1"}) {
        auto lookup = std::make_shared<ScriptedLookup>();
        lookup->answer = std::vector{address("8.0.0.5")};
        CloudHostResolver resolver(lookup);
        EXPECT_EQ(resolve(resolver, host), std::unexpected(CloudHostResolutionFailure::resolvedAddressProhibited))
            << host;
        EXPECT_TRUE(lookup->asked.empty()) << host;
    }
}

TEST(CloudHostResolver, SystemLookupOfLoopbackAndSpecialNumericHostsIsProhibited)
{
    // Numeric hosts are answered by the system resolver itself, and "localhost" from the hosts
    // file: no query leaves the machine.
    // The lookups run on a pool of the test's own, joined before the main context goes: a lookup's
    // thread may still be posting its answer there when the waiter has resumed.
    runtime::TestMainThread main;
    runtime::WorkerPool lookups(1);
    SystemDNSAddressLookup::Options options;
    options.pool = lookups.executor();
    CloudHostResolver resolver(std::make_shared<SystemDNSAddressLookup>(options));
    for (const char* host : {"localhost", "100.64.0.1", "192.0.2.1", "::1"})
        EXPECT_EQ(resolve(main, resolver, host), std::unexpected(CloudHostResolutionFailure::resolvedAddressProhibited))
            << host;
    EXPECT_EQ(resolve(main, resolver, "8.8.8.8"), std::vector{address("8.8.8.8")});
}

TEST(CloudHostResolver, ProviderEndpointDialsTheLiteralOrOnlyTheVettedAddresses)
{
    const auto literal = *ValidatedProviderOrigin::fromURL("http://[fd00::1]:8080");
    const auto viaLiteral = providerEndpoint(literal, std::vector{address("8.8.8.8")});
    ASSERT_TRUE(viaLiteral);
    EXPECT_EQ(viaLiteral->addresses, std::vector{address("fd00::1")});
    EXPECT_EQ(viaLiteral->port, 8080);

    const auto named = *ValidatedProviderOrigin::fromURL("https://API.example.com");
    EXPECT_EQ(providerEndpoint(named), std::nullopt);
    const std::vector vetted{address("2606:4700::1"), address("8.8.8.8")};
    const auto viaName = providerEndpoint(named, vetted);
    ASSERT_TRUE(viaName);
    EXPECT_EQ(*viaName, (VettedEndpoint{"https", "api.example.com", 443, vetted}));
}

}  // namespace
}  // namespace velmora::providers
