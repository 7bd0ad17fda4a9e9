// Unicode text helpers over ICU: full lower-casing and white-space trimming of UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform::text {

// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view utf8);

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

} // namespace velmora::platform::text
