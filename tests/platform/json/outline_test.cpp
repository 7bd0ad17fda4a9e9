#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/outline.hpp"

namespace velmora::json {
namespace {

// The outline tells members apart by quotes and brackets alone: damage inside a member leaves the
// others readable, damage to the outline itself leaves nothing.
TEST(ObjectMembers, FindsEachMemberOrNothing)
{
    using Members = std::vector<std::pair<std::string, std::string>>;  // key as quoted, member text
    struct Case {
        const char* name;
        std::string text;
        std::optional<Members> expected;
    };
    const Case cases[] = {
        {"empty object", " { } \n", Members{}},
        {"members in text order, spacing kept", R"({ "b" : 1 ,"a":{"x":[1,{"y":"]}"}]}})",
         Members{{R"("b")", R"("b" : 1)"}, {R"("a")", R"("a":{"x":[1,{"y":"]}"}]})"}}},
        {"escaped quote inside a key and a value", R"({"k\"ey":"v\"}al"})",
         Members{{R"("k\"ey")", R"("k\"ey":"v\"}al")"}}},
        {"damage inside a member is the parser's to judge",
         "{\"a\":{\"type\":\"bool\",\"type\":1},\"b\":1e99999,\"c\":\"caf\xff\"}",
         Members{{R"("a")", R"("a":{"type":"bool","type":1})"},
                 {R"("b")", R"("b":1e99999)"},
                 {R"("c")", "\"c\":\"caf\xff\""}}},
        {"empty text", "", std::nullopt},
        {"not an object", "[1,2]", std::nullopt},
        {"unquoted key", "{a:1}", std::nullopt},
        {"missing value", R"({"a":})", std::nullopt},
        {"trailing comma", R"({"a":1,})", std::nullopt},
        {"unbalanced brackets", R"({"a":{"b":[1}]})", std::nullopt},
        {"unterminated string", R"({"a":"x})", std::nullopt},
        {"text after the object", R"({"a":1} x)", std::nullopt},
        {"truncated", R"({"a":{"type":"bool","val)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = objectMembers(c.text);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) {
            continue;
        }
        Members members;
        for (const auto& member : *found) {
            members.emplace_back(member.key, member.text);
        }
        EXPECT_EQ(members, *c.expected);
    }
}

}  // namespace
}  // namespace velmora::json
