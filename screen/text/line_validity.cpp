#include "screen/text/line_validity.hpp"

#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace velmora::screen::RecognizedLineValidity {

namespace {

constexpr std::array<std::string_view, 34> allowedPunctuation = {
    ".",      ",",      "!",      "?",      ":",      ";",      "'",      "\"",     "-",
    "(",      ")",      "[",      "]",      "/",      "|",      "&",      "%",      "$",
    "\u2019", "\u201C", "\u201D", "\u2013", "\u2014", "\u3001", "\u3002", "\u300C", "\u300D",
    "\uFF0C", "\uFF1A", "\uFF1B", "\uFF01", "\uFF1F", "\uFF08", "\uFF09",
};

std::optional<LetterSystem> letterSystem(char32_t v)
{
    if ((v >= 0x41 && v <= 0x5A) || (v >= 0x61 && v <= 0x7A) || (v >= 0xC0 && v <= 0x24F) ||
        (v >= 0x1E00 && v <= 0x1EFF))
        return LetterSystem::latin;
    if ((v >= 0x370 && v <= 0x3FF) || (v >= 0x1F00 && v <= 0x1FFF))
        return LetterSystem::greek;
    if ((v >= 0x400 && v <= 0x4FF) || (v >= 0x500 && v <= 0x52F))
        return LetterSystem::cyrillic;
    return std::nullopt;
}

bool mixesLetterSystems(std::string_view word)
{
    std::optional<LetterSystem> seen;
    for (const auto& character : platform::text::graphemes(word)) {
        if (!platform::text::isLetter(character.first))
            continue;
        const auto system = letterSystem(character.first);
        if (!system)
            continue;
        if (seen && *seen != *system)
            return true;
        seen = system;
    }
    return false;
}

}  // namespace

bool isAllowedPunctuation(std::string_view character)
{
    return std::find(allowedPunctuation.begin(), allowedPunctuation.end(), character) != allowedPunctuation.end();
}

bool isPlausible(std::string_view text)
{
    const std::string_view trimmed = platform::text::trimmedWhitespace(text);
    if (trimmed.empty())
        return false;
    std::size_t total = 0;
    std::size_t allowed = 0;
    std::size_t run = 0;
    std::size_t longestRun = 0;
    for (const auto& character : platform::text::graphemes(trimmed)) {
        ++total;
        const bool letter = platform::text::isLetter(character.first);
        run = letter ? run + 1 : 0;
        longestRun = std::max(longestRun, run);
        if (letter || platform::text::isNumber(character.first) || platform::text::isWhitespace(character.first) ||
            isAllowedPunctuation(character.text))
            ++allowed;
    }
    if (!(static_cast<double>(allowed) / static_cast<double>(total) >= 0.5))
        return false;
    for (const auto word : platform::text::whitespaceSeparatedPieces(trimmed)) {
        if (mixesLetterSystems(word))
            return false;
    }
    return allowed == total || longestRun != 1;
}

}  // namespace velmora::screen::RecognizedLineValidity
