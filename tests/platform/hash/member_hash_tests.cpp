#include "platform/hash/member_hash.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::platform {
namespace {

// A nested value without a std::hash of its own: hashed through its tie().
struct Inner {
    std::string name;
    std::optional<int> count;

    auto tie() const { return std::tie(name, count); }
};

struct Record {
    int id = 0;
    std::optional<std::string> label;
    std::vector<Inner> items;
    std::variant<int, long> amount;
    std::map<int, Inner> byKey;

    auto tie() const { return std::tie(id, label, items, amount, byKey); }
};

std::size_t hashOf(const Record& record) { return hashMembers(record.tie()); }

Record base() { return {7, "seven", {{"a", 1}, {"b", std::nullopt}}, 3, {{1, {"x", 0}}}}; }

TEST(MemberHash, EqualMembersHashEqual) { EXPECT_EQ(hashOf(base()), hashOf(base())); }

// Each change below is one a hand-written hash tends to miss: every one must change the hash.
TEST(MemberHash, EveryMemberPresenceOrderAndAlternativeCounts)
{
    const std::vector<std::pair<const char*, void (*)(Record&)>> changes = {
        {"plain member", [](Record& r) { r.id = 8; }},
        {"optional emptied", [](Record& r) { r.label.reset(); }},
        {"optional of an empty text", [](Record& r) { r.label = ""; }},
        {"element order", [](Record& r) { std::swap(r.items[0], r.items[1]); }},
        {"element removed", [](Record& r) { r.items.pop_back(); }},
        {"nested optional filled with zero", [](Record& r) { r.items[1].count = 0; }},
        {"nested member", [](Record& r) { r.items[0].name = "c"; }},
        {"variant alternative with the same value", [](Record& r) { r.amount = 3L; }},
        {"map value", [](Record& r) { r.byKey[1].name = "y"; }},
        {"map key",
         [](Record& r) {
             r.byKey = {{2, {"x", 0}}};
         }},
    };
    const auto original = hashOf(base());
    for (const auto& [what, change] : changes) {
        auto changed = base();
        change(changed);
        EXPECT_NE(hashOf(changed), original) << what;
    }
}

}  // namespace
}  // namespace velmora::platform
