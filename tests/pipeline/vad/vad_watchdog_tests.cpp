#include "pipeline/vad/vad_watchdog.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::pipeline {
namespace {

using core::AudioChunk;

constexpr float speechLevel = 0.1f;

AudioChunk chunk(size_t samples, float level, double at = 0)
{
    return {std::vector<float>(samples, level), Date{at}, std::nullopt, std::nullopt};
}

size_t samplesFor(double seconds) { return static_cast<size_t>(std::lround(seconds * 16000)); }

TEST(VadWatchdog, ClassifiesAtTheThresholdItself)
{
    VadWatchdog vad;
    EXPECT_EQ(VadWatchdog::level({0.004f}), 0.004f);
    EXPECT_TRUE(vad.process(chunk(1, 0.004f)).isSpeech);
    EXPECT_FALSE(vad.process(chunk(1, std::nextafter(0.004f, 0.0f))).isSpeech);

    // No samples: silence of no length, forwarded while the gate is open.
    VadWatchdog fresh;
    const auto empty = fresh.process(chunk(0, 0));
    EXPECT_FALSE(empty.isSpeech);
    EXPECT_EQ(empty.forwardedChunks.size(), 1u);
    EXPECT_EQ(fresh.silentSeconds(), 0);
}

TEST(VadWatchdog, PausesAtHalfASecondAndGatesAtOneAndAHalf)
{
    VadWatchdog vad;
    EXPECT_EQ(vad.process(chunk(samplesFor(0.5), speechLevel)).finalizeTrigger, std::nullopt);
    const auto pause = vad.process(chunk(samplesFor(0.5), 0));
    EXPECT_EQ(pause.finalizeTrigger, VadFinalizeTrigger::silencePause);
    EXPECT_EQ(pause.forwardedChunks.size(), 1u);
    const auto stillOpen = vad.process(chunk(samplesFor(0.5), 0));
    EXPECT_EQ(stillOpen.finalizeTrigger, std::nullopt);  // one pause per silence
    EXPECT_FALSE(stillOpen.gateClosed);
    const auto closing = vad.process(chunk(samplesFor(0.5), 0));
    EXPECT_TRUE(closing.gateClosed);
    EXPECT_TRUE(closing.forwardedChunks.empty());
    EXPECT_TRUE(vad.gated());
    const auto gated = vad.process(chunk(0, 0));
    EXPECT_FALSE(gated.gateClosed);
    EXPECT_TRUE(gated.forwardedChunks.empty());
    EXPECT_EQ(gated.finalizeTrigger, std::nullopt);

    // One long chunk that crosses both limits reports both.
    VadWatchdog once;
    once.process(chunk(samplesFor(0.1), speechLevel));
    const auto both = once.process(chunk(samplesFor(1.5), 0));
    EXPECT_TRUE(both.gateClosed);
    EXPECT_EQ(both.finalizeTrigger, VadFinalizeTrigger::silencePause);
}

TEST(VadWatchdog, KeepsAtMostThreeTenthsOfASecondOfPreRoll)
{
    auto gatedWatchdog = [] {
        VadWatchdog vad;
        vad.process(chunk(samplesFor(1.5), 0));
        EXPECT_TRUE(vad.gated());
        return vad;
    };
    struct Case {
        const char* name;
        std::vector<size_t> chunks;
        size_t kept;
    };
    const Case cases[] = {
        {"2000-sample chunks: the third pushes the total over", {2000, 2000, 2000}, 2},
        {"three of 1600 add up to slightly more than 0.3", {1600, 1600, 1600}, 2},
        {"one of 4800 is exactly 0.3 and stays", {4800}, 1},
        {"one of half a second alone is too long", {1600, samplesFor(0.5)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vad = gatedWatchdog();
        for (size_t samples : c.chunks)
            vad.process(chunk(samples, 0));
        EXPECT_EQ(vad.preRoll().size(), c.kept);
    }

    // Speech opens the gate and gets the pre-roll in front of it, oldest first.
    auto vad = gatedWatchdog();
    vad.process(chunk(1600, 0, 1));
    vad.process(chunk(1600, 0, 2));
    const auto resumed = vad.process(chunk(1600, speechLevel, 3));
    ASSERT_EQ(resumed.forwardedChunks.size(), 3u);
    EXPECT_EQ(resumed.forwardedChunks[0].timestamp, Date{1});
    EXPECT_EQ(resumed.forwardedChunks[1].timestamp, Date{2});
    EXPECT_EQ(resumed.forwardedChunks[2].timestamp, Date{3});
    EXPECT_TRUE(vad.preRoll().empty());
    EXPECT_FALSE(vad.gated());
}

TEST(VadWatchdog, FinalizesLongSpeechEveryEightSeconds)
{
    VadWatchdog vad;
    int triggers = 0;
    for (int half = 1; half <= 18; ++half) {  // 9 s
        const auto decision = vad.process(chunk(samplesFor(0.5), speechLevel));
        if (decision.finalizeTrigger) {
            EXPECT_EQ(decision.finalizeTrigger, VadFinalizeTrigger::longSpeechWatchdog);
            EXPECT_EQ(half, 16);  // exactly 8.0 s
            ++triggers;
        }
    }
    EXPECT_EQ(triggers, 1);
    EXPECT_DOUBLE_EQ(vad.speechSecondsSinceFinal(), 1.0);
    vad.resetSpeechSinceFinal();
    EXPECT_EQ(vad.speechSecondsSinceFinal(), 0);
}

}  // namespace
}  // namespace velmora::pipeline
