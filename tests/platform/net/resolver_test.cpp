#include "platform/net/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "net_test_support.hpp"

namespace velmora::platform::net {
namespace {

using testing::run;
using Family = ResolvedIPAddress::Family;

CloudHostResolutionFailure lookupFailure(boost::asio::io_context& io, SystemDNSAddressLookup& lookup, std::string host)
{
    try {
        run(io, lookup.addresses(std::move(host)));
    } catch (const CloudHostResolutionError& e) {
        return e.failure();
    }
    ADD_FAILURE() << "lookup succeeded";
    return CloudHostResolutionFailure::noAddressesResolved;
}

TEST(Resolver, realLookupOfLocalhostGivesLoopbackAddresses)
{
    boost::asio::io_context io;
    SystemDNSAddressLookup lookup;
    const auto addresses = run(io, lookup.addresses("localhost"));
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
        EXPECT_TRUE(isLoopbackAddressLiteral(address.presentationText().value_or(""))) << *address.presentationText();
    }
}

// Why ambiguous dotted texts are refused: the system resolver reads them as other addresses
// than the dotted-quad rules do. Numeric hosts are answered locally, without a query.
TEST(Resolver, systemResolverReadsShortAndOctalFormsItsOwnWay)
{
    struct Row {
        const char* host;
        const char* resolverReads;
        std::optional<IPv4Octets> rulesRead;
    };
    const Row rows[] = {
        {"010.0.0.5", "8.0.0.5", IPv4Octets{10, 0, 0, 5}},
        {"0172.016.0.1", "122.14.0.1", IPv4Octets{172, 16, 0, 1}},
        {"127.1", "127.0.0.1", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto answer = systemLookupBlocking(row.host);
        ASSERT_TRUE(answer && !answer->empty()) << row.host;
        EXPECT_EQ(answer->front().presentationText(), row.resolverReads) << row.host;
        EXPECT_EQ(parseIPv4DottedQuad(row.host), row.rulesRead) << row.host;
        EXPECT_TRUE(isAmbiguousAddressText(row.host)) << row.host;
        EXPECT_EQ(canonicalEndpointHost(row.host), std::nullopt) << row.host;
    }
}

TEST(Resolver, answerListKeepsOrderAndDuplicatesAndSkipsOtherFamilies)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(443);
    v4.sin_addr.s_addr = htonl(0x5db8d822);  // 93.184.216.34
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_scope_id = 3;
    v6.sin6_addr.s6_addr[0] = 0x26;
    v6.sin6_addr.s6_addr[1] = 0x06;
    v6.sin6_addr.s6_addr[15] = 0x01;
    sockaddr_un local{};
    local.sun_family = AF_UNIX;

    addrinfo duplicate{0,       AF_INET, SOCK_STREAM, IPPROTO_TCP, sizeof v4, reinterpret_cast<sockaddr*>(&v4),
                       nullptr, nullptr};
    addrinfo localEntry{0,       AF_UNIX,   SOCK_STREAM, 0, sizeof local, reinterpret_cast<sockaddr*>(&local),
                        nullptr, &duplicate};
    addrinfo noAddress{0, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0, nullptr, nullptr, &localEntry};
    addrinfo second{0,       AF_INET6,  SOCK_STREAM, IPPROTO_TCP, sizeof v6, reinterpret_cast<sockaddr*>(&v6),
                    nullptr, &noAddress};
    addrinfo first{0, AF_INET, SOCK_STREAM, IPPROTO_TCP, sizeof v4, reinterpret_cast<sockaddr*>(&v4), nullptr, &second};

    const auto addresses = addressesFromAddrinfo(&first);
    ASSERT_EQ(addresses.size(), 3u);
    EXPECT_EQ(addresses[0].presentationText(), "93.184.216.34");
    EXPECT_EQ(addresses[1].presentationText(), "2606::1");
    EXPECT_EQ(addresses[2], addresses[0]);
    EXPECT_TRUE(addressesFromAddrinfo(&localEntry).size() == 1);
}

TEST(Resolver, failuresBecomeLookupFailed)
{
    boost::asio::io_context io;
    std::atomic<int> calls{0};
    SystemDNSAddressLookup failing({.lookup = [&](const std::string&) {
        ++calls;
        return std::optional<std::vector<ResolvedIPAddress>>{};
    }});
    EXPECT_EQ(lookupFailure(io, failing, "api.example.com"), CloudHostResolutionFailure::lookupFailed);
    EXPECT_EQ(calls, 1);

    // A NUL would make the resolver look up the part before it: never asked.
    EXPECT_EQ(lookupFailure(io, failing, std::string("localhost\0.evil", 15)),
              CloudHostResolutionFailure::lookupFailed);
    EXPECT_EQ(calls, 1);

    SystemDNSAddressLookup empty({.lookup = [](const std::string&) {
        return std::optional<std::vector<ResolvedIPAddress>>(std::vector<ResolvedIPAddress>{});
    }});
    EXPECT_TRUE(run(io, empty.addresses("api.example.com")).empty());
}

TEST(Resolver, hungLookupFailsAtItsDeadlineAndItsLateAnswerIsDropped)
{
    boost::asio::io_context io;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    SystemDNSAddressLookup hanging({.timeout = std::chrono::milliseconds(50), .lookup = [&](const std::string&) {
                                        while (!release) {
                                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                        }
                                        finished = true;
                                        return std::optional<std::vector<ResolvedIPAddress>>(
                                            std::vector{*ResolvedIPAddress::fromLiteral("8.8.8.8")});
                                    }});
    EXPECT_EQ(lookupFailure(io, hanging, "slow.example"), CloudHostResolutionFailure::lookupFailed);
    release = true;
    testing::runUntil(io, [&] { return finished.load(); });
}

}  // namespace
}  // namespace velmora::platform::net
