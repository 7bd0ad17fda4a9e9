#include "capture/conversion/audio_format_converter.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::capture {
namespace {

constexpr double toneHz = 440.0;

// Interleaved test signal: channel 0 a 440 Hz sine, every other channel a loud 3 kHz sine, so that
// any leak of another channel into the output changes it.
std::vector<float> makeSignal(PcmFormat format, std::size_t firstFrame, std::size_t frames)
{
    std::vector<float> samples(frames * format.channelCount);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(firstFrame + i) / format.sampleRate;
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            const double hz = c == 0 ? toneHz : 3000.0;
            const double amplitude = c == 0 ? 0.5 : 0.9;
            samples[i * format.channelCount + c] =
                static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
        }
    }
    return samples;
}

// Feeds `totalFrames` of the test signal in buffers of the given sizes (cycled) and returns every
// chunk produced, in order.
std::vector<std::vector<float>> feed(AudioFormatConverter& converter, PcmFormat format, std::size_t totalFrames,
                                     const std::vector<std::size_t>& bufferFrames)
{
    std::vector<std::vector<float>> chunks;
    std::size_t done = 0;
    for (std::size_t n = 0; done < totalFrames; ++n) {
        const std::size_t frames = std::min(bufferFrames[n % bufferFrames.size()], totalFrames - done);
        const auto samples = makeSignal(format, done, frames);
        if (auto chunk = converter.convertSamples(PcmBuffer{format, samples}))
            chunks.push_back(std::move(*chunk));
        done += frames;
    }
    return chunks;
}

std::vector<float> joined(const std::vector<std::vector<float>>& chunks)
{
    std::vector<float> all;
    for (const auto& chunk : chunks)
        all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
}

int zeroCrossings(const std::vector<float>& samples, std::size_t from, std::size_t count)
{
    int crossings = 0;
    for (std::size_t i = from + 1; i < from + count; ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    }
    return crossings;
}

