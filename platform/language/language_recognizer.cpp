#include "platform/language/language_recognizer.hpp"

#include "platform/text/locale_language.hpp"
#include "platform/text/unicode_text.hpp"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <climits>

namespace velmora::platform::language {

std::optional<std::string> tagForDetectorCode(std::string_view code)
{
    if (code.empty() || code == "un" || code == "xxx" || code.starts_with("xx-"))
        return std::nullopt;
    // CLD2 names Simplified Chinese by the bare code and Traditional Chinese with its script.
    if (code == "zh")
        return "zh-Hans";
    if (code == "zh-Hant")
        return std::string(code);
    // A code ICU cannot read as a language comes back as "und" (or with an "und" language).
    const text::LocaleLanguage language(code);
    const auto languageCode = language.languageCode();
    auto tag = language.identifier();
    if (!languageCode || *languageCode == "und" || tag == "und" || tag.starts_with("und-"))
        return std::nullopt;
    return tag;
}

std::optional<std::string> dominantLanguage(std::string_view utf8)
{
    const auto trimmed = text::trimmedWhitespace(utf8);
    if (trimmed.empty() || trimmed.size() > static_cast<std::size_t>(INT_MAX) || !text::isValidUTF8(trimmed))
        return std::nullopt;
    CLD2::Language top3[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percent3[3] = {0, 0, 0};
    int textBytes = 0;
    bool isReliable = false;
    const CLD2::Language language = CLD2::ExtDetectLanguageSummary(trimmed.data(), static_cast<int>(trimmed.size()),
                                                                   true, top3, percent3, &textBytes, &isReliable);
    if (!isReliable || language == CLD2::UNKNOWN_LANGUAGE)
        return std::nullopt;
    const char* code = CLD2::LanguageCode(language);
    if (code == nullptr)
        return std::nullopt;
    return tagForDetectorCode(code);
}

std::vector<LanguageHypothesis> hypotheses(std::string_view utf8)
{
    std::vector<LanguageHypothesis> found;
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX) || !text::isValidUTF8(utf8))
        return found;
    CLD2::Language top3[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percent3[3] = {0, 0, 0};
    double normalizedScore3[3] = {0, 0, 0};
    int textBytes = 0;
    bool isReliable = false;
    // Without best effort CLD2 names no language for a short sentence of a few words (a one-line
    // Arabic sentence is left unknown), and callers apply their own thresholds anyway.
    const CLD2::CLDHints noHints = {nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
    CLD2::ExtDetectLanguageSummary(utf8.data(), static_cast<int>(utf8.size()), true, &noHints, CLD2::kCLDFlagBestEffort,
                                   top3, percent3, normalizedScore3, nullptr, &textBytes, &isReliable);
    for (int i = 0; i < 3; ++i) {
        if (top3[i] == CLD2::UNKNOWN_LANGUAGE)
            continue;
        const char* detectorCode = CLD2::LanguageCode(top3[i]);
        if (detectorCode == nullptr)
            continue;
        std::optional<std::string> code;
        // CLD2 says "no" for Bokmål; ICU keeps the macrolanguage.
        if (std::string_view(detectorCode) == "no") {
            code = "nb";
        } else if (const auto tag = tagForDetectorCode(detectorCode)) {
            code = text::LocaleLanguage(*tag).languageCode();
        }
        if (!code || code->empty() || *code == "und")
            continue;
        const double probability = percent3[i] / 100.0;
        auto same = std::ranges::find(found, *code, &LanguageHypothesis::code);
        if (same == found.end())
            found.push_back({*code, probability});
        else
            same->probability = std::max(same->probability, probability);
    }
    return found;
}

}  // namespace velmora::platform::language
