#include "core/language/language_keys.hpp"

#include "core/language/ascii.hpp"
#include "core/language/language_tag.hpp"
#include "platform/text/display_names.hpp"
#include "platform/text/unicode_text.hpp"
#include "runtime/bounded_memo.hpp"

#include <algorithm>
#include <vector>

namespace velmora::core {

using platform::text::Locale;
using platform::text::LocaleLanguage;

const std::unordered_set<std::string>& grandfatheredLanguageTags()
{
    static const std::unordered_set<std::string> tags = {
        // irregular
        "en-gb-oed",
        "i-ami",
        "i-bnn",
        "i-default",
        "i-enochian",
        "i-hak",
        "i-klingon",
        "i-lux",
        "i-mingo",
        "i-navajo",
        "i-pwn",
        "i-tao",
        "i-tay",
        "i-tsu",
        "sgn-be-fr",
        "sgn-be-nl",
        "sgn-ch-de",
        // regular
        "art-lojban",
        "cel-gaulish",
        "no-bok",
        "no-nyn",
        "zh-guoyu",
        "zh-hakka",
        "zh-min",
        "zh-min-nan",
        "zh-xiang",
    };
    return tags;
}

const std::unordered_map<std::string, std::string>& grandfatheredPreferredValues()
{
    static const std::unordered_map<std::string, std::string> values = {
        {"art-lojban", "jbo"}, {"en-gb-oed", "en-GB-oxendict"},
        {"i-ami", "ami"},      {"i-bnn", "bnn"},
        {"i-hak", "hak"},      {"i-klingon", "tlh"},
        {"i-lux", "lb"},       {"i-navajo", "nv"},
        {"i-pwn", "pwn"},      {"i-tao", "tao"},
        {"i-tay", "tay"},      {"i-tsu", "tsu"},
        {"no-bok", "nb"},      {"no-nyn", "nn"},
        {"sgn-be-fr", "sfb"},  {"sgn-be-nl", "vgt"},
        {"sgn-ch-de", "sgg"},  {"zh-guoyu", "cmn"},
        {"zh-hakka", "hak"},   {"zh-min-nan", "nan"},
        {"zh-xiang", "hsn"},
    };
    return values;
}

namespace {

// The two forms every operation starts from: "_" read as "-", and that lower-cased.
struct TagForms {
    std::string normalised;
    std::string lower;

