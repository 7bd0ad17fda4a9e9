// The wire between the application and its text-recognition helper: one encoded image in, one
// JSON array of lines out, each with its box normalised to the image with the origin at the
// bottom left. The limits hold on both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::screen {

inline constexpr std::int64_t maximumHelperInputBytes = 134217728;  // 128 MiB of encoded image
inline constexpr std::int64_t maximumHelperOutputBytes = 16777216;  // 16 MiB of JSON
inline constexpr std::int64_t maximumHelperPixels = 67108864;  // 8192 × 8192

inline constexpr const char* helperFlag = "--screen-ocr-helper";
inline constexpr const char* helperDelayVariable = "VELMORA_OCR_HELPER_DELAY_MS";

struct WireLine {
    std::string text;
    double x = 0;  // left edge, a fraction of the width
    double y = 0;  // bottom edge, a fraction of the height, upwards from the bottom
    double width = 0;
    double height = 0;
    float confidence = 0;
    friend bool operator==(const WireLine&, const WireLine&) = default;
};

// One recognised line before it goes on the wire.
struct WireObservation {
    std::string text;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    float confidence = 0;
};

// The lines that fit the output budget: implausible lines are left out and cost nothing; each kept
// line costs 384 bytes plus 6 per byte of its text, out of the limit less the two brackets.
// Nothing when a kept line overruns the budget: the array is never cut short.
std::optional<std::vector<WireLine>> makeWireLines(const std::vector<WireObservation>& observations,
                                                   std::int64_t maximumOutputBytes);

// The JSON array; nothing when a number is not finite.
std::optional<std::string> encodeWireLines(const std::vector<WireLine>& lines);

// Reads the whole of `fd` up to `limit` bytes, in pieces of at most 65536 and never more than
// limit + 1 bytes in all. Nothing on a read error or when more than the limit arrives.
std::optional<std::vector<std::uint8_t>> readAll(int fd, std::int64_t limit);

}  // namespace velmora::screen
