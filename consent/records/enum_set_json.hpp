// The JSON form of a set of enumeration values, shared by the consent records: an array of the
// values' raw strings, required when read.
#pragma once

#include "platform/json/json.hpp"

#include <set>
#include <string>
#include <string_view>

namespace velmora::consent::detail {

template <class E>
boost::json::array enumArray(const std::set<E>& values)
{
    boost::json::array array;
    for (const auto value : values)
        array.push_back(json::enumValue(value));
    return array;
}

template <class E>
std::set<E> requiredEnumSet(const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    if (member == nullptr || member->is_null())
        throw json::DecodeError(json::DecodeErrorKind::missingMember, std::string(key));
    std::set<E> values;
    try {
        for (const auto& element : json::asArray(*member))
            values.insert(json::decode<E>(element));
    } catch (const json::DecodeError& error) {
        throw error.within(key);
    }
    return values;
}

}  // namespace velmora::consent::detail
