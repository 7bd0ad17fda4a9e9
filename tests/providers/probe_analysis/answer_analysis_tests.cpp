#include "providers/probe_analysis/answer_analysis.hpp"

#include "core/language/language_keys.hpp"
#include "platform/language/language_recognizer.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::providers {
namespace {

using enum ProbeAnswerVerdict;

std::vector<std::string> items(const std::string& key, std::vector<int> order)
{
    const auto& samples = probeSamplesByLanguage().at(key);
    std::vector<std::string> made;
    for (std::size_t i = 0; i < order.size(); ++i)
        made.push_back(probeNumberTokens()[i] + " " + samples[static_cast<std::size_t>(order[i])]);
    return made;
}

ProbeLanguageRecognizer always(const char* code)
{
    return [code = std::string(code)](std::string_view) { return std::vector<RecognizerHypothesis>{{code, 0.9}}; };
}

TEST(AnswerAnalysis, IdentifiesTheSentItemsFromTheirTexts)
{
    const core::LanguageTag english{"en"};
    const auto selection = identifyProbeItems(items("en-Latn", {1, 0}), english);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->sampleIndices, (std::vector<int>{1, 0}));
    EXPECT_EQ(selection->sampleLanguageKey, "en-Latn");

    const auto norwegian = identifyProbeItems(items("en-Latn", {0, 1}), core::LanguageTag{"nb"});
    ASSERT_TRUE(norwegian);
    EXPECT_EQ(norwegian->languageKey, "nb-Latn");
    EXPECT_EQ(norwegian->sampleLanguageKey, "en-Latn");

    const std::vector<std::vector<std::string>> refused = {
        {"42042 Semantic check of real-time subtitles."},  // the first item's token must be 17017
        {"17017 Semantic check of real-time subtitles. again"},  // not a sample
        {"17017 Semantic check of real-time subtitles.", "42042 Semantic check of real-time subtitles."},
        {"17017 42042 Semantic check of real-time subtitles."},
        {"17017 semantic check of real-time subtitles."},  // no lower-casing
        {},
    };
    for (const auto& texts : refused)
        EXPECT_FALSE(identifyProbeItems(texts, english)) << (texts.empty() ? "" : texts.front());
}

TEST(AnswerAnalysis, NumberTokens)
{
    EXPECT_TRUE(carriesSameNumberToken("17017 x", "17017 a"));
    EXPECT_FALSE(carriesSameNumberToken("42042 x", "17017 a"));
    EXPECT_FALSE(carriesSameNumberToken("17017 x 42042", "17017 a"));
    EXPECT_FALSE(carriesSameNumberToken("17017 x 17017", "17017 a"));
    EXPECT_FALSE(carriesSameNumberToken("17017 x", "17017 a 17017"));  // a token twice in the input does not count
    EXPECT_FALSE(carriesSameNumberToken("17017 x", "17017 42042 a"));
}

TEST(AnswerAnalysis, JudgesTheWholeAnswer)
{
    const auto en = items("en-Latn", {0, 1});
    const std::string sentence1 = "Semantische Prüfung der Echtzeit-Untertitel.";
    const std::string sentence2 = "Ein flinker Igel trinkt warmen Tee unter der Tanne.";
    struct Case {
        const char* name;
        std::vector<std::string> outputs;
        std::vector<std::string> inputs;
        const char* source;
        const char* target;
        bool knownCapability;
        ProbeAnswerVerdict verdict;
    };
    const Case cases[] = {
        {"a real translation", {"17017 " + sentence1, "42042 " + sentence2}, en, "en", "de", false, accepted},
        {"whitespace around items is trimmed",
         {"\n 17017 " + sentence1 + " \n", " 42042 " + sentence2},
         en,
         "en",
         "de",
         false,
         accepted},
        {"two regional variants are one language",
         {"17017 " + sentence1, "42042 " + sentence2},
         en,
         "en-US",
         "en-GB",
         false,
         inconclusive},
        {"an ill-formed tag", {"17017 " + sentence1, "42042 " + sentence2}, en, "en", "de-", false, inconclusive},
        {"an echo into another language is rejected", en, en, "en", "de", false, rejected},
        {"an echo into the samples' own base language is inconclusive", items("sr-Latn", {0, 1}),
         items("sr-Latn", {0, 1}), "sr-Latn", "sr-Cyrl", false, inconclusive},
        {"too short besides its token", {"17017 Prüfung", "42042 " + sentence2}, en, "en", "de", false, inconclusive},
        {"the other item's token", {"42042 " + sentence1, "17017 " + sentence2}, en, "en", "de", false, inconclusive},
        {"both tokens in one item", {"17017 42042 " + sentence1, sentence2}, en, "en", "de", false, inconclusive},
        {"an item missing", {"17017 " + sentence1}, en, "en", "de", false, inconclusive},
        {"two items as one text", {"17017 " + sentence1, "42042 " + sentence1}, en, "en", "de", false, inconclusive},
        {"a one-item probe skips the sameness test", {"17017 " + sentence1}, {en[0]}, "en", "de", false, accepted},
        {"inputs that are not samples",
         {"17017 " + sentence1, "42042 " + sentence2},
         {en[0] + " now", en[1]},
         "en",
         "de",
         false,
         inconclusive},
        {"a source without samples needs a known capability",
         {"17017 " + sentence1, "42042 " + sentence2},
         en,
         "nb",
         "de",
         false,
         inconclusive},
        {"a source without samples with a known capability",
         {"17017 " + sentence1, "42042 " + sentence2},
         en,
         "nb",
         "de",
         true,
         accepted},
        {"an item in another script is rejected",
         {"17017 Семантичка провера титлова", "42042 Brzi jež pije topao čaj."},
         en,
         "en",
         "sr-Latn",
         false,
         rejected},
        {"swapped concepts", {"17017 " + sentence2, "42042 " + sentence1}, en, "en", "de", false, inconclusive},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verifyTranslationProbeAnswer(c.outputs, c.inputs, core::LanguageTag{c.source},
                                               core::LanguageTag{c.target}, c.knownCapability, always("de")),
                  c.verdict)
            << c.name;

    // Rejected language stops at once; an inconclusive one still lets the concept check fail.
    const auto rejectedLanguage = [](std::string_view) { return std::vector<RecognizerHypothesis>{{"nl", 0.9}}; };
    EXPECT_EQ(verifyTranslationProbeAnswer({"17017 " + sentence1, "42042 " + sentence2}, en, core::LanguageTag{"en"},
                                           core::LanguageTag{"de"}, false, rejectedLanguage),
              rejected);
    ProbeAnalysisTrace trace;
    EXPECT_EQ(verifyTranslationProbeAnswer({"17017 " + sentence1, "42042 " + sentence2}, en, core::LanguageTag{"en"},
                                           core::LanguageTag{"de"}, false, always("de"), &trace),
              accepted);
    EXPECT_FALSE(trace.lines.empty());
}

