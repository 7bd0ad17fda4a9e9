// Ordering of names as people expect in lists: case-insensitive, numbers by value ("模型 2"
// before "模型 10"), following the rules of a locale.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace velmora::platform::text {

// Compares two UTF-8 texts the way a file manager sorts names. `localeID` is an ICU locale
// identifier; empty means the process's default locale. Texts that differ only in letter case
// compare equivalent.
std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b, std::string_view localeID = {});

// Plain text order: the texts compared code point by code point after canonical (NFC)
// normalisation, so canonically equivalent texts are equal and upper-case Latin letters come
// before lower-case ones.
std::strong_ordering canonicalTextOrder(std::string_view a, std::string_view b);

// The text in Unicode normalisation form C, the form under which canonically equivalent texts are
// byte for byte equal: compare, hash and sort by it, store the text as it came. Text that is not
// valid UTF-8 comes back unchanged, so two different malformed texts never become equal.
std::string nfcNormalized(std::string_view utf8);

// Canonical equivalence: equal NFC forms.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace velmora::platform::text
