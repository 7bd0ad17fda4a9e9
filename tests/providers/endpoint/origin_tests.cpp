#include "providers/endpoint/validated_provider_origin.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using Failure = EndpointValidationFailure;

struct ParseCase {
    const char* url;
    std::optional<ValidatedProviderOrigin> expected;
};

TEST(ValidatedProviderOrigin, ParsesOriginOnlyURLsIntoOneCanonicalForm)
{
    const ParseCase cases[] = {
        {"https://API.Example.COM", ValidatedProviderOrigin{"https", "api.example.com", 443}},
        {"HTTPS://api.example.com:443/", ValidatedProviderOrigin{"https", "api.example.com", 443}},
        {"http://localhost:11434", ValidatedProviderOrigin{"http", "127.0.0.1", 11434}},
        {"http://127.0.0.1:8080", ValidatedProviderOrigin{"http", "127.0.0.1", 8080}},
        {"http://[FD00:0:0::1]:8080", ValidatedProviderOrigin{"http", "fd00::1", 8080}},
        {"https://api.example.com/v1", std::nullopt},
        {"https://user@api.example.com", std::nullopt},
        {"https://api.example.com?", std::nullopt},
        {"https://api.example.com#top", std::nullopt},
        {"https://api.example.com:0", std::nullopt},
        {"https://api.example.com:65536", std::nullopt},
        {"ftp://api.example.com", std::nullopt},
        {"http://localhost", std::nullopt},
        {"http://localhost:8080", std::nullopt},
        {"https://localhost:11434", std::nullopt},
        // Texts the system resolver reads as other addresses than they seem to name.
        {"http://010.0.0.5:8080", std::nullopt},
        {"http://127.1:8080", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = ValidatedProviderOrigin::fromURL(c.url);
        if (c.expected) {
            ASSERT_TRUE(parsed.has_value()) << c.url;
            EXPECT_EQ(*parsed, *c.expected) << c.url;
        } else {
            EXPECT_EQ(parsed, std::unexpected(Failure::originMustBeOriginOnly)) << c.url;
        }
    }
}

TEST(ValidatedProviderOrigin, URLWritesThePortOnlyWhenNotTheDefaultAndReadsBackEqual)
{
    for (const char* url :
         {"https://api.example.com", "http://192.168.1.20:8080", "http://[fd00::1]:8080", "http://127.0.0.1"}) {
        const auto origin = *ValidatedProviderOrigin::fromURL(url);
        EXPECT_EQ(origin.url(), url);
        EXPECT_EQ(ValidatedProviderOrigin::fromURL(origin.url()), origin);
    }
}

TEST(ValidatedProviderOrigin, DecodingAcceptsOnlyTriplesAlreadyCanonicalUpToCase)
{
    const auto decoded = boost::json::value_to<ValidatedProviderOrigin>(
        boost::json::parse(R"({"scheme":"HTTPS","host":"API.EXAMPLE.COM","port":443})"));
    EXPECT_EQ(decoded, (ValidatedProviderOrigin{"https", "api.example.com", 443}));
    for (const char* text : {R"({"scheme":"http","host":"localhost","port":11434})",
                             R"({"scheme":"https","host":"api.example.com","port":0})",
                             R"({"scheme":"http","host":"fd00:0:0::1","port":80})",
                             R"({"scheme":"https","host":" api.example.com","port":443})",
                             R"({"scheme":"https","host":"api.example.com"})"})
        EXPECT_THROW(boost::json::value_to<ValidatedProviderOrigin>(boost::json::parse(text)), json::DecodeError)
            << text;
}

struct LocationCase {
    const char* url;
    ExecutionLocation location;
    std::expected<void, Failure> expected;
};

TEST(ProviderEndpointValidator, AppliesTheRulesOfEachLocation)
{
    const std::expected<void, Failure> ok;
    const LocationCase cases[] = {
        {"https://api.example.com", ExecutionLocation::appleOnDevice,
         std::unexpected(Failure::appleDoesNotAcceptEndpoint)},
        {"not a url", ExecutionLocation::appleOnDevice, std::unexpected(Failure::appleDoesNotAcceptEndpoint)},
        {"http://api.example.com", ExecutionLocation::cloudService, std::unexpected(Failure::cloudEndpointMustBeHTTPS)},
        {"https://10.0.0.5", ExecutionLocation::cloudService, std::unexpected(Failure::cloudEndpointAddressRejected)},
        {"https://[fd00::1]", ExecutionLocation::cloudService, std::unexpected(Failure::cloudEndpointAddressRejected)},
        {"https://api.example.com", ExecutionLocation::cloudService, ok},
        {"https://8.8.8.8", ExecutionLocation::localService, std::unexpected(Failure::endpointBoundaryRejected)},
        {"http://printer.local", ExecutionLocation::localService, std::unexpected(Failure::lanHTTPRequiresIPLiteral)},
        {"http://8.8.8.8", ExecutionLocation::localService, std::unexpected(Failure::lanHTTPRequiresIPLiteral)},
        {"https://100.64.0.1", ExecutionLocation::localService,
         std::unexpected(Failure::localEndpointMustBeLoopbackLiteral)},
        {"https://printer.local", ExecutionLocation::localService, ok},
        {"http://192.168.1.20", ExecutionLocation::localService, ok},
        {"https://127.0.0.1", ExecutionLocation::localService, ok},
        {"http://[::1]:8080", ExecutionLocation::localService, ok},
        {"https://api.example.com/v1", ExecutionLocation::cloudService,
         std::unexpected(Failure::originMustBeOriginOnly)},
        // Hosts the system resolver reads as other addresses never reach a location's rules.
        {"https://0172.016.0.1", ExecutionLocation::cloudService, std::unexpected(Failure::originMustBeOriginOnly)},
        {"https://+10.0.0.1", ExecutionLocation::localService, std::unexpected(Failure::originMustBeOriginOnly)},
        {"http://0x7f.0.0.1", ExecutionLocation::localService, std::unexpected(Failure::originMustBeOriginOnly)},
    };
    for (const auto& c : cases) {
        const auto result = ProviderEndpointValidator::validateOrigin(c.url, c.location);
        if (c.expected)
            EXPECT_TRUE(result.has_value()) << c.url;
        else
            EXPECT_EQ(result, std::unexpected(c.expected.error())) << c.url;
    }
}

}  // namespace
}  // namespace velmora::providers
