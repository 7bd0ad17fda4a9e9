#include "capture/conversion/audio_format_converter.hpp"

#include <cmath>
#include <limits>

#include <soxr.h>

namespace velmora::capture {

// One soxr stream resampler for a single channel. It is never flushed: end of input is never
// signalled, so its filter state carries over to the next buffer.
struct AudioFormatConverter::Resampler {
    soxr_t handle = nullptr;

    explicit Resampler(soxr_t h) : handle(h) { }
    ~Resampler() { soxr_delete(handle); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    static std::unique_ptr<Resampler> make(double inputRate)
    {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // the caller's audio thread only
        soxr_t handle = soxr_create(inputRate, targetSampleRate, 1, &error, &io, &quality, &runtime);
        if (error != nullptr || handle == nullptr) {
            if (handle != nullptr)
                soxr_delete(handle);
            return nullptr;
        }
        return std::make_unique<Resampler>(handle);
    }
};

AudioFormatConverter::AudioFormatConverter() = default;
AudioFormatConverter::~AudioFormatConverter() = default;
AudioFormatConverter::AudioFormatConverter(AudioFormatConverter&&) noexcept = default;
AudioFormatConverter& AudioFormatConverter::operator=(AudioFormatConverter&&) noexcept = default;

void AudioFormatConverter::reset()
{
    converter_.reset();
    currentInputFormat_.reset();
}

namespace {

bool usable(const PcmFormat& format)
{
    return std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.channelCount > 0;
}

// Output frames for one buffer: the resampled length plus a little room for the filter's rounding.
// Nothing when it does not fit a 32-bit frame count.
std::optional<std::size_t> outputCapacity(double inputRate, std::size_t frames)
{
    const double capacity =
        std::floor(AudioFormatConverter::targetSampleRate / inputRate * static_cast<double>(frames)) + 16.0;
    if (!std::isfinite(capacity) || capacity > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(capacity);
}

}  // namespace

std::optional<core::AudioChunk> AudioFormatConverter::convert(const PcmBuffer& buffer, Date timestamp)
{
    auto samples = convertSamples(buffer);
    if (!samples)
        return std::nullopt;
    core::AudioChunk chunk;
    chunk.samples = std::move(*samples);
    chunk.timestamp = timestamp;
    return chunk;
}

std::optional<std::vector<float>> AudioFormatConverter::convertSamples(const PcmBuffer& buffer)
{
    const PcmFormat& format = buffer.format;
    // A buffer whose sample count is not whole frames is not what the server delivers; refuse it
    // rather than read a torn frame.
    if (!usable(format) || buffer.samples.size() % format.channelCount != 0)
        return std::nullopt;
    // An empty buffer carries no audio; it must not reach soxr, where a null input means end of
    // stream and would flush the filter.
    if (buffer.samples.empty())
        return std::nullopt;

    if (!converter_ || !currentInputFormat_ || *currentInputFormat_ != format) {
        converter_ = Resampler::make(format.sampleRate);
        currentInputFormat_ = format;
    }
    if (!converter_)
        return std::nullopt;

    const std::size_t frames = buffer.frameLength();
    const auto capacity = outputCapacity(format.sampleRate, frames);
    if (!capacity)
        return std::nullopt;

    const float* input = buffer.samples.data();
    if (format.channelCount > 1) {
        firstChannel_.resize(frames);
        for (std::size_t i = 0; i < frames; ++i)
            firstChannel_[i] = buffer.samples[i * format.channelCount];
        input = firstChannel_.data();
    }

    std::vector<float> output(*capacity);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    // soxr takes the whole input into its own queue; what does not fit the output waits there for
    // the next buffer.
    const soxr_error_t error =
        soxr_process(converter_->handle, input, frames, &consumed, output.data(), output.size(), &produced);
    if (error != nullptr || produced == 0)
        return std::nullopt;
    output.resize(produced);
    return output;
}

}  // namespace velmora::capture
