// Member readers of the external-compatible protocol's JSON: strings, booleans and integers of
// exactly their JSON type (an integer never from a number with a fraction or exponent), UUIDs in
// the strict 8-4-4-4-12 form in either case. Every refusal is a json::DecodeError naming the member.
#pragma once

#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::providers::external {

// The member when it is present and not null.
const boost::json::value* presentMember(const boost::json::object& object, std::string_view key);
const boost::json::object& protocolObject(const boost::json::value& value, std::string_view member);

std::string requiredProtocolString(const boost::json::object& object, std::string_view key);
bool optionalProtocolBool(const boost::json::object& object, std::string_view key);
std::int64_t requiredProtocolInteger(const boost::json::object& object, std::string_view key);
std::uint64_t requiredProtocolUnsigned(const boost::json::object& object, std::string_view key);
platform::Uuid requiredProtocolUuid(const boost::json::object& object, std::string_view key);

}  // namespace velmora::providers::external
