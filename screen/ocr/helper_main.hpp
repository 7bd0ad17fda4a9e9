// The text-recognition helper: the application's own executable started with "--screen-ocr-helper"
// reads one image on standard input, recognises it and writes one JSON array of lines to standard
// output. It starts nothing of the application (no windows, X, defaults or logging).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::screen {

struct HelperArguments {
    std::int64_t maximumInputBytes = 0;
    std::int64_t maximumOutputBytes = 0;
    std::int64_t maximumPixels = 0;
    std::vector<std::string> languages;  // minimal identifiers, in order of preference
};

// Whether the command line asks for helper mode: "--screen-ocr-helper" exactly, as argument 1.
bool isHelperInvocation(int argc, const char* const* argv);
// The arguments of a helper invocation, limits clamped to the wire's; nothing when they are not
// "FLAG IN OUT PIXELS -- LANGUAGE..." with signed decimal limits.
std::optional<HelperArguments> parseHelperArguments(int argc, const char* const* argv);
// A signed 64-bit decimal: an optional sign and one or more ASCII digits, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text);
// The helper's delay in milliseconds from the environment variable's text: an unsigned decimal with
// an optional plus sign; anything else is no delay.
std::int64_t helperDelayMilliseconds(const char* text);

// Call first thing in main. Returns false when the process is not the helper; otherwise it ends the
// process itself, with status 0 once the whole answer is written and 70 on any failure.
bool runScreenOCRHelper(int argc, const char* const* argv);

}  // namespace velmora::screen
