// The address-text rules the endpoint policy stands on: IP literals in canonical form, loopback,
// private-network and special-purpose addresses, and the canonical host of an endpoint. Pure
// functions over texts; no name is ever resolved here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::providers {

using IPv4Octets = std::array<int, 4>;

// Four decimal parts, each 0 to 255; a sign and leading zeros are read as the standard integer
// parser reads them. No trimming or case folding.
std::optional<IPv4Octets> parseIPv4DottedQuad(std::string_view text);
bool isSpecialPurposeIPv4(const IPv4Octets& octets);
// False when the text is no IPv6 literal at all.
bool isSpecialPurposeIPv6Literal(std::string_view text);

// The system's canonical text of an IPv4 or IPv6 literal; none for anything else.
std::optional<std::string> canonicalIPLiteral(std::string_view text);

// A text that the system resolver reads as a numeric address although it is no canonical
// literal ("010.0.0.5" is octal to glibc, "127.1" a short form). Such a host is refused, never
// classified, so that the address checked is the address dialled.
bool isAmbiguousAddressText(std::string_view text);

// Trimmed, lower-cased, one pair of brackets removed, "localhost" as 127.0.0.1, IP literals in
// canonical form. None for an empty host and for an ambiguous address text.
std::optional<std::string> canonicalEndpointHost(std::string_view rawHost);

// 127.0.0.0/8 and ::1 in any IP text form; false for names.
bool isLoopbackAddressLiteral(std::string_view host);
// 10/8, 169.254/16, 172.16/12, 192.168/16, fc00::/7, fe80::/10; false for names.
bool isPrivateNetworkAddressLiteral(std::string_view host);
// The lower-cased host is a special-purpose IPv6 literal or reads as a special-purpose dotted
// quad.
bool isSpecialPurposeHostLiteral(std::string_view host);

} // namespace velmora::providers
