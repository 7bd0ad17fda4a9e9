// Number arguments of velmora-dev: read from the whole text, never cut to a leading part or wrapped
// into a narrower type.
#pragma once

#include "tools/velmora-dev/terminal_text.hpp"

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace velmora::dev {

// A decimal (or 0x hexadecimal integer) filling the whole text.
template <class T>
bool parseNumber(std::string_view text, T& value)
{
    int base = 10;
    if constexpr (std::is_integral_v<T>) {
        if (text.starts_with("0x") || text.starts_with("0X")) {
            text.remove_prefix(2);
            base = 16;
        }
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        return error == std::errc() && end == text.data() + text.size() && !text.empty();
    } else {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size() && !text.empty();
    }
}

// Comma-separated numbers, at least one.
template <class T>
bool parseList(std::string_view text, std::vector<T>& values)
{
    values.clear();
    while (!text.empty()) {
        const auto comma = text.find(',');
        T value{};
        if (!parseNumber(text.substr(0, comma), value))
            return false;
        values.push_back(value);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return !values.empty();
}

// The whole number `text` given to `argument` of `command`, from `lowest` to `highest`. Anything
// else is named on stderr, with the argument it was given to, and gives nothing.
template <std::integral T>
std::optional<T> boundedArgument(std::string_view command, std::string_view argument, std::string_view text, T lowest,
                                 T highest)
{
    T value{};
    if (parseNumber(text, value) && value >= lowest && value <= highest)
        return value;
    fmt::print(stderr, "velmora-dev {}: {} {}: not a whole number from {} to {}\n", command, argument,
               escapedControls(text), lowest, highest);
    return std::nullopt;
}

}  // namespace velmora::dev
