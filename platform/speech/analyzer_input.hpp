// Audio as the speech analyzer takes it: 16 kHz mono signed 16-bit frames, and the conversion
// from the capture pipeline's float samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::platform::speech {

enum class SampleType { int16, float32 };

struct AudioFormat {
    double sampleRate = 0;
    int channelCount = 0;
    SampleType sampleType = SampleType::int16;
    bool operator==(const AudioFormat&) const = default;
};

// The only format the pocketsphinx models here are trained for.
inline constexpr AudioFormat analyzerAudioFormat{16000.0, 1, SampleType::int16};
inline constexpr std::int32_t analyzerSampleRate = 16000;

struct AnalyzerInput {
    std::vector<std::int16_t> samples;

    std::int64_t frameLength() const { return static_cast<std::int64_t>(samples.size()); }
    bool operator==(const AnalyzerInput&) const = default;
};

// Float samples in [-1, 1] to analyzer frames, one frame per sample: values outside the range are
// clamped, NaN becomes silence.
AnalyzerInput convertForAnalyzer(std::span<const float> samples);

}  // namespace velmora::platform::speech
