// Unicode text helpers over ICU: lower-casing, white-space trimming, user-perceived characters,
// words, and the folding under which texts compare alike, all on UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::text {

// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view utf8);
// Lower-casing by the rules of an ICU locale ("tr" and "az" keep dotted and dotless i apart).
std::string lowercased(std::string_view utf8, std::string_view localeID);

// Letters, marks and numbers: general categories L, M and N (wider than u_isalnum).
bool isAlphanumericScalar(char32_t c);

// The text without leading and trailing white space and line breaks (the Unicode White_Space
// characters). Bytes that are not valid UTF-8 count as content.
std::string_view trimmedWhitespace(std::string_view utf8);

// The letters, marks and digits (Unicode categories L, M and N) and the characters of `alsoKept`
// among the first `maxScalars` scalars of the text, in order. Bytes that are not valid UTF-8 count
// as one scalar each and are dropped.
std::string keptAlphanumerics(std::string_view utf8, std::size_t maxScalars, std::string_view alsoKept);

inline bool isBlank(std::string_view utf8) { return trimmedWhitespace(utf8).empty(); }

// Whether the text holds a control (Cc) or format (Cf) character, such as a tab or U+200B, or bytes
// that are not valid UTF-8.
bool hasControlOrFormatCharacter(std::string_view utf8);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The runs of text between White_Space characters, empty runs left out.
std::vector<std::string_view> whitespaceSeparatedPieces(std::string_view utf8);

// One user-perceived character (extended grapheme cluster) and its first code point.
struct Grapheme {
    std::string_view text;
    char32_t first = 0;
};
// The text's grapheme clusters in order; an invalid byte is a cluster of its own with U+FFFD as its
// first code point.
std::vector<Grapheme> graphemes(std::string_view utf8);

// Code point properties: Alphabetic, a numeric type, White_Space, Default_Ignorable_Code_Point
// (shown as nothing by a renderer without a special use for it: variation selectors, joiners, Hangul
// fillers).
bool isLetter(char32_t c);
bool isNumber(char32_t c);
bool isWhitespace(char32_t c);
bool isDefaultIgnorable(char32_t c);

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

// The form under which texts compare regardless of letter case, diacritics and full- or half-width
// forms: trimmed of white space, compatibility-folded, case-folded, without combining marks, lower
// case. Independent of the user's locale.
std::string foldedForMatching(std::string_view utf8);

// Simplified Chinese characters replaced by their Traditional forms (ICU's "Hans-Hant"); the text
// comes back unchanged when the transform is unavailable or fails.
std::string hansToHant(std::string_view utf8);

// Traditional Chinese characters replaced by their Simplified forms (ICU's "Hant-Hans"); nothing
// when the transform is unavailable.
std::optional<std::string> hantToHans(std::string_view utf8);

}  // namespace velmora::platform::text
