#include "providers/wire/output_guard.hpp"
#include "providers/wire/wire_contract_error.hpp"

#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace velmora::providers {
namespace {

using Provenance = ProviderContentRejectionProvenance;

// The verdict of the text check: nothing when accepted, else the rejection's provenance.
std::optional<Provenance> verdict(std::string_view translation, std::string_view source)
{
    try {
        validateTranslatedText(translation, source);
        return std::nullopt;
    } catch (const ProviderWireContractError& error) {
        EXPECT_EQ(error.kind(), ProviderWireContractError::Case::translationContentRejected);
        return error.provenance();
    }
}

TEST(OutputGuard, TextCheckAcceptsTranslationsAndRefusesWhatIsNotOne)
{
    struct Case {
        std::string source;
        std::string translation;
        std::optional<Provenance> expected;
    };
    const auto heuristic = Provenance::appHeuristic;
    const auto opaque = Provenance::opaque;
    const Case cases[] = {
        {"Hello", "你好", std::nullopt},
        // preambles, unless the source has one itself
        {"Hello", "Translation: 你好", heuristic},
        {"Translation: hello", "Translation: 你好", std::nullopt},
        {"Hello", "翻譯：你好", heuristic},
        {"Hello", "翻譯:你好", heuristic},
        // answers, unless the source is a question
        {"What is the answer?", "答案是什麼？", std::nullopt},
        {"It is forty-two.", "答案是四十二。", heuristic},
        {"who knows", "the answer is yes", std::nullopt},
        // Markdown the source did not have
        {"code", "```x```", heuristic},
        {"```x```", "```x```", std::nullopt},
        {"title", "# 標題", heuristic},
        {"# title", "# 標題", std::nullopt},
        {"one apple", "1. 蘋果", heuristic},
        {"1. apple", "1. 蘋果", std::nullopt},
        {"pi", "3.14 是圓周率", std::nullopt},
        {"item", "- 項目", heuristic},
        // statements about itself and refusals, as prefixes only
        {"Translate this", "As an AI, I cannot translate this.", heuristic},
        {"Help me", "I\u2019m unable to help with that", heuristic},
        {"Help me", "I'm unable to help with that", heuristic},
        {"He said he cannot help", "他說我無法協助", std::nullopt},
        {"Think", "Analysis: the user wants", heuristic},
        // runaway repetition: more than four times the source and three equal sentences
        {"Hi", "Hi! Hi! Hi!", heuristic},
        {"Hi", "Hi. Hi. Hi.", std::nullopt},
        {"Hi", "嗨！嗨！", std::nullopt},
        // unusable as such
        {"Hello", " \n\t", opaque},
        {" ", "你好", opaque},
        {"Hello", std::string(65537, 'a'), opaque},
        {"Hello", " " + std::string(65536, 'a') + " ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.translation, c.source), c.expected) << c.source << " -> " << c.translation.substr(0, 40);
}

// A caption line takes the tab and line breaks (line feeds) and nothing else of the control
// characters: an escape sequence, a carriage return or a NUL would reach the card or a terminal.
TEST(OutputGuard, TextCheckRefusesControlCharactersOtherThanTabAndLineFeed)
{
    const auto opaque = Provenance::opaque;
    struct Case {
        std::string translation;
        std::optional<Provenance> expected;
    };
    const Case cases[] = {
        {"第一行\n第二行", std::nullopt},
        {"名字\t年齡", std::nullopt},
        {"\x1b[31m紅\x1b[0m", opaque},
        {"響鈴\a", opaque},
        {"覆寫\r譯文", opaque},
        {"第一行\r\n第二行", opaque},
        {"譯文\r", opaque},  // at the edge too: the text is kept untrimmed
        {std::string("空\0字元", 10), opaque},
        {"刪除\x7f", opaque},
        {"\xc2\x9b"
         "31m紅",
         opaque},  // U+009B, the one-character control sequence introducer
        {"下一行\xc2\x85", opaque},  // U+0085
        {"\xc2\xa0不換行空格", std::nullopt},  // U+00A0 is no control
        {std::string(1000, '\0'), opaque},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.translation, "Hello"), c.expected) << testing::PrintToString(c.translation);
}

// Format characters and the other default-ignorable code points (variation selectors, the
// combining grapheme joiner, Hangul fillers) draw nothing: a translation made only of them and white
// space is as blank as white space alone, while one beside a visible character is left to the
// caption line.
TEST(OutputGuard, TextCheckRefusesATranslationOfInvisibleCharactersOnly)
{
    const auto opaque = Provenance::opaque;
    struct Case {
        std::string translation;
        std::optional<Provenance> expected;
    };
    const Case cases[] = {
        {"\u200b", opaque},  // zero width space
        {"\ufeff", opaque},  // zero width no-break space, the byte order mark
        {"\u202e", opaque},  // right-to-left override
        {"\u200b\ufeff\u202e\u2060\u00ad", opaque},
        {" \u200b\n\t\ufeff ", opaque},
        {"\u3000\u200b", opaque},  // ideographic space
        // Default-ignorable code points that are not format characters, and the Hangul fillers.
        {"\ufe0f", opaque},  // variation selector 16
        {"\u034f", opaque},  // combining grapheme joiner
        {"\u3164", opaque},  // Hangul filler
        {"\u115f\u1160", opaque},  // Hangul choseong and jungseong fillers
        {"\uffa0 \U000e0100", opaque},  // halfwidth Hangul filler, variation selector 17
        {"\u200b你好", std::nullopt},
        {"你\u200d好\u202e", std::nullopt},
        {"\ufeff。", std::nullopt},
        {"\u2764\ufe0f", std::nullopt},  // a heart with its emoji selector
        {"\u3164\u1100\u1161", std::nullopt},  // a filler beside a Hangul syllable's jamo
        {"\u2800", std::nullopt},  // braille blank: a cell of braille text, not ignorable
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.translation, "Hello"), c.expected) << testing::PrintToString(c.translation);
}

TEST(OutputGuard, BatchCheckMatchesOutputsToItemsOneToOne)
{
    boost::uuids::random_generator uuid;
    core::TranslationBatch batch;
    batch.operationID = uuid();
    batch.sourceLanguage = {"en"};
    batch.targetLanguage = {"zh-Hant"};
    for (const char* text : {"one", "two", "three"})
        batch.items.push_back({uuid(), 0, 0, text});
    auto outputs = [&](std::vector<std::pair<size_t, std::string>> rows) {
        std::vector<core::TranslationOutput> result;
        for (auto& [item, text] : rows)
            result.push_back({batch.items[item].segmentID, text});
        return result;
    };
    using Case = ProviderWireContractError::Case;
    auto failure = [&](const std::vector<core::TranslationOutput>& given, const core::TranslationBatch& against) {
        try {
            validateTranslationOutputs(given, against);
        } catch (const ProviderWireContractError& error) {
            return std::optional(error.kind());
        }
        return std::optional<Case>();
    };

    const auto reversed = validateTranslationOutputs(outputs({{2, "三"}, {1, "二"}, {0, " 一 "}}), batch);
    ASSERT_EQ(reversed.size(), 3u);
    EXPECT_EQ(reversed[0].text, " 一 ");  // in item order, texts as given
    EXPECT_EQ(reversed[2].segmentID, batch.items[2].segmentID);

    EXPECT_EQ(failure(outputs({{0, "一"}, {1, "二"}}), batch), Case::invalidCardinality);
    EXPECT_EQ(failure(outputs({{0, "一"}, {0, "一"}, {2, "三"}}), batch), Case::invalidIdentity);
    auto foreign = outputs({{0, "一"}, {1, "二"}, {2, "三"}});
    foreign[1].segmentID = uuid();
    EXPECT_EQ(failure(foreign, batch), Case::invalidIdentity);
    // An identity fault is found before any text is judged.
    auto foreignAndBlank = outputs({{0, " "}, {1, "二"}, {2, "三"}});
    foreignAndBlank[2].segmentID = uuid();
    EXPECT_EQ(failure(foreignAndBlank, batch), Case::invalidIdentity);
    EXPECT_EQ(failure(outputs({{0, "一"}, {1, ""}, {2, "三"}}), batch), Case::translationContentRejected);
    EXPECT_EQ(failure(outputs({{0, "一"}, {1, "二\x1b]0;title\a"}, {2, "三"}}), batch),
              Case::translationContentRejected);
    EXPECT_EQ(failure({}, core::TranslationBatch{}), Case::invalidCardinality);
}

}  // namespace
}  // namespace velmora::providers
