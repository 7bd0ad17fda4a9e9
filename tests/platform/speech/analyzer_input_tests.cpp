// Capture samples to analyzer frames, and analyzer times.
#include "platform/speech/analyzer_input.hpp"
#include "platform/speech/audio_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::platform::speech {
namespace {

TEST(ConvertForAnalyzer, clampsAndKeepsOneFramePerSample)
{
    const float samples[] = {0.0f,
                             0.5f,
                             -0.5f,
                             1.0f,
                             -1.0f,
                             1.5f,
                             -7.0f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::nanf(""),
                             1e-6f};
    const std::vector<std::int16_t> expected{0, 16384, -16384, 32767, -32767, 32767, -32767, 32767, -32767, 0, 0};
    const AnalyzerInput input = convertForAnalyzer(samples);
    EXPECT_EQ(input.samples, expected);
    EXPECT_EQ(input.frameLength(), 11);
}

TEST(AudioTime, ordersByTimeAndRoundsSamplesUp)
{
    EXPECT_EQ((AudioTime{1, 2}), (AudioTime{8000, 16000}));
    EXPECT_LT((AudioTime{1, 3}), (AudioTime{5334, 16000}));
    EXPECT_GT((AudioTime{1, 3}), (AudioTime{5333, 16000}));

    const std::pair<AudioTime, std::int64_t> cases[] = {
        {{1, 3}, 5334},      {{8000, 16000}, 8000},
        {{-1, 3}, -5333},    {{0, 1}, 0},
        {{441, 44100}, 160}, {{std::numeric_limits<std::int64_t>::max(), 1}, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& [time, samples] : cases) {
        EXPECT_EQ(time.samplesCeil(16000), samples) << time.value << "/" << time.timescale;
    }
    EXPECT_EQ((AudioTimeRange{{16000, 16000}, {8000, 16000}}.end()), (AudioTime{24000, 16000}));
}

}  // namespace
}  // namespace velmora::platform::speech
