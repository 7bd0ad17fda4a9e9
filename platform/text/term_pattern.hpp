// Literal terms found as whole tokens: a term neither preceded nor followed by a letter, mark,
// number or format character, searched with ICU regular expressions over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::text {

// A match as UTF-8 byte offsets into the searched text.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// "(?<![\p{L}\p{M}\p{N}\p{Cf}])" + the term escaped character by character + the look-ahead twin.
std::string boundedTermPattern(std::string_view term);

// The matches of a regular expression over the whole text, in text order; none when the pattern
// does not compile.
std::vector<TextRange> patternMatches(std::string_view pattern, std::string_view text);

// The text with every match of the pattern removed (unchanged when the pattern does not compile).
std::string removingPatternMatches(std::string_view pattern, std::string_view text);

}  // namespace velmora::platform::text
