#pragma once
// Turns the PCM buffers a producer receives (float32, interleaved, any rate and channel count) into
// the pipeline's 16 kHz mono float32 audio, one buffer at a time. One instance per producer.

#include "core/session/audio.hpp"
#include "platform/json/date.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora::capture {

// The format of a buffer the audio server delivers: 32-bit float samples, channels interleaved.
struct PcmFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;

    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// A view of one delivered buffer: frameLength() frames of format.channelCount interleaved samples.
struct PcmBuffer {
    PcmFormat format;
    std::span<const float> samples;

    std::size_t frameLength() const { return format.channelCount == 0 ? 0 : samples.size() / format.channelCount; }
};

class AudioFormatConverter {
public:
    static constexpr double targetSampleRate = 16000.0;

    AudioFormatConverter();
    ~AudioFormatConverter();
    AudioFormatConverter(AudioFormatConverter&&) noexcept;
    AudioFormatConverter& operator=(AudioFormatConverter&&) noexcept;

    // One pipeline chunk of `buffer`'s audio captured at `timestamp` (kept exactly); the boundary
    // and source epoch are left for the service and the pipeline to set. Nothing when no sample
    // could be made; the next buffer is tried afresh.
    std::optional<core::AudioChunk> convert(const PcmBuffer& buffer, Date timestamp);

    // The first channel of `buffer`, resampled to 16 kHz; nothing when no sample could be made
    // (an unusable format, or the resampler still filling its filter). Resampling state carries
    // over from one buffer to the next while the format stays the same, so consecutive buffers
    // join without a seam; a new format starts a fresh resampler.
    std::optional<std::vector<float>> convertSamples(const PcmBuffer& buffer);

    // For a producer that learned its device format changed: the next buffer starts afresh even
    // when its format looks unchanged.
    void reset();

private:
    struct Resampler;
    std::unique_ptr<Resampler> converter_;
    std::optional<PcmFormat> currentInputFormat_;
    std::vector<float> firstChannel_;  // reused between buffers
};

}  // namespace velmora::capture
