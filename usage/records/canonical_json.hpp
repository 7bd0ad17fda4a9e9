// Reading JSON objects whose member names compare under canonical equivalence, as every text of
// the system does: a name is found whichever normalisation form it was written in, and an object
// that names one member twice, in equal or equivalent spellings, is refused.
#pragma once

#include "platform/json/json.hpp"

#include <optional>
#include <string_view>

namespace velmora::usage {

// Whether some object, at any depth, holds two canonically equivalent member names.
bool hasRepeatedMemberNames(const boost::json::value& value);

// The member whose name is canonically equivalent to `name`; null when none.
const boost::json::value* findMember(const boost::json::object& object, std::string_view name);

// A required member: missing or null is missingMember; errors inside name the member.
template <class T>
T requiredMember(const boost::json::object& object, std::string_view name)
{
    const boost::json::value* member = findMember(object, name);
    if (member == nullptr || member->is_null())
        throw json::DecodeError(json::DecodeErrorKind::missingMember, std::string(name));
    try {
        return json::decode<T>(*member);
    } catch (const json::DecodeError& error) {
        throw error.within(name);
    }
}

// An optional member: missing and null both mean no value.
template <class T>
std::optional<T> optionalMember(const boost::json::object& object, std::string_view name)
{
    const boost::json::value* member = findMember(object, name);
    if (member == nullptr || member->is_null())
        return std::nullopt;
    try {
        return json::decode<T>(*member);
    } catch (const json::DecodeError& error) {
        throw error.within(name);
    }
}

// A member that must be present and not null, as a value.
const boost::json::value& requiredValue(const boost::json::object& object, std::string_view name);

}  // namespace velmora::usage
