#include "providers/openai/realtime/realtime_pcm.hpp"

#include "providers/openai/realtime/realtime_failure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora::providers::openai {

namespace {

double sanitised(float sample)
{
    if (!std::isfinite(sample))
        return 0.0;
    return std::clamp(static_cast<double>(sample), -1.0, 1.0);
}

// Rounds half away from zero as std::lround does, without a branch on the rounding direction
// (audio makes it unpredictable) and without the library call: below 2^15 in magnitude, adding
// the double just below one half and truncating is exact.
void put(unsigned char* out, std::size_t j, double value)
{
    constexpr double belowHalf = 0.49999999999999994;
    const double scaled = value * 32767.0;
    auto whole = static_cast<std::int32_t>(scaled + std::copysign(belowHalf, scaled));
    whole = value >= 1.0 ? 32767 : whole;
    whole = value <= -1.0 ? -32768 : whole;
    const auto sample = static_cast<std::uint16_t>(whole);
    out[2 * j] = static_cast<unsigned char>(sample & 0xff);
    out[2 * j + 1] = static_cast<unsigned char>(sample >> 8);
}

}  // namespace

std::string realtimePCM16Data(std::span<const float> samples)
{
    const std::size_t n = samples.size();
    if (n == 0)
        throw OpenAIRealtimeTranscriptionFailure(OpenAIRealtimeTranscriptionFailure::Case::invalidAudio);
    const std::size_t count = (3 * n + 1) / 2;
    std::string bytes(2 * count, '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const auto input = [&](std::size_t i) { return sanitised(samples[std::min(i, n - 1)]); };
    // Output j lies at 2j/3 of an input sample: every two inputs give three outputs, at fractions
    // 0, 2/3 and 1/3 (of the next pair), so each input is read once.
    constexpr double twoThirds = 2.0 / 3.0;
    constexpr double oneThird = 1.0 / 3.0;
    std::size_t j = 0;
    std::size_t i = 0;
    double first = input(0);
    // While both inputs of a pair are in range, no index needs clamping.
    for (; i + 2 < n; i += 2) {
        const double second = sanitised(samples[i + 1]);
        const double third = sanitised(samples[i + 2]);
        put(out, j, first);
        put(out, j + 1, first + twoThirds * (second - first));
        put(out, j + 2, second + oneThird * (third - second));
        j += 3;
        first = third;
    }
    for (; j + 3 <= count; i += 2) {
        const double second = input(i + 1);
        const double third = input(i + 2);
        put(out, j++, first);
        put(out, j++, first + twoThirds * (second - first));
        put(out, j++, second + oneThird * (third - second));
        first = third;
    }
    for (; j < count; ++j) {
        const std::size_t t = 2 * j;
        const std::size_t at = t / 3;
        const double fraction = static_cast<double>(t - 3 * at) / 3.0;
        const double s0 = input(at);
        const double s1 = input(std::min(at, n - 1) + 1);
        put(out, j, s0 + fraction * (s1 - s0));
    }
    return bytes;
}

}  // namespace velmora::providers::openai
