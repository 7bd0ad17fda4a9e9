// The 16 kHz float to 24 kHz PCM16 conversion of the realtime appends.
#include "providers/openai/realtime/realtime_failure.hpp"
#include "providers/openai/realtime/realtime_pcm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmora::providers::openai {
namespace {

std::vector<std::int16_t> samplesOf(const std::string& bytes)
{
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return out;
}

TEST(RealtimePCMTest, ConvertsThreeOutputSamplesForEveryTwoInputs)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> input;
        std::vector<std::int16_t> output;
    };
    const std::vector<Case> cases = {
        {{0.25f}, {8192, 8192}},
        {{0.0f, 0.3f}, {0, 6553, 9830}},
        {{0.0f, 1.0f}, {0, 21845, 32767}},
        {{1.0f}, {32767, 32767}},
        {{-1.0f}, {-32768, -32768}},
        {{1.5f}, {32767, 32767}},
        {{-7.0f}, {-32768, -32768}},
        {{nan}, {0, 0}},
        {{infinity}, {0, 0}},
        {{-infinity}, {0, 0}},
        {{0.5f}, {16384, 16384}},
        {{-0.5f}, {-16384, -16384}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(samplesOf(realtimePCM16Data(c.input)), c.output) << c.input.front();
    // 100 ms of audio: 2,400 samples, little-endian.
    const auto bytes = realtimePCM16Data(std::vector<float>(1600, -0.5f));
    ASSERT_EQ(bytes.size(), 4800u);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0x00);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 0xC0);
    EXPECT_THROW(realtimePCM16Data({}), OpenAIRealtimeTranscriptionFailure);
}

// Long chunks against the plain formula: output j at 2j/3 of an input sample, interpolated
// linearly and rounded half away from zero, odd and even lengths alike, with values that land
// exactly half-way between two steps.
TEST(RealtimePCMTest, LongChunksMatchThePlainFormulaSampleBySample)
{
    for (const std::size_t n : {1599u, 1600u, 7u}) {
        std::vector<float> input(n);
        for (std::size_t i = 0; i < n; ++i)
            input[i] = i % 5 == 0 ? static_cast<float>(0.5 / 32767.0 * static_cast<double>(i % 11))
                                  : static_cast<float>(std::sin(static_cast<double>(i) * 0.37) * 1.1);
        const auto clamp = [](float v) {
            return std::isfinite(v) ? std::clamp(static_cast<double>(v), -1.0, 1.0) : 0.0;
        };
        const auto output = samplesOf(realtimePCM16Data(input));
        ASSERT_EQ(output.size(), (3 * n + 1) / 2);
        for (std::size_t j = 0; j < output.size(); ++j) {
            const std::size_t i = 2 * j / 3;
            const double fraction = static_cast<double>(2 * j - 3 * i) / 3.0;
            const double s0 = clamp(input[std::min(i, n - 1)]);
            const double s1 = clamp(input[std::min(i + 1, n - 1)]);
            const double value = s0 + fraction * (s1 - s0);
            const auto expected = value >= 1.0 ? 32767 : value <= -1.0 ? -32768 : std::lround(value * 32767.0);
            ASSERT_EQ(output[j], expected) << "n " << n << ", sample " << j;
        }
    }
}

}  // namespace
}  // namespace velmora::providers::openai
