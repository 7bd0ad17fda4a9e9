#include "platform/language/language_recognizer.hpp"

#include "platform/text/locale_language.hpp"
#include "platform/text/unicode_text.hpp"

#include <cld2/public/compact_lang_det.h>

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

}  // namespace velmora::platform::language
