#include "providers/endpoint/endpoint_classes.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using Failure = EndpointBoundaryClassificationFailure;
using Boundary = ProcessingBoundary;
using Class = EndpointSecurityClass;
using Result = EndpointBoundaryClassification::Result;
using Family = ResolvedIPAddress::Family;

ResolvedIPAddress address(const char* literal) { return *ResolvedIPAddress::fromLiteral(literal); }

Result ok(Boundary boundary, Class securityClass) { return EndpointBoundaryClassification{boundary, securityClass}; }
Result fails(Failure failure) { return std::unexpected(failure); }

struct Row {
    std::optional<ExecutionLocation> location;
    const char* scheme;
    const char* host;
    std::optional<std::vector<ResolvedIPAddress>> answer;  // absent: no lookup was made
    Result expected;
};

std::string describe(const Row& row)
{
    std::string text = row.location ? std::string(models::toString(*row.location)) : "none";
    text += std::string(" ") + row.scheme + "://" + row.host + " answer=";
    if (!row.answer)
        return text + "absent";
    for (const auto& a : *row.answer)
        text += a.presentationText().value_or("?") + ",";
    return text;
}

TEST(EndpointBoundaryClassification, EveryLocationSchemeHostAndAnswerFollowsTheRuleTable)
{
    const auto local = ExecutionLocation::localService;
    const auto cloud = ExecutionLocation::cloudService;
    const std::nullopt_t none = std::nullopt;
    using Answer = std::vector<ResolvedIPAddress>;
    const ResolvedIPAddress unprintable{Family::ipv4, {10, 0, 0}};
    const Row rows[] = {
        {ExecutionLocation::appleOnDevice, "https", "api.example.com", Answer{address("8.8.8.8")},
         fails(Failure::endpointUnavailableForApple)},
        // Literals of the same device and the local network, with or without a location.
        {local, "http", "127.8.9.10", none, ok(Boundary::sameDeviceService, Class::loopbackHTTP)},
        {local, "https", "::1", Answer{address("8.8.8.8")}, ok(Boundary::sameDeviceService, Class::loopbackHTTPS)},
        {none, "http", "192.168.1.20", none, ok(Boundary::localAreaNetwork, Class::lanHTTP)},
        {local, "https", "fe80::1", none, ok(Boundary::localAreaNetwork, Class::lanHTTPS)},
        {none, "https", "169.254.3.4", Answer{}, ok(Boundary::localAreaNetwork, Class::lanHTTPS)},
        // Local service: plain HTTP only to literals; HTTPS names decided by their answer.
        {local, "http", "printer.lan", Answer{address("10.0.0.2")}, fails(Failure::lanHTTPRequiresIPLiteral)},
        {local, "http", "8.8.8.8", none, fails(Failure::lanHTTPRequiresIPLiteral)},
        {local, "ftp", "printer.lan", none, fails(Failure::unsupportedScheme)},
        {local, "ftp", "127.0.0.1", none, fails(Failure::unsupportedScheme)},
        {local, "https", "100.64.0.1", none, fails(Failure::endpointAddressRejected)},
        {local, "https", "172.32.0.1", none, ok(Boundary::publicCloud, Class::cloudHTTPS)},
        {local, "https", "printer.lan", none, ok(Boundary::localAreaNetwork, Class::lanHTTPS)},
        {local, "https", "printer.lan", Answer{}, fails(Failure::boundaryEvidenceUnavailable)},
        {local, "https", "printer.lan", Answer{address("10.0.0.2"), address("fd00::7")},
         ok(Boundary::localAreaNetwork, Class::lanHTTPS)},
        {local, "https", "printer.lan", Answer{address("10.0.0.2"), address("8.8.4.4")},
         ok(Boundary::publicCloud, Class::cloudHTTPS)},
        {local, "https", "printer.lan", Answer{address("10.0.0.2"), address("127.0.0.1")},
         fails(Failure::endpointAddressRejected)},
        {local, "https", "printer.lan", Answer{address("127.0.0.1"), address("10.0.0.2")},
         fails(Failure::endpointAddressRejected)},
        {local, "https", "printer.lan", Answer{address("10.0.0.2"), address("100.64.0.1")},
         fails(Failure::endpointAddressRejected)},
        {local, "https", "printer.lan", Answer{address("ff02::1")}, fails(Failure::endpointAddressRejected)},
        {local, "https", "printer.lan", Answer{unprintable}, fails(Failure::endpointAddressRejected)},
        // No location: anything else must be HTTPS with public evidence.
        {none, "ftp", "10.0.0.1", none, fails(Failure::unsupportedScheme)},
        {none, "http", "api.example.com", none, fails(Failure::cloudRequiresHTTPS)},
        {none, "https", "api.example.com", Answer{}, fails(Failure::boundaryEvidenceUnavailable)},
        {none, "https", "api.example.com", Answer{address("8.8.8.8"), address("10.0.0.2")},
         fails(Failure::boundaryEvidenceUnavailable)},
        {none, "https", "192.0.2.1", none, fails(Failure::endpointAddressRejected)},
        {none, "https", "api.example.com", Answer{address("2606:4700::1")},
         ok(Boundary::publicCloud, Class::cloudHTTPS)},
        {none, "https", "8.8.8.8", none, ok(Boundary::publicCloud, Class::cloudHTTPS)},
        // Cloud service: the scheme first, then the answer, then the host literal.
        {cloud, "http", "127.0.0.1", Answer{address("127.0.0.1")}, fails(Failure::cloudRequiresHTTPS)},
        {cloud, "https", "api.example.com", Answer{address("8.8.8.8"), address("10.0.0.7")},
         fails(Failure::cloudAddressRejected)},
        {cloud, "https", "10.0.0.5", none, fails(Failure::cloudAddressRejected)},
        {cloud, "https", "127.0.0.1", none, fails(Failure::cloudAddressRejected)},
        {cloud, "https", "::ffff:127.0.0.1", none, fails(Failure::cloudAddressRejected)},
        {cloud, "https", "api.example.com", Answer{}, ok(Boundary::publicCloud, Class::cloudHTTPS)},
        {cloud, "https", "api.example.com", none, ok(Boundary::publicCloud, Class::cloudHTTPS)},
        {cloud, "https", "2001:4860::1", none, ok(Boundary::publicCloud, Class::cloudHTTPS)},
        // Texts the system resolver reads as another address (010.0.0.5 is 8.0.0.5 to glibc) are
        // never taken for the private or loopback literal they resemble.
        {local, "http", "010.0.0.5", none, fails(Failure::lanHTTPRequiresIPLiteral)},
        {local, "https", "010.0.0.5", none, fails(Failure::endpointAddressRejected)},
        {local, "http", "127.1", none, fails(Failure::lanHTTPRequiresIPLiteral)},
        {none, "https", "+10.0.0.1", none, fails(Failure::endpointAddressRejected)},
        {none, "https", "0172.016.0.1", none, fails(Failure::endpointAddressRejected)},
        {cloud, "https", "2130706433", none, fails(Failure::cloudAddressRejected)},
    };
    for (const auto& row : rows) {
        OptionalResolvedAddresses answer;
        if (row.answer)
            answer = std::span<const ResolvedIPAddress>(*row.answer);
        EXPECT_EQ(EndpointBoundaryClassification::classify(row.scheme, row.host, row.location, answer), row.expected)
            << describe(row);
    }
}

