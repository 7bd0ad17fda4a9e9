#pragma once
// Where each member of one JSON object lies in its text. The scan needs only the outline of the
// object: members whose keys are quoted and whose values are balanced. What lies inside a member
// (a name given twice, a number no double holds, bytes that are not UTF-8) is left for a parser to
// judge, member by member, so that damage there costs that member only.

#include <optional>
#include <string_view>
#include <vector>

namespace velmora::json {

struct MemberText {
    std::string_view text;  // from the key's opening quote to the end of the value
    std::string_view key;  // the key as quoted
};

// Each member, in text order; nothing when the text is not the outline of one object.
std::optional<std::vector<MemberText>> objectMembers(std::string_view text);

}  // namespace velmora::json
