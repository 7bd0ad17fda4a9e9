#include "usage/records/decimal.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>

namespace velmora::usage {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Decimal> decimalFromText(std::string_view text)
{
    if (!json::isJSONNumberText(text))
        return std::nullopt;
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative)
        ++i;
    // The mantissa's digits, integer and fraction parts together, and how many are fraction.
    std::string digits;
    std::int64_t fractionDigits = 0;
    bool inFraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            inFraction = true;
            continue;
        }
        digits += text[i];
        if (inFraction)
            ++fractionDigits;
    }
    // The written exponent, saturated far beyond any range the type holds.
    constexpr std::int64_t saturation = std::int64_t{1} << 40;
    std::int64_t exponent = 0;
    if (i < text.size()) {
        ++i;
        bool negativeExponent = false;
        if (text[i] == '+' || text[i] == '-') {
            negativeExponent = text[i] == '-';
            ++i;
        }
        for (; i < text.size() && isDigit(text[i]); ++i)
            exponent = std::min(saturation, exponent * 10 + (text[i] - '0'));
        if (negativeExponent)
            exponent = -exponent;
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return Decimal(0);
    const auto last = digits.find_last_not_of('0');
    const std::string significand = digits.substr(first, last - first + 1);
    constexpr auto maximumDigits = static_cast<std::size_t>(std::numeric_limits<Decimal>::digits10);
    if (significand.size() > maximumDigits)
        return std::nullopt;
    // value = significand x 10^scale; its leading digit stands at 10^adjusted.
    const std::int64_t scale = exponent - fractionDigits + static_cast<std::int64_t>(digits.size() - 1 - last);
    const std::int64_t adjusted = scale + static_cast<std::int64_t>(significand.size()) - 1;
    if (adjusted > std::numeric_limits<Decimal>::max_exponent10 ||
        adjusted < std::numeric_limits<Decimal>::min_exponent10)
        return std::nullopt;
    std::string canonical = negative ? "-" : "";
    canonical += significand;
    canonical += 'e';
    canonical += std::to_string(scale);
    Decimal value;
    try {
        value = Decimal(canonical);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Values at the edge of the range that still overflow or underflow are not held exactly.
    if (!isFinite(value) || value == 0)
        return std::nullopt;
    return value;
}

std::string decimalText(const Decimal& value)
{
    if (!isFinite(value))
        throw std::invalid_argument("decimal is not finite");
    if (value == 0)
        return "0";
    return value.str(0, std::ios_base::fmtflags(0));
}

bool isNaN(const Decimal& value) { return boost::multiprecision::isnan(value); }

bool isFinite(const Decimal& value) { return boost::multiprecision::isfinite(value); }

std::size_t hashDecimal(const Decimal& value)
{
    if (isNaN(value))
        return 0x9e3779b97f4a7c15ULL;
    if (!isFinite(value))
        return value > 0 ? 1 : 2;
    return std::hash<std::string>{}(decimalText(value));
}

Decimal decodeDecimal(const json::NumberTextDocument& document, const boost::json::value& number)
{
    if (!number.is_number())
        throw json::DecodeError(json::DecodeErrorKind::wrongType, "");
    const auto text = document.numberText(number);
    if (!text)
        throw json::DecodeError(json::DecodeErrorKind::wrongType, "");
    auto value = decimalFromText(*text);
    if (!value)
        throw json::DecodeError(json::DecodeErrorKind::outOfRange, "");
    return *value;
}

boost::json::value decimalTextValue(const Decimal& value) { return boost::json::value(decimalText(value)); }

}  // namespace velmora::usage