    explicit TagForms(std::string_view tag)
        : normalised(ascii::hyphenated(tag)), lower(platform::text::lowercased(normalised))
    {
    }
};

bool isPrivateUseForm(const std::string& lower)
{
    return lower.starts_with("x-") || lower.find("-x-") != std::string::npos || hasFourLetterPrimarySubtag(lower);
}

bool isOpaque(const std::string& lower)
{
    return grandfatheredLanguageTags().contains(lower) || lower == "x" || isPrivateUseForm(lower);
}

std::optional<std::string> firstSubtagLowered(const std::string& canonical)
{
    const auto pieces = ascii::subtags(canonical, /*keepEmpty=*/false);
    if (pieces.empty())
        return std::nullopt;
    return ascii::lowered(pieces.front());
}

LocaleLanguage maximal(const LocaleLanguage& language) { return LocaleLanguage(language.maximalIdentifier()); }

}  // namespace

std::string canonicalLanguageTag(std::string_view tag)
{
    const std::string normalised = ascii::hyphenated(tag);
    const auto& preferred = grandfatheredPreferredValues();
    if (auto found = preferred.find(platform::text::lowercased(normalised)); found != preferred.end())
        return found->second;

    const auto pieces = ascii::subtags(normalised);
    auto isThreeLetters = [](std::string_view piece) { return piece.size() == 3 && ascii::allLetters(piece); };
    if (pieces.size() >= 2 && pieces[0].size() >= 2 && pieces[0].size() <= 3 && ascii::allLetters(pieces[0]) &&
        isThreeLetters(pieces[1])) {
        size_t next = 2;
        while (next < pieces.size() && next < 4 && isThreeLetters(pieces[next]))
            ++next;
        std::string result = ascii::lowered(pieces[1]);
        for (size_t i = next; i < pieces.size(); ++i) {
            result += '-';
            result += pieces[i];
        }
        return result;
    }
    return normalised;
}

bool hasFourLetterPrimarySubtag(std::string_view tag)
{
    const auto first = tag.substr(0, tag.find('-'));
    return first.size() == 4 && ascii::allLetters(first);
}

std::string languageScriptKey(const LocaleLanguage& language)
{
    const LocaleLanguage maximised = maximal(language);
    const auto code = maximised.languageCode();
    if (!code)
        return language.minimalIdentifier();
    std::string key = *code;
    if (auto script = maximised.script())
        key += "-" + *script;
    return key;
}

namespace {

std::string computedLanguageIdentityKey(std::string_view tag)
{
    const TagForms forms(tag);
    if (!LanguageTag::isWellFormed(tag))
        return "invalid:" + forms.lower;
    const std::string canonical = ascii::hyphenated(canonicalLanguageTag(tag));
    const bool rewritten = canonical != forms.normalised;
    // A rewritten tag names a real language even when the original looked private.
    if (!rewritten && isOpaque(forms.lower))
        return "opaque:" + forms.lower;
    const LocaleLanguage language(canonical);
    if (!rewritten)
        return languageScriptKey(language);
    const auto first = firstSubtagLowered(canonical);
    if (!first)
        return languageScriptKey(language);
    std::string key = *first;
    if (auto script = maximal(language).script())
        key += "-" + *script;
    return key;
}

}  // namespace

std::string languageIdentityKey(std::string_view tag)
{
    // Keys are compared on every availability look-up, mostly for the same few tags, and the locale
    // service parses a tag anew each time. A key depends on the tag alone; tags can come from
    // outside, hence the bound. Never destroyed: threads may still ask while the process exits.
    static auto* const memo = new runtime::BoundedMemo<std::string>(512);
    return memo->get(tag, [tag] { return computedLanguageIdentityKey(tag); });
}

std::string languageBaseKey(std::string_view tag)
{
    const TagForms forms(tag);
    if (!LanguageTag::isWellFormed(tag))
        return "und";
    const std::string canonical = ascii::hyphenated(canonicalLanguageTag(tag));
    const bool rewritten = canonical != forms.normalised;
    if (!rewritten && (grandfatheredLanguageTags().contains(forms.lower) || isPrivateUseForm(forms.lower)))
        return forms.normalised;
    if (rewritten)
        if (auto first = firstSubtagLowered(canonical))
            return *first;
    const LocaleLanguage language(canonical);
    if (auto code = maximal(language).languageCode())
        return *code;
    if (auto code = language.languageCode())
        return *code;
    return forms.normalised;
}

std::optional<std::string> languageScriptSubtag(std::string_view tag)
{
    const std::string canonical = ascii::hyphenated(canonicalLanguageTag(tag));
    const auto pieces = ascii::subtags(canonical);
    if (pieces.size() < 2 || pieces[1].size() != 4 || !ascii::allLetters(pieces[1]))
        return std::nullopt;
    std::string script = ascii::lowered(pieces[1]);
    script[0] = static_cast<char>(script[0] - 'a' + 'A');
    return script;
}

std::optional<LocaleLanguage> localeLanguage(std::string_view tag)
{
    if (!LanguageTag::isWellFormed(tag))
        return std::nullopt;
    const TagForms forms(tag);
    const std::string canonical = ascii::hyphenated(canonicalLanguageTag(tag));
    if (canonical == forms.normalised && grandfatheredLanguageTags().contains(forms.lower))
        return std::nullopt;
    // Private-use forms have no platform language even after an extended-language rewrite.
    if (forms.lower == "x" || isPrivateUseForm(forms.lower))
        return std::nullopt;
    return LocaleLanguage(canonical);
}

std::optional<Locale> bestLocale(std::string_view tag, std::span<const Locale> locales, const Locale& preferred)
{
    const std::string key = languageIdentityKey(tag);
    std::vector<Locale> matching;
    for (const auto& locale : locales)
        if (languageScriptKey(locale.language()) == key)
            matching.push_back(locale);
    if (matching.empty())
        return std::nullopt;
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Locale& a, const Locale& b) { return a.identifier() < b.identifier(); });

    auto inRegion = [&](const std::string& region) -> std::optional<Locale> {
        for (const auto& locale : matching)
            if (locale.region() == region)
                return locale;
        return std::nullopt;
    };
    if (auto region = preferred.region())
        if (auto found = inRegion(*region))
            return found;
    if (auto language = localeLanguage(tag))
        if (auto region = maximal(*language).region())
            if (auto found = inRegion(*region))
                return found;
    return matching.front();
}

std::string languageDisplayName(std::string_view tag)
{
    if (auto language = localeLanguage(tag))
        if (auto name = platform::text::traditionalChineseDisplayName(*language))
            return *name;
    return std::string(tag);
}

}  // namespace velmora::core
