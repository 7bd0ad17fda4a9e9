#include "platform/net/header_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace velmora::platform::net {
namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

}  // namespace

bool isValidHeaderName(std::string_view name) { return isToken(name); }

bool isValidHeaderValue(std::string_view value)
{
    const bool hasControl = std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    return !hasControl;
}

bool isValidMethod(std::string_view method) { return isToken(method); }

bool isValidRequestTarget(std::string_view target)
{
    return !target.empty() && target.front() == '/' &&
        std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::optional<std::string> filteredRetryAfter(std::optional<std::string_view> header)
{
    if (!header || header->size() > 64) {
        return std::nullopt;
    }
    const bool printable = std::all_of(header->begin(), header->end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (!printable) {
        return std::nullopt;
    }
    return std::string(*header);
}

std::optional<double> parseRetryAfterSeconds(std::optional<std::string_view> text)
{
    if (!text || text->empty()) {
        return std::nullopt;
    }
    // Only digits and full stops pass, which also rules out surrounding white space.
    if (!std::all_of(text->begin(), text->end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return std::nullopt;
    }
    if (std::count(text->begin(), text->end(), '.') > 1) {
        return std::nullopt;
    }
    std::istringstream stream{std::string(*text)};
    stream.imbue(std::locale::classic());
    double seconds = 0;
    stream >> seconds;
    if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) {
        return std::nullopt;
    }
    return seconds;
}

std::optional<std::int64_t> boundedRetryDelayMilliseconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 5.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::ceil(seconds * 1000.0));
}

}  // namespace velmora::platform::net
