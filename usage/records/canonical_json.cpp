#include "usage/records/canonical_json.hpp"

#include "platform/text/collation.hpp"

#include <string>
#include <unordered_set>

namespace velmora::usage {

namespace {

bool isASCII(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

}  // namespace

bool hasRepeatedMemberNames(const boost::json::value& value)
{
    if (value.is_array()) {
        for (const auto& element : value.get_array())
            if (hasRepeatedMemberNames(element))
                return true;
        return false;
    }
    if (!value.is_object())
        return false;
    const auto& object = value.get_object();
    std::unordered_set<std::string> names;
    names.reserve(object.size());
    for (const auto& member : object) {
        if (!names.insert(platform::text::nfcNormalized(member.key())).second)
            return true;
        if (hasRepeatedMemberNames(member.value()))
            return true;
    }
    return false;
}

const boost::json::value* findMember(const boost::json::object& object, std::string_view name)
{
    if (const auto* exact = object.if_contains(name))
        return exact;
    // Two ASCII names are equivalent only when equal; any other pair may be two spellings of one
    // name (U+212A is a K).
    const bool asciiName = isASCII(name);
    for (const auto& member : object)
        if ((!asciiName || !isASCII(member.key())) && platform::text::canonicallyEqual(member.key(), name))
            return &member.value();
    return nullptr;
}

const boost::json::value& requiredValue(const boost::json::object& object, std::string_view name)
{
    const boost::json::value* member = findMember(object, name);
    if (member == nullptr || member->is_null())
        throw json::DecodeError(json::DecodeErrorKind::missingMember, std::string(name));
    return *member;
}

}  // namespace velmora::usage
