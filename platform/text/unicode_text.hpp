// Unicode text helpers over ICU: lower-casing, white-space trimming, user-perceived characters,
// words, and the folding under which texts compare alike, all on UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::text {

// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view utf8);

// The text without leading and trailing white space and line breaks (the Unicode White_Space
// characters). Bytes that are not valid UTF-8 count as content.
std::string_view trimmedWhitespace(std::string_view utf8);

inline bool isBlank(std::string_view utf8) { return trimmedWhitespace(utf8).empty(); }

// The text cut into user-perceived characters (extended grapheme clusters), in order; each view
// points into `utf8`. Invalid bytes form clusters of their own.
std::vector<std::string_view> graphemeClusters(std::string_view utf8);

// The number of user-perceived characters.
std::size_t graphemeCount(std::string_view utf8);

// The number of non-empty pieces between Unicode White_Space characters.
std::size_t wordCount(std::string_view utf8);

// The code points of the text; invalid bytes become U+FFFD.
std::u32string decodeScalars(std::string_view utf8);
std::string encodeScalars(std::u32string_view scalars);

bool isWhiteSpace(char32_t scalar);
// Whether the code point has a numeric value in Unicode (digits of any script, numerals, fractions).
bool isNumeric(char32_t scalar);

// The form under which texts compare regardless of letter case, diacritics and full- or half-width
// forms: trimmed of white space, compatibility-folded, case-folded, without combining marks, lower
// case. Independent of the user's locale.
std::string foldedForMatching(std::string_view utf8);

// Simplified Chinese characters replaced by their Traditional forms (ICU's "Hans-Hant"); the text
// comes back unchanged when the transform is unavailable or fails.
std::string hansToHant(std::string_view utf8);

} // namespace velmora::platform::text
