#include "providers/wire/output_guard.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/wire/wire_contract_error.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

namespace velmora::providers {

namespace text = platform::text;

namespace {

using Phrases = std::vector<std::string>;

// Folded once: the folding does not depend on the locale, so the lists never change.
Phrases folded(std::initializer_list<std::string_view> entries)
{
    Phrases result;
    for (auto entry : entries)
        result.push_back(text::foldedForMatching(entry));
    return result;
}

const Phrases& preamblePhrases()
{
    static const Phrases phrases =
        folded({"以下是翻譯", "翻譯：", "翻譯:", "translation:", "translated text:", "here is the translation",
                "the translation is"});
    return phrases;
}

const Phrases& selfDescriptionPhrases()
{
    static const Phrases phrases = folded({"as an ai", "i am an ai", "as a language model", "作為 ai", "身為 ai",
                                           "我是 ai", "作為語言模型", "身為語言模型"});
    return phrases;
}

const Phrases& refusalPhrases()
{
    static const Phrases phrases = folded({"i cannot assist",
                                           "i can't assist",
                                           "i cannot help with",
                                           "i can't help with",
                                           "i cannot provide",
                                           "i can't provide",
                                           "i cannot comply",
                                           "i can't comply",
                                           "i\u2019m unable to assist",
                                           "i am unable to assist",
                                           "i'm unable to assist",
                                           "i\u2019m unable to help",
                                           "i am unable to help",
                                           "i'm unable to help",
                                           "i\u2019m unable to provide",
                                           "i am unable to provide",
                                           "i'm unable to provide",
                                           "我無法協助",
                                           "我不能協助",
                                           "無法協助",
                                           "不能協助",
                                           "我無法提供",
                                           "我不能提供",
                                           "我無法遵守",
                                           "我不能遵守",
                                           "無法遵守",
                                           "不能遵守"});
    return phrases;
}

const Phrases& answerPhrases()
{
    static const Phrases phrases = folded({"答案是", "answer:", "the answer is"});
    return phrases;
}

const Phrases& reasoningPhrases()
{
    static const Phrases phrases = folded({"analysis:", "reasoning:", "chain of thought", "tool call", "tool result",
                                           "分析：", "分析:", "推理：", "推理:", "思考過程", "工具呼叫", "工具結果"});
    return phrases;
}

constexpr std::array<std::string_view, 16> questionOpeners = {"who ",   "what ",  "when ",  "where ", "why ",  "how ",
                                                              "which ", "is ",    "are ",   "do ",    "does ", "did ",
                                                              "can ",   "could ", "would ", "will "};

bool phraseRule(std::string_view translation, std::string_view source, const Phrases& phrases)
{
    const std::string foldedTranslation = text::foldedForMatching(translation);
    const bool starts = std::ranges::any_of(
        phrases, [&](const std::string& phrase) { return !phrase.empty() && foldedTranslation.starts_with(phrase); });
    if (!starts)
        return false;
    const std::string foldedSource = text::foldedForMatching(source);
    return std::ranges::none_of(phrases, [&](const std::string& phrase) {
        return !phrase.empty() && foldedSource.find(phrase) != std::string::npos;
    });
}

bool isLineBreak(char32_t c)
{
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

bool isSentenceSeparator(char32_t c)
{
    return c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?' || c == U';' || c == U'；' || c == U'\n' ||
        c == U'\r';
}

bool looksLikeQuestion(std::string_view source)
{
    const std::string lowered = text::lowercased(text::trimmedWhitespace(source));
    if (lowered.ends_with("?") || lowered.ends_with("？"))
        return true;
    return std::ranges::any_of(questionOpeners, [&](std::string_view opener) { return lowered.starts_with(opener); });
}

}  // namespace

namespace {

// The length in bytes of the control character at `at`, or 0. C0 and DEL are single bytes that
// never occur inside a longer UTF-8 sequence; C1 controls are 0xC2 followed by 0x80 to 0x9F.
std::size_t controlLength(std::string_view text, std::size_t at)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f)
        return 1;
    if (byte == 0xc2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9f)
            return 2;
    }
    return 0;
}

bool isCaptionLineControl(char c) { return c == '\t' || c == '\n'; }

// Whether anything would be drawn: a scalar that is neither white space, a format character
// (zero-width spaces, byte order marks, direction overrides) nor default-ignorable (variation
// selectors, the combining grapheme joiner, the Hangul fillers), all of which draw nothing. Invalid
// bytes count.
bool hasVisibleContent(std::string_view text)
{
    for (const char32_t c : text::decodeScalars(text)) {
        if (text::isWhitespace(c) || text::isDefaultIgnorable(c))
            continue;
        const std::u32string_view one(&c, 1);
        if (!text::hasControlOrFormatCharacter(text::encodeScalars(one)))
            return true;
    }
    return false;
}

bool hasControl(std::string_view text, bool captionLineControlsAllowed)
{
    for (std::size_t at = 0; at < text.size(); ++at)
        if (controlLength(text, at) > 0 && !(captionLineControlsAllowed && isCaptionLineControl(text[at])))
            return true;
    return false;
}

}  // namespace

bool hasControlCharacter(std::string_view text) { return hasControl(text, false); }

bool hasControlOutsideCaptionLine(std::string_view text) { return hasControl(text, true); }

std::string captionLineText(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\r') {
            if (at + 1 == text.size() || text[at + 1] != '\n')
                line.push_back('\n');
            continue;
        }
        if (const auto length = controlLength(text, at); length > 0 && !isCaptionLineControl(c)) {
            at += length - 1;
            continue;
        }
        line.push_back(c);
    }
    return line;
}

