#pragma once
// Strict JSON reading and writing on Boost.JSON: required and optional members with errors that
// name the member, enumerations by their raw strings, exact integers, dates in both stored forms,
// and serialisation with sorted keys.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "platform/json/date.hpp"

namespace velmora::json {

enum class DecodeErrorKind { invalidJson, missingMember, wrongType, unknownValue, outOfRange };

// A document that does not have the expected shape. `member` is the dotted path of the offending
// member ("profiles.2.name"), empty for the top level; `description` says what was wrong when a
// reader has more to say than the kind (empty otherwise).
class DecodeError : public std::runtime_error {
public:
    DecodeError(DecodeErrorKind kind, std::string member, std::string description = {});
    DecodeErrorKind kind() const { return kind_; }
    const std::string& member() const { return member_; }
    const std::string& description() const { return description_; }
    // The same error seen one level further out.
    DecodeError within(std::string_view outer) const;

private:
    DecodeErrorKind kind_;
    std::string member_;
    std::string description_;
};

// Parses text with numbers read exactly from their digits; throws DecodeError(invalidJson).
boost::json::value parse(std::string_view text);

// A document parsed like parse() that also keeps every number's characters as written, for
// readers that convert numbers themselves (exact decimals). An object that names a member twice
// is refused as invalid JSON: Boost.JSON would keep only one of the two values. Neither copied nor
// moved, because the texts are found by the address of their value.
class NumberTextDocument {
public:
    explicit NumberTextDocument(std::string_view text);  // throws DecodeError(invalidJson)
    NumberTextDocument(const NumberTextDocument&) = delete;
    NumberTextDocument& operator=(const NumberTextDocument&) = delete;

    const boost::json::value& root() const { return root_; }
    // The text of a number value inside root(); nothing for any other value.
    std::optional<std::string_view> numberText(const boost::json::value& number) const;

private:
    boost::json::value root_;
    std::unordered_map<const boost::json::value*, std::string> numberTexts_;
};

// Serialises with object keys sorted at every depth.
std::string serializeSorted(const boost::json::value& value);

struct SerializationForm {
    bool sortKeys = true;  // object keys in ascending byte order at every depth, else as inserted
    bool escapeSolidus = false;  // "/" inside strings as "\/"
    bool shortestDoubles = false;  // doubles as the shortest text that reads back to the same value
    // String values of members with these names are number texts (exact decimals, already valid
    // JSON numbers) and are written bare.
    std::vector<std::string_view> numberTextMembers;
};

// Compact, in the given form. Throws std::invalid_argument when a number text member holds no
// valid JSON number or a double is not finite.
std::string serialize(const boost::json::value& value, const SerializationForm& form);

// Whether the text is one JSON number as the grammar writes it ("-0.5e+3"; not "+1", ".5", "1.").
bool isJSONNumberText(std::string_view text);

// A double that is an integer in range, or nothing (NaN, infinities, fractions, 1e300).
std::optional<std::int64_t> exactInteger(double value);
// An integer member's value: an int64, a uint64 within range, or an exactly integral double.
std::optional<std::int64_t> integerValue(const boost::json::value& value);

// Enumerations list their raw strings by specialising EnumStrings:
//   template<> struct velmora::json::EnumStrings<Mode> {
//       static constexpr std::array values{std::pair{Mode::a, std::string_view{"a"}}, ...};
//   };
template <class E>
struct EnumStrings;

template <class E>
std::string_view enumToString(E value)
{
    for (const auto& [candidate, text] : EnumStrings<E>::values) {
        if (candidate == value) {
            return text;
        }
    }
    return {};
}

template <class E>
std::optional<E> enumFromString(std::string_view text)
{
    for (const auto& [candidate, raw] : EnumStrings<E>::values) {
        if (raw == text) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Reads T from a JSON value. Specialise Decoder<T> for project types, or give T a Boost.JSON
// tag_invoke(value_to_tag<T>, ...); DecodeErrors thrown inside keep their member paths.
template <class T>
struct Decoder {
    static T decode(const boost::json::value& value)
    {
        try {
            return boost::json::value_to<T>(value);
        } catch (const DecodeError&) {
            throw;
        } catch (const std::exception&) {
            throw DecodeError(DecodeErrorKind::wrongType, "");
        }
    }
};

template <>
struct Decoder<bool> {
    static bool decode(const boost::json::value& value);
};
template <>
struct Decoder<std::int64_t> {
    static std::int64_t decode(const boost::json::value& value);
};
template <>
struct Decoder<int> {
    static int decode(const boost::json::value& value);
};
template <>
struct Decoder<double> {
    static double decode(const boost::json::value& value);
};
template <>
struct Decoder<std::string> {
    static std::string decode(const boost::json::value& value);
};
// Dates in the user-defaults form: seconds since 2001 as a number.
template <>
struct Decoder<Date> {
    static Date decode(const boost::json::value& value);
};

template <class E>
requires std::is_enum_v<E> && requires { EnumStrings<E>::values; }
struct Decoder<E> {
    static E decode(const boost::json::value& value)
    {
        if (!value.is_string()) {
            throw DecodeError(DecodeErrorKind::wrongType, "");
        }
        auto parsed = enumFromString<E>(std::string_view(value.as_string()));
        if (!parsed) {
            throw DecodeError(DecodeErrorKind::unknownValue, "");
        }
        return *parsed;
    }
};

template <class T>
T decode(const boost::json::value& value)
{
    return Decoder<T>::decode(value);
}

const boost::json::object& asObject(const boost::json::value& value);
const boost::json::array& asArray(const boost::json::value& value);

// A required member; missing (or null) is an error naming it.
template <class T>
T required(const boost::json::object& object, std::string_view key)
{
    const boost::json::value* member = object.if_contains(key);
    if (member == nullptr || member->is_null()) {
        throw DecodeError(DecodeErrorKind::missingMember, std::string(key));
    }
    try {
        return decode<T>(*member);
    } catch (const DecodeError& error) {
        throw error.within(key);
    }
}

// An optional member: missing and null both mean no value.
template <class T>
std::optional<T> optional(const boost::json::object& object, std::string_view key)
{
    const boost::json::value* member = object.if_contains(key);
    if (member == nullptr || member->is_null()) {
        return std::nullopt;
    }
    try {
        return decode<T>(*member);
    } catch (const DecodeError& error) {
        throw error.within(key);
    }
}

// Writes an optional member only when it has a value.
template <class T>
void putOptional(boost::json::object& object, std::string_view key, const std::optional<T>& value)
{
    if (value) {
        object[key] = boost::json::value_from(*value);
    }
}

boost::json::value dateValue(Date date);  // seconds since 2001
boost::json::value isoDateValue(Date date);  // ISO-8601 text
Date decodeISODate(const boost::json::value& value);

}  // namespace velmora::json

namespace velmora {
// Lets boost::json::value_from write Dates in the user-defaults form.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Date& date);
}  // namespace velmora

namespace velmora::json {
template <class E>
requires std::is_enum_v<E> && requires { EnumStrings<E>::values; }
boost::json::value enumValue(E value) { return boost::json::value(enumToString(value)); }
}  // namespace velmora::json
