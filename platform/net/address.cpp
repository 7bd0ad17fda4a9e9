#include "platform/net/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include <boost/url/parse.hpp>

namespace velmora::platform::net {
namespace {

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::array<std::uint8_t, 4>> ptonV4(std::string_view text)
{
    if (hasNul(text)) {
        return std::nullopt;
    }
    std::string copy(text);
    std::array<std::uint8_t, 4> out{};
    if (inet_pton(AF_INET, copy.c_str(), out.data()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> ptonV6(std::string_view text)
{
    if (hasNul(text)) {
        return std::nullopt;
    }
    std::string copy(text);
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> ntop(int family, const std::uint8_t* bytes)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    const socklen_t size = family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN;
    if (inet_ntop(family, bytes, buffer, size) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

// An optional single sign, then ASCII digits only, within a signed 64-bit integer.
std::optional<std::int64_t> parseDecimal(std::string_view part)
{
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parse the magnitude unsigned so that the most negative value still reads.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
    if (error != std::errc{} || end != part.data() + part.size()) {
        return std::nullopt;
    }
    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > maxPositive + 1) {
            return std::nullopt;
        }
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

IPv4Octets octetsOf(const std::uint8_t* bytes) { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }

// The text the literal tests look at: the canonical literal, else the lower-cased host.
std::string literalTestText(std::string_view host)
{
    if (auto canonical = canonicalIPLiteral(host)) {
        return *canonical;
    }
    return lowerAscii(host);
}

}  // namespace

std::optional<std::string> ResolvedIPAddress::presentationText() const
{
    switch (family) {
    case Family::ipv4:
        if (bytes.size() != 4) {
            return std::nullopt;
        }
        return ntop(AF_INET, bytes.data());
    case Family::ipv6:
        if (bytes.size() != 16) {
            return std::nullopt;
        }
        return ntop(AF_INET6, bytes.data());
    }
    return std::nullopt;
}

std::optional<ResolvedIPAddress> ResolvedIPAddress::fromLiteral(std::string_view text)
{
    if (auto v4 = ptonV4(text)) {
        return ResolvedIPAddress{Family::ipv4, {v4->begin(), v4->end()}};
    }
    if (auto v6 = ptonV6(text)) {
        return ResolvedIPAddress{Family::ipv6, {v6->begin(), v6->end()}};
    }
    return std::nullopt;
}

std::string_view toString(ResolvedIPAddress::Family family)
{
    return family == ResolvedIPAddress::Family::ipv4 ? "ipv4" : "ipv6";
}

std::optional<ResolvedIPAddress::Family> familyFromString(std::string_view text)
{
    if (text == "ipv4") {
        return ResolvedIPAddress::Family::ipv4;
    }
    if (text == "ipv6") {
        return ResolvedIPAddress::Family::ipv6;
    }
    return std::nullopt;
}

std::optional<IPv4Octets> parseIPv4DottedQuad(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != 4) {
        return std::nullopt;
    }
    IPv4Octets octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto value = parts[i].empty() ? std::nullopt : parseDecimal(parts[i]);
        if (!value || *value < 0 || *value > 255) {
            return std::nullopt;
        }
        octets[i] = static_cast<int>(*value);
    }
    return octets;
}

bool isSpecialPurposeIPv4(const IPv4Octets& octets)
{
    const int a = octets[0];
    const int b = octets[1];
    const int c = octets[2];
    return a == 0  // 0.0.0.0/8
        || a == 10  // 10.0.0.0/8
        || (a == 100 && b >= 64 && b <= 127)  // 100.64.0.0/10
        || a == 127  // 127.0.0.0/8
        || (a == 169 && b == 254)  // 169.254.0.0/16
        || (a == 172 && b >= 16 && b <= 31)  // 172.16.0.0/12
        || (a == 192 && b == 0 && c == 0)  // 192.0.0.0/24
        || (a == 192 && b == 0 && c == 2)  // 192.0.2.0/24
        || (a == 192 && b == 31 && c == 196)  // 192.31.196.0/24
        || (a == 192 && b == 52 && c == 193)  // 192.52.193.0/24
        || (a == 192 && b == 88 && c == 99)  // 192.88.99.0/24
        || (a == 192 && b == 168)  // 192.168.0.0/16
        || (a == 192 && b == 175 && c == 48)  // 192.175.48.0/24
        || (a == 198 && (b == 18 || b == 19))  // 198.18.0.0/15
        || (a == 198 && b == 51 && c == 100)  // 198.51.100.0/24
        || (a == 203 && b == 0 && c == 113)  // 203.0.113.0/24
        || a >= 224;  // multicast, reserved, broadcast
}

bool isSpecialPurposeIPv6Literal(std::string_view text)
{
    const auto parsed = ptonV6(text);
    if (!parsed) {
        return false;
    }
    const auto& b = *parsed;
    const auto zero = [&](std::size_t from, std::size_t to) {
        return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                           b.begin() + static_cast<std::ptrdiff_t>(to) + 1, [](std::uint8_t v) { return v == 0; });
    };
    if (b[0] == 0x00) {
        if (b[1] == 0x64) {
            if (b[2] == 0xff && b[3] == 0x9b && zero(4, 11)) {
                return isSpecialPurposeIPv4(octetsOf(&b[12]));  // NAT64 well-known prefix
            }
            return true;
        }
        if (zero(1, 9) && b[10] == 0xff && b[11] == 0xff) {
            return isSpecialPurposeIPv4(octetsOf(&b[12]));  // IPv4-mapped
        }
        return true;
    }
    if (b[0] >= 0x20 && b[0] <= 0x3f) {
        if (b[0] == 0x20 && b[1] == 0x01 && (b[2] == 0x00 || b[2] == 0x01)) {
            return true;  // 2001::/23
        }
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) {
            return true;  // 2001:db8::/32
        }
        if (b[0] == 0x20 && b[1] == 0x02) {
            return true;  // 2002::/16
        }
        if (b[0] == 0x26 && b[1] == 0x20 && b[2] == 0x00 && b[3] == 0x4f && b[4] == 0x80 && b[5] == 0x00) {
            return true;  // 2620:4f:8000::/48
        }
        if (b[0] == 0x3f && b[1] == 0xff && b[2] < 0x10) {
            return true;  // 3fff::/20
        }
        return false;
    }
    return true;
}

bool isLoopbackIPLiteral(std::string_view text)
{
    if (text == "::1") {
        return true;
    }
    const auto quad = parseIPv4DottedQuad(text);
    return quad && (*quad)[0] == 127;
}

std::optional<std::string> canonicalIPLiteral(std::string_view text)
{
    if (auto v4 = ptonV4(text)) {
        return ntop(AF_INET, v4->data());
    }
    if (auto v6 = ptonV6(text)) {
        return ntop(AF_INET6, v6->data());
    }
    return std::nullopt;
}

bool isAmbiguousAddressText(std::string_view text)
{
    if (hasNul(text)) {
        return true;  // the resolver would read only the part before the NUL
    }
    if (ptonV4(text) || ptonV6(text)) {
        return false;
    }
    if (parseIPv4DottedQuad(text)) {
        return true;  // leading zeros or a sign: the rules and the resolver disagree
    }
    const std::string copy(text);
    in_addr legacy{};
    if (inet_aton(copy.c_str(), &legacy) != 0) {
        return true;  // short, octal, hexadecimal or single-number forms
    }
    if (const auto percent = text.find('%'); percent != std::string_view::npos && ptonV6(text.substr(0, percent))) {
        return true;  // scoped IPv6 literal
    }
    return false;
}

std::optional<std::string> canonicalEndpointHost(std::string_view rawHost)
{
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!rawHost.empty() && isSpace(rawHost.front())) {
        rawHost.remove_prefix(1);
    }
    while (!rawHost.empty() && isSpace(rawHost.back())) {
        rawHost.remove_suffix(1);
    }
    std::string text = lowerAscii(rawHost);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    if (text == "localhost") {
        return std::string("127.0.0.1");
    }
    if (auto literal = canonicalIPLiteral(text)) {
        return literal;
    }
    std::string result = text;
    const std::string asUrl = "https://" + text;  // the parsed view refers into this text
    if (const auto url = boost::urls::parse_uri(asUrl); url && url->has_authority()) {
        if (auto host = std::string(url->encoded_host()); !host.empty()) {
            result = lowerAscii(host);
        }
    }
    if (isAmbiguousAddressText(result) || isAmbiguousAddressText(text)) {
        return std::nullopt;
    }
    return result;
}

bool isLoopbackAddressLiteral(std::string_view host)
{
    const auto text = literalTestText(host);
    if (isAmbiguousAddressText(text)) {
        return false;
    }
    if (const auto quad = parseIPv4DottedQuad(text)) {
        return (*quad)[0] == 127;
    }
    if (const auto v6 = ptonV6(text)) {
        return std::all_of(v6->begin(), v6->end() - 1, [](std::uint8_t v) { return v == 0; }) && (*v6)[15] == 1;
    }
    return false;
}

bool isPrivateNetworkAddressLiteral(std::string_view host)
{
    const auto text = literalTestText(host);
    if (isAmbiguousAddressText(text)) {
        return false;
    }
    if (const auto quad = parseIPv4DottedQuad(text)) {
        const int a = (*quad)[0];
        const int b = (*quad)[1];
        return a == 10 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    if (const auto v6 = ptonV6(text)) {
        return (*v6)[0] == 0xfc || (*v6)[0] == 0xfd || ((*v6)[0] == 0xfe && ((*v6)[1] & 0xc0) == 0x80);
    }
    return false;
}

bool isSpecialPurposeHostLiteral(std::string_view host)
{
    const auto text = lowerAscii(host);
    if (isAmbiguousAddressText(text)) {
        return true;
    }
    if (isSpecialPurposeIPv6Literal(text)) {
        return true;
    }
    const auto quad = parseIPv4DottedQuad(text);
    return quad && isSpecialPurposeIPv4(*quad);
}

bool isPublicResolvedAddress(const ResolvedIPAddress& address)
{
    const auto text = address.presentationText();
    if (!text) {
        return false;
    }
    if (address.family == ResolvedIPAddress::Family::ipv6 && address.bytes[0] == 0xff) {
        return false;
    }
    const auto lower = lowerAscii(*text);
    if (isSpecialPurposeIPv6Literal(lower)) {
        return false;
    }
    const auto quad = parseIPv4DottedQuad(lower);
    return !(quad && isSpecialPurposeIPv4(*quad));
}

}  // namespace velmora::platform::net

std::size_t std::hash<velmora::platform::net::ResolvedIPAddress>::operator()(
    const velmora::platform::net::ResolvedIPAddress& address) const noexcept
{
    std::size_t seed = static_cast<std::size_t>(address.family);
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(address.bytes.size());
    for (auto byte : address.bytes) {
        mix(byte);
    }
    return seed;
}
