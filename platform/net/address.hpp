// Address text rules: which host texts are IP literals, how they read, and which addresses may be
// a public destination. Pure functions over values; no name is ever resolved here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::net {

// One address that a host name resolved to: family and bytes in network order.
struct ResolvedIPAddress {
    enum class Family { ipv4, ipv6 };

    Family family = Family::ipv4;
    std::vector<std::uint8_t> bytes;

    // The inet_ntop text; none when the byte count does not match the family.
    std::optional<std::string> presentationText() const;

    // The address of a canonical IPv4 or IPv6 literal (inet_pton); none for anything else.
    static std::optional<ResolvedIPAddress> fromLiteral(std::string_view text);

    bool operator==(const ResolvedIPAddress&) const = default;
};

std::string_view toString(ResolvedIPAddress::Family family);
std::optional<ResolvedIPAddress::Family> familyFromString(std::string_view text);

using IPv4Octets = std::array<int, 4>;

// Four decimal parts, each 0 to 255; a sign and leading zeros are read as the standard integer
// parser reads them (010 is 10). No trimming or case folding.
std::optional<IPv4Octets> parseIPv4DottedQuad(std::string_view text);

// Blocks that are never a public destination (private, loopback, documentation, multicast...).
bool isSpecialPurposeIPv4(const IPv4Octets& octets);

// False when the text is no IPv6 literal at all.
bool isSpecialPurposeIPv6Literal(std::string_view text);

// "::1" exactly, or a dotted quad whose first octet is 127.
bool isLoopbackIPLiteral(std::string_view text);

// The system's canonical text of an IPv4 or IPv6 literal (inet_pton, then inet_ntop); none for
// anything else. The text is neither trimmed nor lower-cased.
std::optional<std::string> canonicalIPLiteral(std::string_view text);

// True for a text that the system resolver reads as a numeric address although it is no
// canonical literal, or that the dotted-quad reader reads differently from the resolver:
// "010.0.0.5" (octal to glibc), "127.1", "0x7f.1", "2130706433", "+10.0.0.1", a scoped IPv6
// literal, or a text holding a NUL. Such a host is refused, never classified.
bool isAmbiguousAddressText(std::string_view text);

// The stored form of an endpoint host: trimmed, lower-cased, one pair of brackets removed,
// "localhost" as 127.0.0.1, IP literals canonical. None for an empty host and for an ambiguous
// address text.
std::optional<std::string> canonicalEndpointHost(std::string_view rawHost);

// Loopback literal in any IP text form (127.0.0.0/8, ::1). False for names and ambiguous texts.
bool isLoopbackAddressLiteral(std::string_view host);

// 10/8, 169.254/16, 172.16/12, 192.168/16, fc00::/7, fe80::/10. False for names and ambiguous
// texts.
bool isPrivateNetworkAddressLiteral(std::string_view host);

// A host whose lower-cased text is a special-purpose IPv6 literal or reads as a special-purpose
// dotted quad. An ambiguous address text counts as special-purpose, so it is never admitted as a
// public destination.
bool isSpecialPurposeHostLiteral(std::string_view host);

// Printable, not IPv6 multicast, not special-purpose.
bool isPublicResolvedAddress(const ResolvedIPAddress& address);

}  // namespace velmora::platform::net

template <>
struct std::hash<velmora::platform::net::ResolvedIPAddress> {
    std::size_t operator()(const velmora::platform::net::ResolvedIPAddress& address) const noexcept;
};
