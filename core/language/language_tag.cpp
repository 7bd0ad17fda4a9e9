#include "core/language/language_tag.hpp"

#include "core/language/ascii.hpp"
#include "core/language/language_keys.hpp"
#include "platform/json/json.hpp"

#include <set>

namespace velmora::core {

bool LanguageTag::isWellFormed(std::string_view text)
{
    using namespace ascii;
    const std::string tag = hyphenated(text);
    // Any non-ASCII character makes the tag ill formed below, so counting bytes is enough.
    if (tag.empty() || tag.size() > 35)
        return false;
    const auto pieces = subtags(tag);
    for (auto piece : pieces)
        if (piece.empty())
            return false;
    if (grandfatheredLanguageTags().contains(lowered(tag)))
        return true;

    const size_t count = pieces.size();
    auto len = [&](size_t i) { return pieces[i].size(); };
    size_t i = 0;
    auto takePrivateUse = [&] {
        ++i;  // the "x"
        const size_t first = i;
        while (i < count && len(i) >= 1 && len(i) <= 8 && allAlphanumeric(pieces[i]))
            ++i;
        return i > first;
    };

    if (lowered(pieces[0]) == "x")
        return takePrivateUse() && i == count;

    // Language, with up to three extended-language subtags after a two- or three-letter one.
    if (!allLetters(pieces[0]) || len(0) < 2 || len(0) > 8)
        return false;
    ++i;
    if (len(0) <= 3)
        for (int extlangs = 0; extlangs < 3 && i < count && len(i) == 3 && allLetters(pieces[i]); ++extlangs)
            ++i;
    if (i < count && len(i) == 4 && allLetters(pieces[i]))
        ++i;  // script
    if (i < count && ((len(i) == 2 && allLetters(pieces[i])) || (len(i) == 3 && allDigits(pieces[i]))))
        ++i;  // region
    std::set<std::string> variants;
    while (i < count && allAlphanumeric(pieces[i]) &&
           ((len(i) >= 5 && len(i) <= 8) || (len(i) == 4 && isDigit(pieces[i][0])))) {
        if (!variants.insert(lowered(pieces[i])).second)
            return false;
        ++i;
    }
    std::set<std::string> singletons;
    while (i < count && len(i) == 1 && isAlphanumeric(pieces[i][0]) && lowered(pieces[i]) != "x") {
        if (!singletons.insert(lowered(pieces[i])).second)
            return false;
        ++i;
        const size_t first = i;
        while (i < count && len(i) >= 2 && len(i) <= 8 && allAlphanumeric(pieces[i]))
            ++i;
        if (i == first)
            return false;
    }
    if (i < count && lowered(pieces[i]) == "x" && !takePrivateUse())
        return false;
    return i == count;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LanguageTag& tag)
{
    jv = tag.rawValue;
}

LanguageTag tag_invoke(const boost::json::value_to_tag<LanguageTag>&, const boost::json::value& jv)
{
    return LanguageTag{json::decode<std::string>(jv)};
}

}  // namespace velmora::core