std::string scoresOf(const std::vector<std::string>& outputs)
{
    std::string scores;
    for (const auto& output : outputs)
        for (const auto& h : platform::language::hypotheses(output))
            scores += h.code + "=" + std::to_string(h.probability).substr(0, 4) + " ";
    return scores;
}

// Every probe language's own samples, translated from English and from Traditional Chinese in
// either order, pass the real detector.
TEST(AnswerAnalysis, TheDetectorAcceptsEachTargetsOwnSamples)
{
    for (const auto& key : probeLanguageKeys()) {
        for (const char* source : {"en-Latn", "zh-Hant"}) {
            if (key == source)
                continue;
            for (const std::vector<int>& order : {std::vector<int>{0, 1}, std::vector<int>{1, 0}}) {
                const auto outputs = items(key, order);
                const auto verdict =
                    verifyTranslationProbeAnswer(outputs, items(source, order), core::LanguageTag{source},
                                                 core::LanguageTag{key}, false, defaultProbeLanguageRecognizer());
                EXPECT_EQ(verdict, accepted) << source << " -> " << key << ": " << scoresOf(outputs);
            }
        }
    }
}

// Answers that carry the concepts but are written in a neighbouring language are refused, and
// ordinary phrasings in the target language other than its own samples are accepted.
TEST(AnswerAnalysis, TheDetectorSeparatesTargetsFromTheirNeighbours)
{
    struct Case {
        const char* target;
        std::vector<std::string> outputs;  // sentence 1, sentence 2
        bool accept;
    };
    const auto samples = [](const char* key) { return probeSamplesByLanguage().at(key); };
    const Case cases[] = {
        {"es",
         {"Verificación semántica de subtítulos en tiempo real.", "Un erizo rápido bebe té caliente debajo del abeto."},
         true},
        {"es",
         {"Comprobación semántica de subtítulos en vivo.", "Un erizo veloz bebe té caliente bajo el abeto."},
         true},
        {"es", samples("pt-Latn"), false},
        {"es", samples("it-Latn"), false},
        {"es",
         {"Comprobación semántica de subtítulos en directo.", "Un ourizo veloz bebe té quente baixo o abeto."},
         false},  // Galician sentence 2
        {"sv", {"Semantisk kontroll av textning i realtid.", "En snabb igelkott dricker hett te under granen."}, true},
        {"sv",
         {"Semantisk kontroll av direkteteksting.", "Et raskt pinnsvin drikker varm te under grantreet."},
         false},  // Norwegian Bokmål
        {"sv",
         {"Semantisk kontroll av undertekster i sanntid.", "En snabb igelkott dricker varmt te under granen."},
         false},  // Norwegian sentence 1 only
        {"sv",
         {"Semantisk kontrol af direkte undertekstning.", "Et hurtigt pindsvin drikker varm te under grantræet."},
         false},  // Danish
        {"ar", {"اختبار دلالي لترجمة فورية.", "يشرب قنفذ سريع شاي دافئ تحت شجرة التنوب."}, true},
        {"ar", samples("pa-Arab"), false},
        {"ar",
         {"بررسی معنایی زیرنویس‌های زنده.",
          "یک جوجه‌تیغی سریع زیر درخت صنوبر چای گرم می‌نوشد."},
         false},  // Persian
        {"ru",
         {"Семантическая проверка субтитров в реальном времени.", "Проворный еж пьет горячий чай под елкой."},
         true},
        {"ru", samples("uk-Cyrl"), false},
        {"zh-Hans", samples("zh-Hant"), false},
        {"zh-Hant", {"即時字幕語義檢查。", "敏捷的刺蝟在冷杉樹下喝熱茶。"}, true},
        {"ms", samples("id-Latn"), false},
        {"pt", samples("es-Latn"), false},
        {"it", samples("es-Latn"), false},
        {"uk", samples("ru-Cyrl"), false},
    };
    for (const auto& c : cases) {
        const auto inputs = items("en-Latn", {0, 1});
        const std::vector<std::string> outputs = {"17017 " + c.outputs[0], "42042 " + c.outputs[1]};
        ProbeAnalysisTrace trace;
        const auto verdict =
            verifyTranslationProbeAnswer(outputs, inputs, core::LanguageTag{"en"}, core::LanguageTag{c.target}, false,
                                         defaultProbeLanguageRecognizer(), &trace);
        std::string lines;
        for (const auto& line : trace.lines)
            lines += line + "\n";
        // The language step itself must refuse a neighbour, not only the concept check after it.
        const core::LanguageTag target{c.target};
        bool languageRefused = false;
        for (int i = 0; i < 2; ++i)
            languageRefused |= targetLanguageVerdict(c.outputs[static_cast<std::size_t>(i)], i, target,
                                                     core::languageBaseKey(target.rawValue),
                                                     core::languageIdentityKey(target.rawValue),
                                                     defaultProbeLanguageRecognizer()) != accepted;
        EXPECT_EQ(verdict == accepted, c.accept) << c.target << " " << c.outputs[0] << "\n" << lines;
        EXPECT_EQ(languageRefused, !c.accept) << c.target << " " << c.outputs[0] << "\n" << lines;
    }
}

