// Strict JSON reading helpers for the value types of the caption core and its neighbours: a
// missing or mistyped member fails the whole decode with one error type.
#pragma once

#include <boost/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::core::json {

struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline const boost::json::object& requireObject(const boost::json::value& value)
{
    if (!value.is_object())
        throw DecodingError("Expected to decode an object but found another value.");
    return value.get_object();
}

inline const boost::json::array& requireArray(const boost::json::value& value)
{
    if (!value.is_array())
        throw DecodingError("Expected to decode an array but found another value.");
    return value.get_array();
}

inline std::string requireString(const boost::json::value& value)
{
    if (!value.is_string())
        throw DecodingError("Expected to decode a string but found another value.");
    return std::string(value.get_string());
}

inline bool requireBool(const boost::json::value& value)
{
    if (!value.is_bool())
        throw DecodingError("Expected to decode a Bool but found another value.");
    return value.get_bool();
}

inline const boost::json::value& requireKey(const boost::json::object& object, std::string_view key)
{
    const auto* found = object.if_contains(key);
    if (found == nullptr)
        throw DecodingError("No value associated with key \"" + std::string(key) + "\".");
    return *found;
}

// An optional member: absent and null both mean no value.
inline const boost::json::value* optionalKey(const boost::json::object& object, std::string_view key)
{
    const auto* found = object.if_contains(key);
    return found == nullptr || found->is_null() ? nullptr : found;
}

} // namespace velmora::core::json
