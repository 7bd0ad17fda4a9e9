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

std::int16_t quantised(double value)
{
    if (value >= 1.0)
        return 32767;
    if (value <= -1.0)
        return -32768;
    return static_cast<std::int16_t>(std::lround(value * 32767.0));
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
    for (std::size_t j = 0; j < count; ++j) {
        // Output j lies at 2j/3 of an input sample.
        const std::size_t t = 2 * j;
        const std::size_t i = t / 3;
        const std::size_t i0 = std::min(i, n - 1);
        const std::size_t i1 = std::min(i0 + 1, n - 1);
        const double fraction = static_cast<double>(t - 3 * i) / 3.0;
        const double s0 = sanitised(samples[i0]);
        const double s1 = sanitised(samples[i1]);
        const auto value = static_cast<std::uint16_t>(quantised(s0 + fraction * (s1 - s0)));
        out[2 * j] = static_cast<unsigned char>(value & 0xff);
        out[2 * j + 1] = static_cast<unsigned char>(value >> 8);
    }
    return bytes;
}

}  // namespace velmora::providers::openai