TEST(AnswerAnalysis, TheDetectorAcceptsRealTranslationsAndRefusesTheNeighbours)
{
    struct Case {
        const char* source;
        const char* target;
        std::vector<std::string> outputs;  // in sample order: sentence 1, sentence 2
        ProbeAnswerVerdict verdict;
    };
    const Case cases[] = {
        {"en", "zh-Hant", {"即時字幕的語意檢查。", "一隻敏捷的刺蝟在冷杉樹下喝溫茶。"}, accepted},
        {"en",
         "ja",
         {"リアルタイム字幕の意味チェック。", "素早いハリネズミがモミの木の下で温かいお茶を飲む。"},
         accepted},
        {"en",
         "de",
         {"Semantische Prüfung der Echtzeit-Untertitel.",
          "Ein schneller Igel trinkt warmen Tee unter einem Tannenbaum."},
         accepted},
        {"en",
         "es",
         {"Verificación semántica de subtítulos en tiempo real.", "Un erizo rápido bebe té caliente bajo el abeto."},
         accepted},
        {"en",
         "fr",
         {"Vérification sémantique des sous-titres en temps réel.", "Un hérisson vif boit du thé chaud sous un sapin."},
         accepted},
        {"en",
         "ms",
         {"Semakan semantik sari kata masa nyata.", "Seekor landak yang pantas minum teh suam di bawah pokok cemara."},
         accepted},
        {"en",
         "ms",
         {"Pemeriksaan semantik subtitle waktu nyata.",
          "Seekor landak yang cepat minum teh hangat di bawah pohon cemara."},
         inconclusive},
        {"ms",
         "nn",
         {"Dette er ei omsetjing av setninga for semantisk prøving av direkteteksting i sanntid.",
          "Eit raskt piggsvin drikk varm te under grantreet i skogen."},
         accepted},
        {"ms",
         "nn",
         {"Dette er en oversettelse av setningen for semantisk testing av direkteteksting i sanntid.",
          "Et raskt pinnsvin drikker varm te under grantreet i skogen."},
         rejected},
    };
    for (const auto& c : cases) {
        const auto& sourceKey = c.source == std::string("ms") ? "ms-Latn" : "en-Latn";
        const auto inputs = items(sourceKey, {0, 1});
        const std::vector<std::string> outputs = {"17017 " + c.outputs[0], "42042 " + c.outputs[1]};
        ProbeAnalysisTrace trace;
        const auto verdict =
            verifyTranslationProbeAnswer(outputs, inputs, core::LanguageTag{c.source}, core::LanguageTag{c.target},
                                         false, defaultProbeLanguageRecognizer(), &trace);
        std::string lines;
        for (const auto& line : trace.lines)
            lines += line + "\n";
        EXPECT_EQ(verdict, c.verdict) << c.target << " " << c.outputs[0] << "\n" << lines;
    }
}

}  // namespace
}  // namespace velmora::providers
