#include "providers/semantic/probe_audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora::providers {

// Every step rounds to single precision on its own (the unit builds with -ffp-contract=off), so
// the tone is the same bytes on every machine.
const std::vector<float>& probeToneSamples()
{
    static const std::vector<float> samples = [] {
        constexpr int count = 2400;
        // The single-precision value just below the one nearest to pi.
        const float pi = std::nextafter(3.14159265358979f, 0.0f);
        const float amplitude = 0.18f;
        std::vector<float> tone;
        tone.reserve(count);
        for (int i = 0; i < count; ++i) {
            float x = static_cast<float>(i + i);
            x = x * pi;
            x = x * 440.0f;
            x = x / 24000.0f;
            const float s = std::sin(x);
            tone.push_back(s * amplitude);
        }
        return tone;
    }();
    return samples;
}

const std::string& probeAudioPCM16()
{
    static const std::string bytes = [] {
        const auto& samples = probeToneSamples();
        std::string pcm;
        pcm.reserve(samples.size() * 2);
        for (const float sample : samples) {
            std::int32_t value = -32767;
            if (!(sample < -1.0f)) {
                const float scaled = std::min(sample, 1.0f) * 32767.0f;
                value = static_cast<std::int32_t>(std::lround(scaled));
            }
            const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
            pcm.push_back(static_cast<char>(bits & 0xff));
            pcm.push_back(static_cast<char>(bits >> 8));
        }
        return pcm;
    }();
    return bytes;
}

const platform::Uuid& probeSessionUpdateEventID()
{
    static const platform::Uuid id = platform::randomUuid();
    return id;
}

const platform::Uuid& probeAudioAppendEventID()
{
    static const platform::Uuid id = platform::randomUuid();
    return id;
}

const platform::Uuid& probeAudioCommitEventID()
{
    static const platform::Uuid id = platform::randomUuid();
    return id;
}

}  // namespace velmora::providers
