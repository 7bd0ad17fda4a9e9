#include "platform/speech/analyzer_input.hpp"

#include <cmath>

namespace velmora::platform::speech {

AnalyzerInput convertForAnalyzer(std::span<const float> samples)
{
    AnalyzerInput input;
    input.samples.reserve(samples.size());
    for (float sample : samples) {
        if (std::isnan(sample)) {
            sample = 0.0f;
        }
        const float clamped = sample < -1.0f ? -1.0f : sample > 1.0f ? 1.0f : sample;
        input.samples.push_back(static_cast<std::int16_t>(std::lrint(clamped * 32767.0f)));
    }
    return input;
}

}  // namespace velmora::platform::speech
