// Number arguments of velmora-dev: read from the whole text, never cut to a leading part, wrapped
// into a narrower type or taken outside the range the command states.
#pragma once

#include "tools/velmora-dev/argument_values.hpp"

#include <charconv>
#include <cmath>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace velmora::dev {

// A number filling the whole text: decimal digits with an optional leading '-' (a fraction and an
// exponent for a floating type), or for an integer "0x" and hexadecimal digits. No space, no '+',
// no sign after the prefix and, for a floating type, nothing but a finite value ("nan", "inf" and
// out-of-range exponents are refused). `value` is set only when the text is read.
template <class T>
requires std::is_arithmetic_v<T>
bool parseNumber(std::string_view text, T& value)
{
    T read{};
    if constexpr (std::is_integral_v<T>) {
        int base = 10;
        if (text.starts_with("0x") || text.starts_with("0X")) {
            text.remove_prefix(2);
            base = 16;
            // from_chars would take a sign here: "0x-5" is no hexadecimal number.
            if (text.empty() || text.front() == '-')
                return false;
        }
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read, base);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return false;
    } else {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(read))
            return false;
    }
    value = read;
    return true;
}

// Numbers separated by single commas, at least one; an empty item (a trailing comma) is refused.
template <class T>
bool parseList(std::string_view text, std::vector<T>& values)
{
    std::vector<T> read;
    while (true) {
        const auto comma = text.find(',');
        T value{};
        if (!parseNumber(text.substr(0, comma), value))
            return false;
        read.push_back(value);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    values = std::move(read);
    return true;
}

// An option whose 0 means something of its own below a range that starts above it (a speed of 0:
// all at once).
enum class ZeroToo : bool { no, yes };

namespace detail {

template <class T>
bool inRange(T value, T lowest, T highest, ZeroToo zero)
{
    return (value >= lowest && value <= highest) || (zero == ZeroToo::yes && value == T{});
}

template <class T>
std::string rangeText(T lowest, T highest, ZeroToo zero)
{
    const auto range = fmt::format("{} number from {} to {}", std::is_integral_v<T> ? "a whole" : "a", lowest, highest);
    return zero == ZeroToo::yes ? "0 or " + range : range;
}

}  // namespace detail

// The tool's one reader of a number argument: the number `text` given to `argument` of `command`,
// from `lowest` to `highest` (or 0 with ZeroToo::yes). Anything else is named on stderr, with the
// argument and its range, and gives nothing; the caller ends with usageError.
template <class T>
requires std::is_arithmetic_v<T> std::optional<T> boundedArgument(std::string_view command, std::string_view argument,
                                                                  std::string_view text, T lowest, T highest,
                                                                  ZeroToo zero = ZeroToo::no)
{
    T value{};
    if (parseNumber(text, value) && detail::inRange(value, lowest, highest, zero))
        return value;
    refuseArgument(command, argument, text, detail::rangeText(lowest, highest, zero));
    return std::nullopt;
}

// A comma-separated list of such numbers, each from `lowest` to `highest`.
template <class T>
requires std::is_arithmetic_v<T> std::optional<std::vector<T>>
boundedList(std::string_view command, std::string_view argument, std::string_view text, T lowest, T highest)
{
    std::vector<T> values;
    bool inRange = parseList(text, values);
    for (const T value : values)
        inRange = inRange && detail::inRange(value, lowest, highest, ZeroToo::no);
    if (inRange)
        return values;
    refuseArgument(command, argument, text,
                   fmt::format("{} from {} to {}, separated by commas",
                               std::is_integral_v<T> ? "whole numbers" : "numbers", lowest, highest));
    return std::nullopt;
}

struct RegionNumbers {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// A region "X,Y,W,H": four numbers from -`limit` to `limit`, the width and the height at least 1 (a
// size below one pixel names no part of a screen: nothing could be captured from it). Anything
// else is named on stderr like any number argument and gives nothing.
inline std::optional<RegionNumbers> boundedRegion(std::string_view command, std::string_view argument,
                                                  std::string_view text, double limit)
{
    std::vector<double> values;
    bool read = parseList(text, values) && values.size() == 4;
    for (const double value : values)
        read = read && detail::inRange(value, -limit, limit, ZeroToo::no);
    if (read && values[2] >= 1 && values[3] >= 1)
        return RegionNumbers{values[0], values[1], values[2], values[3]};
    refuseArgument(
        command, argument, text,
        fmt::format("four numbers X,Y,W,H from {} to {}, separated by commas, with W and H at least 1", -limit, limit));
    return std::nullopt;
}

}  // namespace velmora::dev
