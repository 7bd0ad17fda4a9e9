#include "providers/external/protocol/protocol_json.hpp"

namespace velmora::providers::external {

using json::DecodeError;
using json::DecodeErrorKind;

const boost::json::value* presentMember(const boost::json::object& object, std::string_view key)
{
    const boost::json::value* member = object.if_contains(key);
    return member == nullptr || member->is_null() ? nullptr : member;
}

const boost::json::object& protocolObject(const boost::json::value& value, std::string_view member)
{
    if (!value.is_object())
        throw DecodeError(DecodeErrorKind::wrongType, std::string(member));
    return value.get_object();
}

namespace {

const boost::json::value& requiredMember(const boost::json::object& object, std::string_view key)
{
    const boost::json::value* member = presentMember(object, key);
    if (member == nullptr)
        throw DecodeError(DecodeErrorKind::missingMember, std::string(key));
    return *member;
}

}  // namespace

std::string requiredProtocolString(const boost::json::object& object, std::string_view key)
{
    const auto& member = requiredMember(object, key);
    if (!member.is_string())
        throw DecodeError(DecodeErrorKind::wrongType, std::string(key));
    return std::string(member.get_string());
}

bool optionalProtocolBool(const boost::json::object& object, std::string_view key)
{
    const boost::json::value* member = presentMember(object, key);
    if (member == nullptr)
        return false;
    if (!member->is_bool())
        throw DecodeError(DecodeErrorKind::wrongType, std::string(key));
    return member->get_bool();
}

std::int64_t requiredProtocolInteger(const boost::json::object& object, std::string_view key)
{
    const auto& member = requiredMember(object, key);
    if (member.is_int64())
        return member.get_int64();
    if (member.is_uint64())
        throw DecodeError(DecodeErrorKind::outOfRange, std::string(key));
    throw DecodeError(DecodeErrorKind::wrongType, std::string(key));
}

std::uint64_t requiredProtocolUnsigned(const boost::json::object& object, std::string_view key)
{
    const auto& member = requiredMember(object, key);
    if (member.is_uint64())
        return member.get_uint64();
    if (member.is_int64()) {
        if (member.get_int64() < 0)
            throw DecodeError(DecodeErrorKind::outOfRange, std::string(key));
        return static_cast<std::uint64_t>(member.get_int64());
    }
    throw DecodeError(DecodeErrorKind::wrongType, std::string(key));
}

platform::Uuid requiredProtocolUuid(const boost::json::object& object, std::string_view key)
{
    const auto text = requiredProtocolString(object, key);
    const auto uuid = platform::parseUuid(text);
    if (!uuid)
        throw DecodeError(DecodeErrorKind::wrongType, std::string(key));
    return *uuid;
}

}  // namespace velmora::providers::external
