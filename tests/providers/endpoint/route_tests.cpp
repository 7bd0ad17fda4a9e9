#include "providers/endpoint/validated_provider_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using Failure = EndpointValidationFailure;

boost::json::object routeObject(const char* origin, const char* path)
{
    return {{"origin", boost::json::parse(origin)},
            {"rootAbsolutePath", path},
            {"stage", "translation"},
            {"modelID", "m"},
            {"protocolVersion", "1.0"},
            {"capabilityFingerprint", "fp"}};
}

constexpr const char* loopback = R"({"scheme":"http","host":"127.0.0.1","port":8080})";

TEST(ValidatedProviderRoute, DecodingFillsAbsentMembersFromTheClassification)
{
    const auto before = Date::now();
    const auto route = decodeRoute(routeObject(loopback, "/v1/translate"));
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->boundary, ProcessingBoundary::sameDeviceService);
    EXPECT_EQ(route->securityClass, EndpointSecurityClass::loopbackHTTP);
    EXPECT_EQ(route->executionLocation, ExecutionLocation::localService);
    EXPECT_EQ(route->providerID.rawValue, "velmora.external-compatible.v1");
    EXPECT_GE(route->validatedAt, before);
}

TEST(ValidatedProviderRoute, DecodingRefusesPathsAndClassesTheRulesForbid)
{
    struct Case {
        const char* name;
        boost::json::object object;
        Failure failure;
    };
    auto withMembers = [](boost::json::object object,
                          std::initializer_list<std::pair<const char*, boost::json::value>> members) {
        for (const auto& [key, value] : members)
            object[key] = value;
        return object;
    };
    const auto lanName = R"({"scheme":"https","host":"models.example.com","port":443})";
    const Case cases[] = {
        {"relative path", routeObject(loopback, "api"), Failure::routeMustBeRootAbsolute},
        {"authority path", routeObject(loopback, "//api"), Failure::routeMustBeRootAbsolute},
        {"dot-dot segment", routeObject(loopback, "/api/../admin"), Failure::routeMustNotContainAuthorityOrQuery},
        {"dot segment", routeObject(loopback, "/api/./x"), Failure::routeMustNotContainAuthorityOrQuery},
        {"query", routeObject(loopback, "/api?x"), Failure::routeMustNotContainAuthorityOrQuery},
        {"scheme inside", routeObject(loopback, "/a://b"), Failure::routeMustNotContainAuthorityOrQuery},
        {"blank model", withMembers(routeObject(loopback, "/"), {{"modelID", "  "}}), Failure::routeMissingModelID},
        {"blank version first", withMembers(routeObject(loopback, "/"), {{"modelID", ""}, {"protocolVersion", ""}}),
         Failure::routeMissingProtocolVersion},
        {"public plain http", routeObject(R"({"scheme":"http","host":"8.8.8.8","port":80})", "/"),
         Failure::endpointBoundaryRejected},
        {"boundary nearer than class",
         withMembers(routeObject(lanName, "/"), {{"boundary", "localAreaNetwork"}, {"securityClass", "cloudHTTPS"}}),
         Failure::routeBoundaryMismatch},
        {"class that does not admit the host",
         withMembers(routeObject(R"({"scheme":"http","host":"192.168.1.20","port":80})", "/"),
                     {{"securityClass", "loopbackHTTP"}}),
         Failure::routeSecurityClassMismatch},
        {"cloud location with a LAN class",
         withMembers(
             routeObject(lanName, "/"),
             {{"executionLocation", "cloudService"}, {"securityClass", "lanHTTPS"}, {"boundary", "localAreaNetwork"}}),
         Failure::routeBoundaryMismatch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeRoute(c.object), std::unexpected(c.failure)) << c.name;

    const auto accepted = decodeRoute(withMembers(
        routeObject(lanName, "/api//chat/"),
        {{"boundary", "publicCloud"}, {"securityClass", "lanHTTPS"}, {"executionLocation", "localService"}}));
    EXPECT_TRUE(accepted.has_value());
}

TEST(ValidatedProviderRoute, RoundTripsAndComparesEveryMemberButTheTimeForSameRoute)
{
    const auto route = *decodeRoute(routeObject(loopback, "/v1/translate"));
    const auto decoded = boost::json::value_to<ValidatedProviderRoute>(boost::json::value_from(route));
    EXPECT_EQ(decoded, route);
    auto later = route;
    later.validatedAt = route.validatedAt.adding(5);
    EXPECT_NE(later, route);
    EXPECT_TRUE(later.isSameRoute(route));
    EXPECT_EQ(route.url(), "http://127.0.0.1:8080/v1/translate");
}

TEST(ValidatedProviderRoute, FingerprintJoinsElevenFieldsInOrderWithoutEscaping)
{
    auto route = *decodeRoute(routeObject(loopback, "/v1/translate"));
    route.providerID = ProviderID{"velmora.external-compatible.v1"};
    EXPECT_EQ(route.routeFingerprint(),
              "velmora.external-compatible.v1|translation|m|1.0|fp|http|127.0.0.1|8080|"
              "/v1/translate|sameDeviceService|loopbackHTTP");
    auto later = route;
    later.validatedAt = route.validatedAt.adding(5);
    later.executionLocation = ExecutionLocation::cloudService;
    EXPECT_EQ(later.routeFingerprint(), route.routeFingerprint());

    route.modelID = "a|b";
    EXPECT_EQ(std::ranges::count(route.routeFingerprint(), '|'), 11);
}

TEST(ValidatedProviderRoute, ThrowsItsValidationFailureAndRefusesStoredHostsTheResolverReadsOtherwise)
{
    const auto publicPlainHTTP =
        boost::json::value(routeObject(R"({"scheme":"http","host":"8.8.8.8","port":80})", "/"));
    try {
        boost::json::value_to<ValidatedProviderRoute>(publicPlainHTTP);
        ADD_FAILURE() << "decoded";
    } catch (const EndpointValidationError& error) {
        EXPECT_EQ(error.failure(), Failure::endpointBoundaryRejected);
    }
    // A hand-edited document cannot smuggle in a host that glibc would dial somewhere else.
    for (const char* origin :
         {R"({"scheme":"http","host":"010.0.0.5","port":8080})", R"({"scheme":"http","host":"127.1","port":8080})",
          R"({"scheme":"https","host":"+10.0.0.1","port":443})"})
        EXPECT_THROW(decodeRoute(routeObject(origin, "/")), json::DecodeError) << origin;
}

TEST(ValidatedProviderRoute, HashFollowsEquality)
{
    const auto route = *decodeRoute(routeObject(loopback, "/v1/translate"));
    auto other = route;
    EXPECT_EQ(std::hash<ValidatedProviderRoute>{}(other), std::hash<ValidatedProviderRoute>{}(route));
    other.modelID = "n";
    EXPECT_NE(std::hash<ValidatedProviderRoute>{}(other), std::hash<ValidatedProviderRoute>{}(route));
}

}  // namespace
}  // namespace velmora::providers
