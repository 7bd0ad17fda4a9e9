// Exact decimal numbers for usage quantities and prices: read from the digits of a JSON number,
// written back with exactly those digits, never passed through binary floating point.
#pragma once

#include "platform/json/json.hpp"

#include <boost/multiprecision/cpp_dec_float.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::usage {

using Decimal = boost::multiprecision::cpp_dec_float_50;

// The value of a JSON number's text, exactly; nothing when the text is no JSON number or the type
// cannot hold the value exactly (more than 50 significant digits, or an exponent out of range).
std::optional<Decimal> decimalFromText(std::string_view jsonNumber);

// The shortest exact digits of a finite value as a JSON number ("2.5", "1e-07", "0"); trailing
// zeros and the sign of zero are dropped, so equal values give equal texts.
std::string decimalText(const Decimal& value);

bool isNaN(const Decimal& value);
bool isFinite(const Decimal& value);

// Consistent with ==: values that compare equal (2.50 and 2.5, 0 and -0) hash alike.
std::size_t hashDecimal(const Decimal& value);

// A JSON number member read as a decimal from its text; throws json::DecodeError (wrongType for a
// value that is no number, outOfRange for one the type cannot hold).
Decimal decodeDecimal(const json::NumberTextDocument& document, const boost::json::value& number);

// The value to place in a JSON tree for a member written bare with SerializationForm's
// numberTextMembers: its exact text. Requires a finite value.
boost::json::value decimalTextValue(const Decimal& value);

}  // namespace velmora::usage