TEST(EndpointBoundaryClassification, JSONIsTheTwoCaseNamesAndRefusesAnythingElse)
{
    const EndpointBoundaryClassification lan{Boundary::localAreaNetwork, Class::lanHTTPS};
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(lan)),
              R"({"boundary":"localAreaNetwork","securityClass":"lanHTTPS"})");
    EXPECT_EQ(boost::json::value_to<EndpointBoundaryClassification>(
                  boost::json::parse(R"({"securityClass":"lanHTTPS","boundary":"localAreaNetwork"})")),
              lan);
    for (const char* text : {R"({"boundary":"lan","securityClass":"lanHTTPS"})",
                             R"({"boundary":"localAreaNetwork","securityClass":"LANHTTPS"})",
                             R"({"boundary":"localAreaNetwork"})", R"(["localAreaNetwork","lanHTTPS"])"})
        EXPECT_THROW(boost::json::value_to<EndpointBoundaryClassification>(boost::json::parse(text)), json::DecodeError)
            << text;

    // The five pairs the classifiers produce hash apart.
    std::unordered_set<EndpointBoundaryClassification> produced{{Boundary::sameDeviceService, Class::loopbackHTTP},
                                                                {Boundary::sameDeviceService, Class::loopbackHTTPS},
                                                                {Boundary::localAreaNetwork, Class::lanHTTP},
                                                                {Boundary::localAreaNetwork, Class::lanHTTPS},
                                                                {Boundary::publicCloud, Class::cloudHTTPS}};
    EXPECT_EQ(produced.size(), 5u);
}