struct InputCase {
    std::string name;
    PcmFormat format;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class ConverterInput : public ::testing::TestWithParam<InputCase> { };

TEST_P(ConverterInput, ResamplesTheFirstChannelToSixteenKilohertz)
{
    const PcmFormat format = GetParam().format;
    const auto tenthOfASecond = static_cast<std::size_t>(format.sampleRate / 10);
    AudioFormatConverter converter;

    const auto chunks = feed(converter, format, 20 * tenthOfASecond, {tenthOfASecond});
    const auto capacity =
        static_cast<std::size_t>(16000.0 / format.sampleRate * static_cast<double>(tenthOfASecond)) + 16;
    for (const auto& chunk : chunks)
        EXPECT_LE(chunk.size(), capacity);

    // Two seconds in: two seconds out, less what the filter still holds (under 0.1 s).
    const auto all = joined(chunks);
    EXPECT_LE(all.size(), 32000u);
    EXPECT_GE(all.size(), 32000u - 1600u);

    // One second past the filter's start-up: a 440 Hz tone crosses zero 880 times per second at
    // 16 kHz, with channel 0's amplitude.
    ASSERT_GE(all.size(), 16000u + 4000u);
    EXPECT_NEAR(zeroCrossings(all, 4000, 16000), 2 * toneHz, 2);
    float peak = 0;
    for (std::size_t i = 4000; i < 20000; ++i)
        peak = std::max(peak, std::abs(all[i]));
    EXPECT_NEAR(peak, 0.5, 0.01);
}

TEST_P(ConverterInput, JoinsBuffersWithoutASeam)
{
    // The same audio cut at different places must come out as the same stream: the resampler's
    // state is carried across buffers instead of restarting (which would drop or repeat samples
    // and click at every boundary).
    const PcmFormat format = GetParam().format;
    const auto total = static_cast<std::size_t>(format.sampleRate);
    AudioFormatConverter inLargeBuffers;
    AudioFormatConverter inOddBuffers;

    const auto reference =
        joined(feed(inLargeBuffers, format, total, {static_cast<std::size_t>(format.sampleRate / 10)}));
    const auto cut = joined(feed(inOddBuffers, format, total, {441, 97, 1024, 13, 2000}));

    const std::size_t common = std::min(reference.size(), cut.size());
    ASSERT_GE(common, 14400u);
    for (std::size_t i = 0; i < common; ++i) {
        ASSERT_NEAR(cut[i], reference[i], 1e-6) << "sample " << i;
    }
}

TEST_P(ConverterInput, IgnoresEveryChannelButTheFirst)
{
    const PcmFormat format = GetParam().format;
    const PcmFormat mono{format.sampleRate, 1};
    const auto frames = static_cast<std::size_t>(format.sampleRate / 10);
    AudioFormatConverter fromInterleaved;
    AudioFormatConverter fromFirstChannel;

    for (std::size_t n = 0; n < 5; ++n) {
        const auto interleaved = makeSignal(format, n * frames, frames);
        const auto firstChannel = makeSignal(mono, n * frames, frames);
        EXPECT_EQ(fromInterleaved.convertSamples(PcmBuffer{format, interleaved}),
                  fromFirstChannel.convertSamples(PcmBuffer{mono, firstChannel}))
            << "buffer " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConverterInput,
                         ::testing::Values(InputCase{"48kHzStereo", {48000, 2}}, InputCase{"44_1kHzMono", {44100, 1}},
                                           InputCase{"16kHzMono", {16000, 1}},
                                           InputCase{"96kHzSixChannels", {96000, 6}}),
                         [](const auto& info) { return info.param.name; });

TEST(AudioFormatConverter, StartsAFreshResamplerWhenTheFormatChangesOrOnReset)
{
    const PcmFormat stereo48{48000, 2};
    const PcmFormat mono48{48000, 1};
    const PcmFormat mono44{44100, 1};

    struct Case {
        std::string name;
        PcmFormat next;
        bool reset;
    };
    const std::vector<Case> cases{
        {"newRate", mono44, false},
        {"newChannelCount", mono48, false},
        {"resetWithSameFormat", stereo48, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFormatConverter converter;
        feed(converter, stereo48, 48000, {4800});
        if (c.reset)
            converter.reset();

        const auto next = makeSignal(c.next, 0, 4800);
        AudioFormatConverter fresh;
        EXPECT_EQ(converter.convertSamples(PcmBuffer{c.next, next}), fresh.convertSamples(PcmBuffer{c.next, next}));
    }

    // Without a reset or a format change the state carries over, so the same buffer comes out
    // differently from a fresh converter's first output.
    AudioFormatConverter converter;
    feed(converter, stereo48, 48000, {4800});
    const auto next = makeSignal(stereo48, 0, 4800);
    AudioFormatConverter fresh;
    EXPECT_NE(converter.convertSamples(PcmBuffer{stereo48, next}), fresh.convertSamples(PcmBuffer{stereo48, next}));
}

TEST(AudioFormatConverter, MakesAChunkStampedWithTheCaptureTimeAndNothingElse)
{
    const PcmFormat format{48000, 2};
    const auto samples = makeSignal(format, 0, 4800);
    AudioFormatConverter converter;
    AudioFormatConverter reference;
    const Date capturedAt{818035200.123456789};

    const auto chunk = converter.convert(PcmBuffer{format, samples}, capturedAt);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->samples, reference.convertSamples(PcmBuffer{format, samples}));
    EXPECT_EQ(chunk->timestamp, capturedAt);
    EXPECT_FALSE(chunk->drainBoundaryID.has_value());
    EXPECT_FALSE(chunk->sourceEpoch.has_value());

    EXPECT_EQ(converter.convert(PcmBuffer{{0, 1}, samples}, capturedAt), std::nullopt);
}

TEST(AudioFormatConverter, YieldsNothingForUnusableBuffersAndRecovers)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<float> threeSamples{0.1f, 0.2f, 0.3f};
    const std::vector<float> none;
    const auto plenty = makeSignal({48000, 1}, 0, 4800);

    struct Case {
        std::string name;
        PcmFormat format;
        std::span<const float> samples;
    };
    const std::vector<Case> cases{
        {"zeroRate", {0, 1}, plenty},
        {"negativeRate", {-48000, 1}, plenty},
        {"nanRate", {nan, 1}, plenty},
        {"infiniteRate", {inf, 1}, plenty},
        {"capacityBeyond32Bits", {1e-9, 1}, plenty},
        {"noChannels", {48000, 0}, plenty},
        {"tornFrame", {48000, 2}, threeSamples},
        {"empty", {48000, 1}, none},
    };
    AudioFormatConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(converter.convertSamples(PcmBuffer{c.format, c.samples}), std::nullopt);
    }
    // The next good buffer is converted as if nothing had happened.
    AudioFormatConverter fresh;
    const PcmBuffer good{{48000, 1}, plenty};
    const auto expected = fresh.convertSamples(good);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(converter.convertSamples(good), expected);
}

}  // namespace
}  // namespace velmora::capture
