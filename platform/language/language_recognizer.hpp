// Language identification of short texts over CLD2: which language a piece of recognised screen
// text is written in, as a BCP 47 tag, or nothing when it cannot be told reliably.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::language {

// The dominant language of UTF-8 text (white space around it is ignored): "en", "es", "zh-Hans",
// "zh-Hant", ... Nothing for an empty text, text that is not valid UTF-8, a language CLD2 leaves
// unknown or does not call reliable, and a code that names no language.
std::optional<std::string> dominantLanguage(std::string_view utf8);

// CLD2's own language code as a BCP 47 tag ("zh" → "zh-Hans", "iw" → "he"); nothing for the
// unknown and pseudo-language codes ("un", "xxx", "xx-Qaai", ...) and for codes ICU cannot read.
std::optional<std::string> tagForDetectorCode(std::string_view code);

// One language the detector finds in a text, with its share of the text (0 to 1).
struct LanguageHypothesis {
    std::string code;  // a base language code: "he", "nb", "zh", ...
    double probability = 0;
    friend bool operator==(const LanguageHypothesis&, const LanguageHypothesis&) = default;
};

// The (at most three) languages CLD2 finds in plain UTF-8 text, without hints and on a best effort
// even for short text, as base codes with
// their percentage / 100; unknown codes are left out, and a code found twice keeps its largest
// score. The detector's reliability flag is not consulted: callers apply their own thresholds.
std::vector<LanguageHypothesis> hypotheses(std::string_view utf8);

}  // namespace velmora::platform::language
