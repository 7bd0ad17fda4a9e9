#include "providers/probe_analysis/concept_matching.hpp"
#include "providers/probe_analysis/probe_tables.hpp"

#include "platform/text/unicode_text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velmora::providers {
namespace {

TEST(ProbeTables, HoldThirtyLanguagesWithTwoSamplesChallengesAndNegationsEach)
{
    const std::vector<std::string> keys = {
        "en-Latn", "zh-Hant", "zh-Hans", "ja-Jpan", "ko-Kore", "de-Latn", "fr-Latn", "es-Latn", "pt-Latn", "it-Latn",
        "ru-Cyrl", "kk-Cyrl", "ar-Arab", "pa-Arab", "pa-Guru", "hi-Deva", "th-Thai", "vi-Latn", "id-Latn", "ms-Latn",
        "nl-Latn", "nn-Latn", "pl-Latn", "sr-Latn", "sr-Cyrl", "sv-Latn", "fi-Latn", "eo-Latn", "tr-Latn", "uk-Cyrl"};
    EXPECT_EQ(probeLanguageKeys(), keys);
    EXPECT_EQ(probeSamplesByLanguage().size(), 30u);
    EXPECT_EQ(conceptChallengesByLanguage().size(), 30u);
    EXPECT_EQ(englishProbeSamples(), probeSamplesByLanguage().at("en-Latn"));
    EXPECT_EQ(englishProbeSamples().front(), "Semantic check of real-time subtitles.");
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        ASSERT_EQ(probeSamplesByLanguage().at(key).size(), 2u);
        const auto& challenges = conceptChallengesByLanguage().at(key);
        ASSERT_EQ(challenges.size(), 2u);
        const bool chinese = key.starts_with("zh-");
        EXPECT_EQ(challenges[0].signalGroups.size(), 3u);
        EXPECT_EQ(challenges[0].minimumGroupMatches, 3);
        EXPECT_EQ(challenges[1].signalGroups.size(), chinese ? 6u : 5u);
        EXPECT_EQ(challenges[1].minimumGroupMatches, chinese ? 5 : 4);
        for (const auto& challenge : challenges)
            EXPECT_EQ(challenge.mandatoryGroupIndices, std::set<int>{2});
        EXPECT_FALSE(negationTermsByLanguage().at(key).empty());
    }
    EXPECT_EQ(negationTermsByLanguage().size(), 30u);
    for (const auto& key : {"nb-Latn", "hr-Latn", "ro-Latn"})
        EXPECT_FALSE(probeSamplesByLanguage().contains(key));

    ASSERT_EQ(confusableProbeSamples().size(), 9u);
    for (const auto& [key, samples] : confusableProbeSamples())
        EXPECT_EQ(samples, probeSamplesByLanguage().at(key)) << key;
    EXPECT_EQ(recognizerLanguageCodes().size(), 55u);
    EXPECT_TRUE(recognizerLanguageCodes().contains("chr"));
    EXPECT_FALSE(recognizerLanguageCodes().contains("sr"));

    // Swedish has a single word of its own in sentence 1, so one group decides for it.
    ASSERT_EQ(confusableTargetProfiles().size(), 6u);
    for (const auto& [key, profile] : confusableTargetProfiles()) {
        const int minimum = key == "sv-Latn" ? 1 : 2;
        EXPECT_EQ(profile.minimumPositiveGroupMatches, minimum) << key;
        EXPECT_EQ(profile.minimumNegativeGroupMatches, minimum) << key;
        EXPECT_EQ(profile.positiveSignalGroupsByItem.size(), 2u) << key;
    }
    EXPECT_TRUE(confusableTargetProfiles().at("ms-Latn").negativeSignalGroupsByItem.at(1).empty());
}

// Every concept group occurs in its own language's sentence, so the order check has a reference
// position for it; the two known exceptions are listed.
TEST(ProbeTables, EveryChallengeGroupOccursInItsOwnReferenceSentence)
{
    std::set<std::tuple<std::string, int, int>> missing;
    for (const auto& [key, challenges] : conceptChallengesByLanguage()) {
        for (int s = 0; s < 2; ++s) {
            const auto reference = normalizedForMatching(probeSamplesByLanguage().at(key)[s], key);
            const auto& groups = challenges[s].signalGroups;
            for (int g = 0; g < static_cast<int>(groups.size()); ++g) {
                bool found = false;
                for (const auto& term : groups[g])
                    found = found || !termRanges(term, reference, key.ends_with("-Latn"), key).empty();
                if (!found)
                    missing.insert({key, s, g});
            }
        }
    }
    const std::set<std::tuple<std::string, int, int>> expected = {{"ar-Arab", 1, 3}, {"tr-Latn", 0, 2}};
    EXPECT_EQ(missing, expected);
}

TEST(ProbeTables, ScriptRangesAndAlphanumerics)
{
    struct Case {
        char32_t scalar;
        const char* script;
        bool member;
    };
    const Case cases[] = {
        {U'中', "Hani", true},   {U'中', "Hans", false},  {U'中', "Hant", false},  {0x00D7, "Latn", true},
        {0x00F7, "Latn", true},  {0x0250, "Latn", false}, {U'a', "latn", false},   {0x052F, "Cyrl", true},
        {0x0530, "Cyrl", false}, {0x0750, "Arab", true},  {0x0780, "Arab", false}, {0x0A05, "Guru", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scalarBelongsToScript(c.scalar, c.script), c.member)
            << std::hex << static_cast<std::uint32_t>(c.scalar) << " " << c.script;

    // Letters, marks and numbers: a combining mark and a Devanagari vowel sign count, which u_isalnum misses.
    for (const char32_t yes : {U'a', U'字', U'٣', char32_t{0x0301}, char32_t{0x093F}, U'Ⅻ'})
        EXPECT_TRUE(platform::text::isAlphanumericScalar(yes)) << std::hex << static_cast<std::uint32_t>(yes);
    for (const char32_t no : {U' ', U'.', U'-', char32_t{0x200B}, U'。'})
        EXPECT_FALSE(platform::text::isAlphanumericScalar(no)) << std::hex << static_cast<std::uint32_t>(no);
}

TEST(ProbeTables, NumberTokensCountOnlyAsWholeTokens)
{
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
        const char* removed;
    };
    const Case cases[] = {
        {"17017 Hello", {"17017"}, "Hello"},
        {"42042 a 17017", {"17017", "42042"}, "a"},
        {"170171 x", {}, "170171 x"},
        {"x17017", {}, "x17017"},
        {"（17017）字幕", {"17017"}, "（）字幕"},
        {"a\u200b17017", {}, "a\u200b17017"},
        {"  17017  two  spaces ", {"17017"}, "two  spaces"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberTokens(c.text), c.tokens) << c.text;
        EXPECT_EQ(removingNumberTokens(c.text), c.removed) << c.text;
    }
}

}  // namespace
}  // namespace velmora::providers