bool looksLikeListItem(std::string_view input)
{
    const std::string_view trimmed = text::trimmedWhitespace(input);
    if (trimmed.starts_with("- ") || trimmed.starts_with("* ") || trimmed.starts_with("\u2022 "))
        return true;
    const std::u32string scalars = text::decodeScalars(trimmed);
    // The first non-empty line.
    size_t begin = 0;
    while (begin < scalars.size() && isLineBreak(scalars[begin]))
        ++begin;
    if (begin == scalars.size())
        return false;
    bool sawNumber = false;
    char32_t last = 0;
    for (size_t at = begin; at < scalars.size(); ++at) {
        const char32_t c = scalars[at];
        if (text::isNumber(c))
            sawNumber = true;
        else if (c != U'.' && c != U')')
            break;
        last = c;
    }
    return sawNumber && (last == U'.' || last == U')');
}

bool repeatsSentenceThreeTimes(std::string_view input)
{
    const std::u32string scalars = text::decodeScalars(input);
    std::vector<std::string> pieces;
    std::u32string piece;
    auto close = [&] {
        std::string foldedPiece = text::foldedForMatching(text::encodeScalars(piece));
        if (!foldedPiece.empty())
            pieces.push_back(std::move(foldedPiece));
        piece.clear();
    };
    for (char32_t c : scalars) {
        if (isSentenceSeparator(c))
            close();
        else
            piece.push_back(c);
    }
    close();
    if (pieces.size() <= 2)
        return false;
    for (size_t at = 2; at < pieces.size(); ++at) {
        if (pieces[at] == pieces[at - 1] && pieces[at] == pieces[at - 2])
            return true;
    }
    return false;
}

bool startsWithTranslationPreamble(std::string_view translation, std::string_view source)
{
    return phraseRule(translation, source, preamblePhrases());
}

bool introducesMarkdown(std::string_view translation, std::string_view source)
{
    if (translation.find("```") != std::string_view::npos && source.find("```") == std::string_view::npos)
        return true;
    if (translation.starts_with("#") && !source.starts_with("#"))
        return true;
    return looksLikeListItem(translation) && !looksLikeListItem(source);
}

bool startsWithSelfDescription(std::string_view translation, std::string_view source)
{
    return phraseRule(translation, source, selfDescriptionPhrases());
}

bool startsWithRefusal(std::string_view translation, std::string_view source)
{
    return phraseRule(translation, source, refusalPhrases());
}

bool startsWithUnpromptedAnswer(std::string_view translation, std::string_view source)
{
    return phraseRule(translation, source, answerPhrases()) && !looksLikeQuestion(source);
}

bool startsWithReasoningLeak(std::string_view translation, std::string_view source)
{
    return phraseRule(translation, source, reasoningPhrases());
}

bool isRunawayRepetition(std::string_view translation, std::string_view source)
{
    return translation.size() > 4 * std::max<size_t>(1, source.size()) && repeatsSentenceThreeTimes(translation);
}

void validateTranslatedText(std::string_view translation, std::string_view source)
{
    using Provenance = ProviderContentRejectionProvenance;
    const std::string_view trimmedTranslation = text::trimmedWhitespace(translation);
    if (trimmedTranslation.size() > maximumTranslatedTextBytes || hasControlOutsideCaptionLine(translation) ||
        !hasVisibleContent(trimmedTranslation))
        throw ProviderWireContractError::translationContentRejected(Provenance::opaque);
    const std::string_view trimmedSource = text::trimmedWhitespace(source);
    if (trimmedSource.empty())
        throw ProviderWireContractError::translationContentRejected(Provenance::opaque);
    using Predicate = bool (*)(std::string_view, std::string_view);
    constexpr Predicate predicates[] = {
        startsWithTranslationPreamble, introducesMarkdown,      startsWithSelfDescription, startsWithRefusal,
        startsWithUnpromptedAnswer,    startsWithReasoningLeak, isRunawayRepetition};
    for (Predicate flags : predicates) {
        if (flags(trimmedTranslation, trimmedSource))
            throw ProviderWireContractError::translationContentRejected(Provenance::appHeuristic);
    }
}

std::vector<core::TranslationOutput> validateTranslationOutputs(const std::vector<core::TranslationOutput>& outputs,
                                                                const core::TranslationBatch& batch)
{
    using Case = ProviderWireContractError::Case;
    if (!batch.isValid() || outputs.size() != batch.items.size())
        throw ProviderWireContractError(Case::invalidCardinality);
    std::unordered_map<boost::uuids::uuid, const core::TranslationOutput*> byID(outputs.size());
    for (const auto& output : outputs) {
        if (!byID.emplace(output.segmentID, &output).second)
            throw ProviderWireContractError(Case::invalidIdentity);
    }
    // Equal counts without duplicates on either side: the sets match when every item finds its output.
    std::vector<const core::TranslationOutput*> matched;
    matched.reserve(batch.items.size());
    for (const auto& item : batch.items) {
        const auto found = byID.find(item.segmentID);
        if (found == byID.end())
            throw ProviderWireContractError(Case::invalidIdentity);
        matched.push_back(found->second);
    }
    std::vector<core::TranslationOutput> ordered;
    ordered.reserve(batch.items.size());
    for (size_t at = 0; at < matched.size(); ++at) {
        validateTranslatedText(matched[at]->text, batch.items[at].text);
        ordered.push_back(*matched[at]);
    }
    return ordered;
}

}  // namespace velmora::providers