TEST(EndpointSecurityClass, AdmitsOnlyTheSchemesAndHostsOfItsClass)
{
    struct AdmitRow {
        Class securityClass;
        const char* scheme;
        const char* host;
        bool admitted;
    };
    const AdmitRow rows[] = {
        {Class::appleOnDevice, "https", "api.example.com", false},
        {Class::loopbackHTTP, "http", "127.0.0.1", true},
        {Class::loopbackHTTP, "http", "192.168.1.20", false},
        {Class::loopbackHTTPS, "http", "127.0.0.1", false},
        {Class::loopbackHTTPS, "https", "::1", true},
        {Class::lanHTTP, "http", "192.168.1.20", true},
        {Class::lanHTTP, "http", "169.254.10.10", true},
        {Class::lanHTTP, "http", "127.0.0.1", false},
        {Class::lanHTTP, "http", "8.8.8.8", false},
        {Class::lanHTTP, "HTTP", "192.168.1.20", false},
        {Class::lanHTTPS, "https", "printer.lan", true},
        {Class::lanHTTPS, "https", "fd00::1", true},
        {Class::lanHTTPS, "https", "8.8.8.8", false},
        {Class::lanHTTPS, "https", "127.0.0.1", false},
        {Class::lanHTTPS, "https", "010.0.0.5", false},
        {Class::cloudHTTPS, "https", "api.example.com", true},
        {Class::cloudHTTPS, "https", "2606:4700::1", true},
        {Class::cloudHTTPS, "https", "10.0.0.1", false},
        {Class::cloudHTTPS, "https", "64:ff9b::a00:1", false},
        {Class::cloudHTTPS, "https", "127.1", false},
        {Class::cloudHTTPS, "http", "api.example.com", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(admits(row.securityClass, row.scheme, row.host), row.admitted)
            << toString(row.securityClass) << " " << row.scheme << "://" << row.host;
}

TEST(EndpointSecurityClass, LocationsAgreeOnlyWithTheirBoundariesAndClasses)
{
    EXPECT_TRUE(
        isConsistentRouteClassification(ExecutionLocation::localService, Boundary::publicCloud, Class::cloudHTTPS));
    EXPECT_TRUE(
        isConsistentRouteClassification(ExecutionLocation::localService, Boundary::sameDeviceService, Class::lanHTTP));
    EXPECT_FALSE(
        isConsistentRouteClassification(ExecutionLocation::localService, Boundary::appleOnDevice, Class::loopbackHTTP));
    EXPECT_FALSE(isConsistentRouteClassification(ExecutionLocation::localService, Boundary::sameDeviceService,
                                                 Class::appleOnDevice));
    EXPECT_TRUE(
        isConsistentRouteClassification(ExecutionLocation::cloudService, Boundary::publicCloud, Class::cloudHTTPS));
    EXPECT_FALSE(
        isConsistentRouteClassification(ExecutionLocation::cloudService, Boundary::localAreaNetwork, Class::lanHTTPS));
    EXPECT_FALSE(
        isConsistentRouteClassification(ExecutionLocation::cloudService, Boundary::publicCloud, Class::lanHTTPS));
    EXPECT_FALSE(isConsistentRouteClassification(ExecutionLocation::appleOnDevice, Boundary::appleOnDevice,
                                                 Class::appleOnDevice));
}

}  // namespace
}  // namespace velmora::providers
