// A language tag as it was typed or received, with the well-formedness test of BCP 47 tags.
#pragma once

#include <boost/json/fwd.hpp>

#include <compare>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::core {

struct LanguageTag {
    // Kept exactly as given: no trimming, case or separator change. en-US and en_US differ.
    std::string rawValue;

    // RFC 5646 well-formedness (including grandfathered tags and the duplicate variant and
    // singleton rules), with "_" accepted as separator and at most 35 characters.
    static bool isWellFormed(std::string_view text);

    friend auto operator<=>(const LanguageTag&, const LanguageTag&) = default;
};

// JSON: the bare tag text; any string decodes, ill-formed ones included.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LanguageTag& tag);
LanguageTag tag_invoke(const boost::json::value_to_tag<LanguageTag>&, const boost::json::value& jv);

}  // namespace velmora::core

template <>
struct std::hash<velmora::core::LanguageTag> {
    size_t operator()(const velmora::core::LanguageTag& tag) const noexcept
    {
        return std::hash<std::string>{}(tag.rawValue);
    }
};
