#include "providers/probe_analysis/language_checks.hpp"

#include "core/language/language_keys.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using enum ProbeAnswerVerdict;

ProbeLanguageRecognizer scripted(std::vector<RecognizerHypothesis> hypotheses)
{
    return [hypotheses](std::string_view) { return hypotheses; };
}

ProbeAnswerVerdict verdictFor(std::string_view item, int index, const char* target, const ProbeLanguageRecognizer& r)
{
    const core::LanguageTag tag{target};
    return targetLanguageVerdict(item, index, tag, core::languageBaseKey(target), core::languageIdentityKey(target), r);
}

TEST(LanguageChecks, ScriptRule)
{
    struct Case {
        const char* item;
        const char* target;
        std::optional<ProbeAnswerVerdict> verdict;
    };
    const Case cases[] = {
        {"17017 敏捷的刺猬在冷杉树下喝温茶", "zh-Hans", accepted},
        {"17017 敏捷的刺蝟在冷杉树下喝温茶", "zh-Hans", rejected},  // one Traditional character
        {"17017 实时字", "zh-Hans", inconclusive},  // three Han characters; the token does not count
        {"42042 敏捷的刺猬在冷杉树下喝温茶", "zh-Hant", accepted},
        {"Un hérisson rapide", "fr", std::nullopt},
        {"Brzi jež pije topao čaj", "sr-Latn", accepted},
        {"Брзи јеж пије топао чај", "sr-Latn", rejected},
        {"17017 ... 42 !", "sr-Latn", inconclusive},
        {"abc где", "sr-Latn", inconclusive},
        {"Быстрый ёж", "ru-Cyrl", accepted},
        {"Hello world", "xx-Zzzz", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scriptVerdict(c.item, core::LanguageTag{c.target}), c.verdict) << c.item << " " << c.target;
}

TEST(LanguageChecks, RecognizerScoresLettersAndProfiles)
{
    struct Case {
        const char* name;
        const char* item;
        int index;
        const char* target;
        std::vector<RecognizerHypothesis> hypotheses;
        ProbeAnswerVerdict verdict;
    };
    const char* german = "Ein flinker Igel trinkt warmen Tee";
    const Case cases[] = {
        {"target 0.6, other 0.44", german, 1, "de", {{"de", 0.6}, {"nl", 0.44}}, accepted},
        {"target 0.6, other 0.46", german, 1, "de", {{"de", 0.6}, {"nl", 0.46}}, inconclusive},
        {"target 0.55 alone", german, 1, "de", {{"de", 0.55}}, accepted},
        {"target 0.19, other 0.75", german, 1, "de", {{"de", 0.19}, {"nl", 0.75}}, rejected},
        {"no hypotheses", german, 1, "de", {}, inconclusive},
        {"one code from two identifiers takes the larger score",
         "一隻敏捷的刺蝟在冷杉樹下喝溫茶",
         1,
         "zh-Hant",
         {{"zh-Hans", 0.3}, {"zh-Hant", 0.6}},
         accepted},
        {"pa-Arab is never rejected by another language's strength",
         "تیز خارپشت گرم چائے پیندا",
         1,
         "pa-Arab",
         {{"ur", 0.9}, {"pa", 0.1}},
         inconclusive},
        {"a base outside the trusted codes", "Brzi jež pije topao čaj", 1, "hr-Latn", {{"hr", 0.99}}, accepted},
        {"a base outside the trusted codes without a profile",
         "Быстрый ёж пьёт",
         1,
         "be-Cyrl",
         {{"be", 0.99}},
         inconclusive},
        {"the target's own confusable sample needs no recognizer",
         "42042 Брзи јеж пије топао чај испод смрче.",
         1,
         "sr-Cyrl",
         {},
         accepted},
        {"Russian with a Ukrainian letter", "Быстрый ёж \u0456 чай", 1, "ru", {{"ru", 0.99}}, rejected},
        {"Russian equal to the Kazakh sample",
         "Жылдам кірпі шыршаның түбінде жылы шай ішеді.",
         1,
         "ru-Cyrl",
         {{"ru", 0.99}},
         rejected},
        {"Kazakh without a Kazakh letter", "Быстрый ёж пьёт тёплый чай", 1, "kk", {{"kk", 0.99}}, inconclusive},
        {"profile: alias strong, two positive groups",
         "Seekor landak pantas minum teh suam",
         1,
         "ms",
         {{"id", 0.9}},
         accepted},
        {"profile: one positive group is not enough",
         "Seekor landak pantas minum teh hangat",
         1,
         "ms",
         {{"id", 0.9}},
         inconclusive},
        {"profile: two negative groups reject whatever the recognizer says",
         "Brzi jež pije topli čaj ispod smreke",
         1,
         "sr-Latn",
         {{"sr", 0.99}},
         rejected},
        {"profile: alias absent, another language strong",
         "Seekor landak pantas minum teh suam",
         1,
         "ms",
         {{"en", 0.8}},
         rejected},
        {"profile: an index beyond its lists is never accepted",
         "Seekor landak pantas minum teh suam",
         2,
         "ms",
         {{"id", 0.9}},
         inconclusive},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdictFor(c.item, c.index, c.target, scripted(c.hypotheses)), c.verdict) << c.name;
}

TEST(LanguageChecks, SignalGroupsMatchWholeTokensIgnoringCase)
{
    const std::vector<SignalGroup> groups = {{"sari kata"}, {"x", "semakan"}, {"a+b"}};
    EXPECT_EQ(matchedSignalGroupCount(groups, "SARI KATA dan Semakan a+b"), 3);
    EXPECT_EQ(matchedSignalGroupCount(groups, "sari katanya semakannya a+bc"), 0);
    EXPECT_EQ(matchedSignalGroupCount({{""}, {"kata"}}, "kata"), 1);
}

}  // namespace
}  // namespace velmora::providers
