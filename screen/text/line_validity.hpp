// Whether a recognised line is plausible text rather than noise: enough of it is letters, digits,
// white space and ordinary punctuation, and no word mixes Latin, Greek and Cyrillic letters.
#pragma once

#include <string_view>

namespace velmora::screen::RecognizedLineValidity {

enum class LetterSystem { latin, cyrillic, greek };

// Whether the character (one grapheme, compared whole) is one of the 34 punctuation marks that
// plausible lines may hold besides letters, digits and white space.
bool isAllowedPunctuation(std::string_view character);

bool isPlausible(std::string_view text);

}  // namespace velmora::screen::RecognizedLineValidity
