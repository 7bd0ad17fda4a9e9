#include "core/language/language_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::core {
namespace {

using platform::text::Locale;

struct KeyCase {
    const char* tag;
    const char* identityKey;
    const char* baseKey;
};

TEST(LanguageKeys, IdentityAndBaseKeys)
{
    const KeyCase cases[] = {
        {"zh-TW", "zh-Hant", "zh"},
        {"zh-HK", "zh-Hant", "zh"},
        {"zh-Hant", "zh-Hant", "zh"},
        {"zh_hant_tw", "zh-Hant", "zh"},
        {"zh", "zh-Hans", "zh"},
        {"zh-CN", "zh-Hans", "zh"},
        {"zh-Hans", "zh-Hans", "zh"},
        {"en", "en-Latn", "en"},
        {"en_US", "en-Latn", "en"},
        {"en_GB", "en-Latn", "en"},
        {"EN", "en-Latn", "en"},
        {"fr-CA", "fr-Latn", "fr"},
        // Ill formed: lower-cased, "_" read as "-".
        {"en US", "invalid:en us", "und"},
        {"EN__us", "invalid:en--us", "und"},
        {"fr-\xC3\x87"
         "A",
         "invalid:fr-\xC3\xA7"
         "a",
         "und"},
        // Private use and reserved forms keep their own text.
        {"x-private", "opaque:x-private", "x-private"},
        {"X-Foo", "opaque:x-foo", "X-Foo"},
        {"en-x-foo", "opaque:en-x-foo", "en-x-foo"},
        {"abcd-US", "opaque:abcd-us", "abcd-US"},
        // Grandfathered tags: through their preferred value, or opaque without one.
        {"i-klingon", "tlh", "tlh"},
        {"en-GB-oed", "en-Latn", "en"},
        {"zh-min-nan", "nan-Hans", "nan"},
        {"i-default", "opaque:i-default", "i-default"},
        {"cel-gaulish", "opaque:cel-gaulish", "cel-gaulish"},
        {"zh-min", "min-Latn", "min"},
        // Extended-language forms are keyed by the extended language; the opaque tests are skipped.
        {"zh-yue-HK", "yue-Hant", "yue"},
        {"zh-yue-x-foo", "yue-Hant", "yue"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(languageIdentityKey(c.tag), c.identityKey) << c.tag;
        EXPECT_EQ(languageBaseKey(c.tag), c.baseKey) << c.tag;
    }
}

// Keys are remembered per process: asking again, after far more distinct tags than are kept, and
// from several threads at once gives the same keys.
TEST(LanguageKeys, KeysStayTheSameWhenAskedAgainManyTimesAndConcurrently)
{
    const std::vector<std::pair<std::string, std::string>> known = {
        {"zh-TW", "zh-Hant"},       {"zh_hant_tw", "zh-Hant"}, {"en_US", "en-Latn"},
        {"EN US", "invalid:en us"}, {"X-Foo", "opaque:x-foo"}, {"zh-yue-HK", "yue-Hant"}};
    const auto askAll = [&](int thread) {
        for (int i = 0; i < 1500; ++i) {
            // Distinct tags of outside origin, each of them a key of its own.
            const auto tag = fmt::format("x-t{}n{}", thread, i);
            EXPECT_EQ(languageIdentityKey(tag), "opaque:" + tag);
            const auto& [knownTag, key] = known[static_cast<std::size_t>(i) % known.size()];
            EXPECT_EQ(languageIdentityKey(knownTag), key) << knownTag;
        }
    };
    askAll(0);
    std::vector<std::jthread> threads;
    for (int thread = 1; thread <= 4; ++thread)
        threads.emplace_back(askAll, thread);
}

TEST(LanguageKeys, IllFormedTagsMatchOnlyByCaseAndSeparator)
{
    EXPECT_EQ(languageIdentityKey("EN US"), languageIdentityKey("en us"));
    EXPECT_EQ(languageIdentityKey("En__US"), languageIdentityKey("en--us"));
    EXPECT_NE(languageIdentityKey("en us"), languageIdentityKey("en-US"));
}

TEST(LanguageKeys, CanonicalTags)
{
    const std::pair<const char*, const char*> cases[] = {
        {"zh-yue-HK", "yue-HK"},
        {"zh-yue", "yue"},
        {"sgn-ase", "ase"},
        {"zh-aaa-bbb-ccc-ddd", "aaa-ddd"},
        {"en_us", "en-us"},
        {"i-klingon", "tlh"},
        {"EN-gb-OED", "en-GB-oxendict"},
        {"zh-Hant-TW", "zh-Hant-TW"},
        {"zh-min", "min"},
        {"cel-gaulish", "cel-gaulish"},
    };
    for (const auto& [tag, canonical] : cases)
        EXPECT_EQ(canonicalLanguageTag(tag), canonical) << tag;
}

TEST(LanguageKeys, GrandfatheredTables)
{
    EXPECT_EQ(grandfatheredLanguageTags().size(), 26u);
    EXPECT_EQ(grandfatheredPreferredValues().size(), 21u);
    for (const auto& [tag, value] : grandfatheredPreferredValues())
        EXPECT_TRUE(grandfatheredLanguageTags().contains(tag)) << tag;
    for (const char* withoutValue : {"cel-gaulish", "i-default", "i-enochian", "i-mingo", "zh-min"})
        EXPECT_FALSE(grandfatheredPreferredValues().contains(withoutValue)) << withoutValue;
}

TEST(LanguageKeys, ScriptSubtagIsReadNotInferred)
{
    EXPECT_EQ(languageScriptSubtag("zh-hant-tw"), "Hant");
    EXPECT_EQ(languageScriptSubtag("zh_HANS"), "Hans");
    EXPECT_EQ(languageScriptSubtag("zh_hant"), "Hant");
    for (const char* tag : {"zh", "en-US", "zh-TW", ""})
        EXPECT_EQ(languageScriptSubtag(tag), std::nullopt) << tag;
}

TEST(LanguageKeys, PlatformLanguageOnlyForRealLanguages)
{
    for (const char* tag : {"en US", "x-foo", "en-x-foo", "abcd", "i-default", "zh-yue-x-foo"})
        EXPECT_EQ(localeLanguage(tag), std::nullopt) << tag;
    ASSERT_TRUE(localeLanguage("i-klingon"));
    EXPECT_EQ(localeLanguage("i-klingon")->languageCode(), "tlh");
    ASSERT_TRUE(localeLanguage("zh_TW"));
    EXPECT_EQ(localeLanguage("zh_TW")->maximalIdentifier(), "zh-Hant-TW");
}

TEST(LanguageKeys, BestLocalePrefersRegionThenLikelyRegionThenSmallestIdentifier)
{
    const std::vector<Locale> chinese = {Locale("zh_HK"), Locale("zh_TW"), Locale("zh_CN"), Locale("en_US")};
    EXPECT_EQ(bestLocale("zh-Hant", chinese, Locale("en_HK")), Locale("zh_HK"));
    EXPECT_EQ(bestLocale("zh-Hant", chinese, Locale("en_US")), Locale("zh_TW"));
    EXPECT_EQ(bestLocale("zh-Hans", chinese, Locale("en")), Locale("zh_CN"));
    EXPECT_EQ(bestLocale("fr", chinese, Locale("fr_FR")), std::nullopt);
    EXPECT_EQ(bestLocale("x-foo", chinese, Locale("en_US")), std::nullopt);

    // Neither the preferred nor the likely region is listed: the smallest identifier wins.
    const std::vector<Locale> english = {Locale("en_IN"), Locale("en_GB"), Locale("en_AU")};
    EXPECT_EQ(bestLocale("en", english, Locale("de_DE")), Locale("en_AU"));
}

TEST(LanguageKeys, DisplayNamesAreTraditionalChineseOrTheTag)
{
    EXPECT_EQ(languageDisplayName("en"), "英文");
    EXPECT_EQ(languageDisplayName("zh-Hant"), "繁體中文");
    EXPECT_EQ(languageDisplayName("es"), "西班牙文");
    EXPECT_EQ(languageDisplayName("x-foo"), "x-foo");
    EXPECT_EQ(languageDisplayName("qaa"), "qaa");
    EXPECT_EQ(languageDisplayName("en US"), "en US");
}

}  // namespace
}  // namespace velmora::core
