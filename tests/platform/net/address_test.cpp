#include "platform/net/address.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::net {
namespace {

using Family = ResolvedIPAddress::Family;

TEST(AddressRules, dottedQuadReading)
{
    struct Row {
        const char* text;
        std::optional<IPv4Octets> octets;
    };
    const Row rows[] = {
        {"1.2.3.4", IPv4Octets{1, 2, 3, 4}},
        {"01.2.3.4", IPv4Octets{1, 2, 3, 4}},
        {"+10.0.0.1", IPv4Octets{10, 0, 0, 1}},
        {"-0.1.2.3", IPv4Octets{0, 1, 2, 3}},
        {"255.255.255.255", IPv4Octets{255, 255, 255, 255}},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"1.2.3.a", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.+-3.4", std::nullopt},
        {"99999999999999999999.1.1.1", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parseIPv4DottedQuad(row.text), row.octets) << row.text;
    }
}

TEST(AddressRules, specialPurposeIPv4Blocks)
{
    struct Row {
        IPv4Octets octets;
        bool special;
    };
    const Row rows[] = {
        {{10, 0, 0, 1}, true},     {{172, 31, 255, 255}, true},   {{100, 127, 0, 1}, true}, {{198, 19, 1, 1}, true},
        {{224, 0, 0, 1}, true},    {{255, 255, 255, 255}, true},  {{0, 1, 2, 3}, true},     {{127, 0, 0, 1}, true},
        {{169, 254, 1, 1}, true},  {{192, 0, 0, 9}, true},        {{192, 0, 2, 1}, true},   {{192, 31, 196, 1}, true},
        {{192, 52, 193, 1}, true}, {{192, 88, 99, 1}, true},      {{192, 168, 0, 1}, true}, {{192, 175, 48, 1}, true},
        {{198, 51, 100, 1}, true}, {{203, 0, 113, 1}, true},      {{100, 64, 0, 1}, true},  {{172, 32, 0, 1}, false},
        {{100, 128, 0, 1}, false}, {{198, 20, 0, 1}, false},      {{192, 0, 1, 1}, false},  {{8, 8, 8, 8}, false},
        {{172, 15, 0, 1}, false},  {{223, 255, 255, 255}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isSpecialPurposeIPv4(row.octets), row.special)
            << row.octets[0] << "." << row.octets[1] << "." << row.octets[2] << "." << row.octets[3];
    }
}

TEST(AddressRules, specialPurposeIPv6Literals)
{
    struct Row {
        const char* text;
        bool special;
    };
    const Row rows[] = {
        {"::ffff:10.0.0.1", true},
        {"64:ff9b::a00:1", true},
        {"::ffff:8.8.8.8", false},
        {"64:ff9b::808:808", false},
        {"2001:db8::1", true},
        {"2002::1", true},
        {"fe80::1", true},
        {"fd00::1", true},
        {"ff02::1", true},
        {"::", true},
        {"::1", true},
        {"2001:100::1", true},
        {"2620:4f:8000::1", true},
        {"3fff::1", true},
        {"64:1::1", true},
        {"::ffff:127.0.0.1", true},
        {"2001:4860::1", false},
        {"2606:4700::1", false},
        {"2001:200::1", false},
        {"3fff:1000::1", false},
        {"1.2.3.4", false},
        {"example.com", false},
        {"[::1]", false},
        {"", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isSpecialPurposeIPv6Literal(row.text), row.special) << row.text;
    }
}

TEST(AddressRules, canonicalHostsAndLiterals)
{
    struct Row {
        const char* raw;
        std::optional<std::string> host;
    };
    const Row rows[] = {
        {"  LocalHost \n", "127.0.0.1"},
        {"[::1]", "::1"},
        {"[0:0:0:0:0:0:0:1]", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"FE80::ABCD", "fe80::abcd"},
        {"API.Example.COM", "api.example.com"},
        {"192.168.001.020", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        // Texts the system resolver reads as a different address than the rules: refused.
        {"010.0.0.5", std::nullopt},
        {"0172.016.0.1", std::nullopt},
        {"127.1", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"2130706433", std::nullopt},
        {"+10.0.0.1", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(canonicalEndpointHost(row.raw), row.host) << "[" << row.raw << "]";
    }
    EXPECT_EQ(canonicalIPLiteral("0:0:0:0:0:0:0:1"), "::1");
    EXPECT_EQ(canonicalIPLiteral(" 1.2.3.4"), std::nullopt);  // never trimmed
    EXPECT_EQ(canonicalIPLiteral("[::1]"), std::nullopt);
    EXPECT_EQ(canonicalIPLiteral(std::string("1.2.3.4\0.5", 10)), std::nullopt);
}

TEST(AddressRules, literalTests)
{
    struct Row {
        const char* host;
        bool loopback;  // isLoopbackAddressLiteral
        bool loopbackIP;  // isLoopbackIPLiteral
        bool privateNetwork;  // isPrivateNetworkAddressLiteral
        bool specialHost;  // isSpecialPurposeHostLiteral
    };
    const Row rows[] = {
        {"127.8.9.10", true, true, false, true},
        {"::1", true, true, false, true},
        {"0:0:0:0:0:0:0:1", true, false, false, true},
        {"::ffff:127.0.0.1", false, false, false, true},
        {"169.254.3.4", false, false, true, true},
        {"fe80::1", false, false, true, true},
        {"FD00::5", false, false, true, true},
        {"10.1.2.3", false, false, true, true},
        {"172.16.0.1", false, false, true, true},
        {"192.168.1.20", false, false, true, true},
        {"172.32.0.1", false, false, false, false},
        {"8.8.8.8", false, false, false, false},
        {"100.64.0.1", false, false, false, true},
        {"example.com", false, false, false, false},
        // Ambiguous texts: never admitted as loopback or private, always special-purpose.
        {"010.0.0.5", false, false, false, true},
        {"0172.016.0.1", false, false, false, true},
        {"0177.0.0.1", false, false, false, true},
        {"0127.0.0.1", false, true, false, true},
        {"127.1", false, false, false, true},
        {"+10.0.0.1", false, false, false, true},
        {"0x7f000001", false, false, false, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isLoopbackAddressLiteral(row.host), row.loopback) << row.host;
        EXPECT_EQ(isLoopbackIPLiteral(row.host), row.loopbackIP) << row.host;
        EXPECT_EQ(isPrivateNetworkAddressLiteral(row.host), row.privateNetwork) << row.host;
        EXPECT_EQ(isSpecialPurposeHostLiteral(row.host), row.specialHost) << row.host;
    }
}

TEST(AddressRules, publicResolvedAddresses)
{
    struct Row {
        ResolvedIPAddress address;
        std::optional<std::string> text;
        bool isPublic;
    };
    const auto v6 = [](const char* text) { return *ResolvedIPAddress::fromLiteral(text); };
    const Row rows[] = {
        {{Family::ipv4, {8, 8, 8, 8}}, "8.8.8.8", true},
        {{Family::ipv4, {10, 0, 0, 7}}, "10.0.0.7", false},
        {{Family::ipv4, {127, 0, 0, 1}}, "127.0.0.1", false},
        {{Family::ipv4, {100, 64, 0, 1}}, "100.64.0.1", false},
        {{Family::ipv4, {192, 0, 2, 1}}, "192.0.2.1", false},
        {v6("2606:4700::1"), "2606:4700::1", true},
        {v6("ff0e::1"), "ff0e::1", false},
        {v6("::1"), "::1", false},
        {v6("::ffff:8.8.8.8"), "::ffff:8.8.8.8", true},
        {v6("::ffff:10.0.0.1"), "::ffff:10.0.0.1", false},
        {{Family::ipv4, {8, 8, 8}}, std::nullopt, false},
        {{Family::ipv6, {8, 8, 8, 8}}, std::nullopt, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.address.presentationText(), row.text) << row.text.value_or("(none)");
        EXPECT_EQ(isPublicResolvedAddress(row.address), row.isPublic) << row.text.value_or("(none)");
    }
    EXPECT_NE(std::hash<ResolvedIPAddress>{}(v6("::1")), std::hash<ResolvedIPAddress>{}(v6("::2")));
    EXPECT_EQ(familyFromString(toString(Family::ipv6)), Family::ipv6);
    EXPECT_EQ(familyFromString("IPv6"), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform::net
