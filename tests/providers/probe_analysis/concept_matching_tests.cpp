#include "providers/probe_analysis/concept_matching.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

TEST(ConceptMatching, ItemsCarryTheirSentencesConcept)
{
    struct Case {
        const char* name;
        const char* item;
        int index;
        const char* key;
        bool matches;
    };
    const Case cases[] = {
        {"a Simplified item that converts to the Traditional reference", "17017 实时字幕语义探测。", 0, "zh-Hant",
         true},
        {"the reference up to case, composition and token",
         "42042 A QUICK HEDGEHOG DRINKS WARM TEA BENEATH THE FIR TREE.", 1, "en-Latn", true},
        {"decomposed accents equal the composed reference",
         "17017 Ve\u0301rification se\u0301mantique des sous-titres en direct.", 0, "fr-Latn", true},
        {"Turkish capitals lower-case by Turkish rules", "HIZLI BİR KİRPİ KÖKNAR AĞACININ ALTINDA SICAK ÇAY İÇER.", 1,
         "tr-Latn", true},
        {"a paraphrase with every concept", "Semantic check for live subtitles", 0, "en-Latn", true},
        {"a clause holding only the negated mandatory group", "Semantic live subtitles, not a check", 0, "en-Latn",
         false},
        {"a negation next to the mandatory group", "live subtitles semantic never check", 0, "en-Latn", false},
        {"a negation within ten characters after", "live subtitles semantic check not done", 0, "en-Latn", false},
        {"a negation further away does not matter",
         "Real-time subtitles semantic check performed carefully and definitely not skipped", 0, "en-Latn", true},
        {"the mandatory group missing", "semantic live subtitles meaning", 0, "en-Latn", false},
        {"groups spread over two clauses do not add up", "live subtitles; semantic check", 0, "en-Latn", false},
        {"five groups out of the reference's order", "Under the fir tree warm tea drinks a quick hedgehog", 1,
         "en-Latn", false},
        {"three groups in any order", "check semantic live subtitles", 0, "en-Latn", true},
        {"one item carrying both sentences fails the cross-check",
         "A quick hedgehog drinks warm tea under the fir tree, semantic check of live subtitles, real-time subtitles "
         "check",
         1, "en-Latn", false},
        {"a Latin term inside a longer word does not count", "livesubtitles semantic checks", 0, "en-Latn", false},
        {"a term inside a longer word counts outside Latin keys", "即時字幕語意檢查工作", 0, "zh-Hant", true},
        {"an index outside the samples", "Semantic check of real-time subtitles.", 2, "en-Latn", false},
        {"a language without tables", "Semantic check of real-time subtitles.", 0, "xx-Latn", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesItemConcept(c.item, c.index, c.key), c.matches) << c.name;
}

TEST(ConceptMatching, ClausesAndNegationWindows)
{
    EXPECT_EQ(probeClauses("a, b。c\nd;;"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(probeClauses(" .,; "), (std::vector<std::string>{" .,; "}));
    EXPECT_EQ(probeClauses("no breaks here"), (std::vector<std::string>{"no breaks here"}));

    // 16 characters before: "never" 17 characters back is outside, the window's cut word too.
    const std::string clause = "never abcdefghij check";
    const auto at = clause.find("check");
    EXPECT_FALSE(isNegated({at, at + 5}, clause, "en-Latn"));
    const std::string near = "never abcdefgh check";
    EXPECT_TRUE(isNegated({near.find("check"), near.find("check") + 5}, near, "en-Latn"));
    // Unspaced scripts find the negation inside words.
    const std::string chinese = "不做檢查";
    EXPECT_TRUE(isNegated({chinese.find("檢查"), chinese.size()}, chinese, "zh-Hant"));
    EXPECT_FALSE(isNegated({0, 5}, "check", "xx-Latn"));
}

TEST(ConceptMatching, RegexMetacharactersInTermsMatchLiterally)
{
    const CompositionalConceptChallenge challenge{{{"a.b"}, {"(x)"}, {"c|d*"}}, 3, {2}};
    EXPECT_TRUE(satisfiesChallenge(challenge, "a.b (x) c|d*", "", "en-Latn", true));
    EXPECT_FALSE(satisfiesChallenge(challenge, "axb (x) c|d*", "", "en-Latn", true));
    EXPECT_FALSE(satisfiesChallenge(challenge, "a.b x c|d*", "", "en-Latn", true));
    // A term holding the end of a quoted run still matches literally, and only as a whole token.
    namespace text = platform::text;
    EXPECT_EQ(text::patternMatches(text::boundedTermPattern("x\\E+"), "a x\\E+ b").size(), 1u);
    EXPECT_TRUE(text::patternMatches(text::boundedTermPattern("x\\E+"), "a x\\E+b").empty());
    EXPECT_TRUE(text::patternMatches(text::boundedTermPattern("live"), "live\u200dly").empty());
}

}  // namespace
}  // namespace velmora::providers
