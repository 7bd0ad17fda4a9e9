#pragma once
// Checks that a user text is Traditional Chinese: the only ASCII words it may show are names —
// the product names below, and whatever names a test passes in (the model names, language tags or
// package names that went into the text). Anything else is a raw system or library message, or
// a platform term, that slipped through.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

inline constexpr std::array<std::string_view, 8> productNames{
    "Velmora", "App", "Linux", "PocketSphinx", "Apertium", "OpenAI", "Gemini", "Ollama",
};

// The ASCII words of `text` (letters, then letters, digits, '-', '_' or '.') that are neither a
// product name nor in `allowed`, in order of appearance.
inline std::vector<std::string> strayAsciiWords(std::string_view text,
                                                std::initializer_list<std::string_view> allowed = {})
{
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto isWordChar = [&](char c) {
        return isLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    };
    std::vector<std::string> stray;
    for (std::size_t at = 0; at < text.size();) {
        if (!isLetter(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && isWordChar(text[end]))
            ++end;
        auto word = text.substr(at, end - at);
        while (!word.empty() && (word.back() == '.' || word.back() == '-'))
            word.remove_suffix(1);
        const bool known = std::ranges::find(productNames, word) != productNames.end() ||
            std::ranges::find(allowed, word) != allowed.end();
        if (!known)
            stray.emplace_back(word);
        at = end;
    }
    return stray;
}

}  // namespace velmora::test
