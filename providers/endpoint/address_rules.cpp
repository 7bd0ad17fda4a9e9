#include "providers/endpoint/address_rules.hpp"

#include "platform/text/unicode_text.hpp"

#include <boost/url/parse.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <vector>

namespace velmora::providers {

namespace {

std::string asciiLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::optional<std::array<unsigned char, 16>> ipv6Bytes(std::string_view text)
{
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1)
        return std::nullopt;
    return bytes;
}

std::optional<IPv4Octets> ipv4Octets(std::string_view text)
{
    unsigned char bytes[4];
    if (inet_pton(AF_INET, std::string(text).c_str(), bytes) != 1)
        return std::nullopt;
    return IPv4Octets{bytes[0], bytes[1], bytes[2], bytes[3]};
}

// The canonical literal, or the lower-cased text when it is none.
std::string literalForm(std::string_view host)
{
    if (auto canonical = canonicalIPLiteral(host))
        return *canonical;
    return asciiLower(host);
}

} // namespace

std::optional<IPv4Octets> parseIPv4DottedQuad(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (pieces.size() != 4)
        return std::nullopt;
    IPv4Octets octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::string_view piece = pieces[i];
        bool negative = false;
        if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
            negative = piece.front() == '-';
            piece.remove_prefix(1);
        }
        if (piece.empty())
            return std::nullopt;
        long long value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc() || end != piece.data() + piece.size())
            return std::nullopt;
        if (negative)
            value = -value;
        if (value < 0 || value > 255)
            return std::nullopt;
        octets[i] = static_cast<int>(value);
    }
    return octets;
}

bool isSpecialPurposeIPv4(const IPv4Octets& o)
{
    const int a = o[0], b = o[1], c = o[2];
    return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 || (a == 169 && b == 254)
        || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 0 && c == 0) || (a == 192 && b == 0 && c == 2)
        || (a == 192 && b == 31 && c == 196) || (a == 192 && b == 52 && c == 193) || (a == 192 && b == 88 && c == 99)
        || (a == 192 && b == 168) || (a == 192 && b == 175 && c == 48) || (a == 198 && (b == 18 || b == 19))
        || (a == 198 && b == 51 && c == 100) || (a == 203 && b == 0 && c == 113) || a >= 224;
}

bool isSpecialPurposeIPv6Literal(std::string_view text)
{
    const auto bytes = ipv6Bytes(text);
    if (!bytes)
        return false;
    const auto& b = *bytes;
    const auto embedded = [&] { return isSpecialPurposeIPv4({b[12], b[13], b[14], b[15]}); };
    const auto zero = [&](int from, int to) {
        for (int i = from; i <= to; ++i)
            if (b[i] != 0)
                return false;
        return true;
    };
    if (b[0] == 0x00) {
        if (b[1] == 0x64) {
            if (b[2] == 0xff && b[3] == 0x9b && zero(4, 11))
                return embedded();
            return true;
        }
        if (zero(1, 9) && b[10] == 0xff && b[11] == 0xff)
            return embedded();
        return true;
    }
    if (b[0] >= 0x20 && b[0] <= 0x3f) {
        if (b[0] == 0x20 && b[1] == 0x01 && (b[2] == 0x00 || b[2] == 0x01))
            return true;
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8)
            return true;
        if (b[0] == 0x20 && b[1] == 0x02)
            return true;
        if (b[0] == 0x26 && b[1] == 0x20 && b[2] == 0x00 && b[3] == 0x4f && b[4] == 0x80 && b[5] == 0x00)
            return true;
        if (b[0] == 0x3f && b[1] == 0xff && b[2] < 0x10)
            return true;
        return false;
    }
    return true;
}

std::optional<std::string> canonicalIPLiteral(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    char buffer[INET6_ADDRSTRLEN];
    unsigned char v4[4];
    const std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), v4) == 1)
        return std::string(inet_ntop(AF_INET, v4, buffer, sizeof buffer));
    unsigned char v6[16];
    if (inet_pton(AF_INET6, copy.c_str(), v6) == 1)
        return std::string(inet_ntop(AF_INET6, v6, buffer, sizeof buffer));
    return std::nullopt;
}

bool isAmbiguousAddressText(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return true;
    const std::string copy(text);
    unsigned char v4[4];
    if (inet_pton(AF_INET, copy.c_str(), v4) == 1)
        return false;
    // inet_aton reads what the resolver reads: octal, hexadecimal and short forms.
    in_addr address{};
    if (inet_aton(copy.c_str(), &address) != 0)
        return true;
    // A dotted quad that the rules would read (signs, leading zeros) but the system would not.
    if (parseIPv4DottedQuad(text))
        return true;
    // A scoped IPv6 literal names an interface, not just an address.
    return text.find('%') != std::string_view::npos && text.find(':') != std::string_view::npos;
}

std::optional<std::string> canonicalEndpointHost(std::string_view rawHost)
{
    std::string host = platform::text::lowercased(platform::text::trimmedWhitespace(rawHost));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        return std::nullopt;
    if (host == "localhost")
        return std::string("127.0.0.1");
    if (isAmbiguousAddressText(host))
        return std::nullopt;
    if (auto literal = canonicalIPLiteral(host))
        return literal;
    const std::string withScheme = "https://" + host;
    const auto url = boost::urls::parse_uri(withScheme);
    if (url && url->has_authority() && !url->host_address().empty())
        return asciiLower(url->host_address());
    return host;
}

bool isLoopbackAddressLiteral(std::string_view host)
{
    const std::string text = literalForm(host);
    if (const auto octets = ipv4Octets(text))
        return (*octets)[0] == 127;
    return text == "::1";
}

bool isPrivateNetworkAddressLiteral(std::string_view host)
{
    const std::string text = literalForm(host);
    if (const auto o = ipv4Octets(text)) {
        const int a = (*o)[0], b = (*o)[1];
        return a == 10 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    if (const auto bytes = ipv6Bytes(text)) {
        const auto& b = *bytes;
        return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    }
    return false;
}

bool isSpecialPurposeHostLiteral(std::string_view host)
{
    const std::string lower = asciiLower(host);
    if (isSpecialPurposeIPv6Literal(lower))
        return true;
    if (const auto octets = parseIPv4DottedQuad(lower))
        return isSpecialPurposeIPv4(*octets);
    return isAmbiguousAddressText(lower);
}

} // namespace velmora::providers
