// Hash combining over the field types of the consent values: optionals hash their presence,
// sets their elements in order, dates their seconds.
#pragma once

#include "platform/json/date.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

namespace velmora::consent::detail {

template <class T>
void hashInto(std::size_t& seed, const T& value);

template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& value)
{
    boost::hash_combine(seed, value.has_value());
    if (value)
        hashInto(seed, *value);
}

template <class T>
void hashInto(std::size_t& seed, const std::set<T>& values)
{
    boost::hash_combine(seed, values.size());
    for (const auto& value : values)
        hashInto(seed, value);
}

template <class T>
void hashInto(std::size_t& seed, const T& value)
{
    if constexpr (std::is_enum_v<T>)
        boost::hash_combine(seed, static_cast<std::underlying_type_t<T>>(value));
    else if constexpr (std::is_same_v<T, Date>)
        boost::hash_combine(seed, value.secondsSinceReference);
    else if constexpr (std::is_same_v<T, boost::uuids::uuid> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
        boost::hash_combine(seed, value);
    else
        boost::hash_combine(seed, std::hash<T>{}(value));
}

template <class... Fields>
std::size_t hashValues(const Fields&... fields)
{
    std::size_t seed = 0;
    (hashInto(seed, fields), ...);
    return seed;
}

} // namespace velmora::consent::detail
