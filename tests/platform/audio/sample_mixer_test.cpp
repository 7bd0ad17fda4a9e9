#include "platform/audio/sample_mixer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::audio {
namespace {

// Records the blocks a mixer emits, flattened.
struct Output {
    std::vector<float> samples;
    int blocks = 0;
    SampleMixer::BlockCallback callback()
    {
        return [this](std::span<const float> block) {
            samples.insert(samples.end(), block.begin(), block.end());
            ++blocks;
        };
    }
};

TEST(SampleMixer, OneInputPassesThroughInWholeBlocks)
{
    Output out;
    SampleMixer mixer(2, 4, 40, 100, out.callback());
    mixer.addInput(1);
    std::vector<float> in;
    for (int i = 0; i < 22; ++i)
        in.push_back(0.01f * static_cast<float>(i));  // 11 stereo frames
    mixer.push(1, std::span(in).subspan(0, 6));
    EXPECT_EQ(out.blocks, 0) << "3 frames are less than a block";
    mixer.push(1, std::span(in).subspan(6));
    ASSERT_EQ(out.blocks, 2);
    EXPECT_EQ(out.samples, std::vector<float>(in.begin(), in.begin() + 16)) << "order and interleaving kept";
}

// Two players of one application: the server hands over each stream's fragments in turn. The mix
// runs at the pace of one stream, each block the sum of both at that moment.
TEST(SampleMixer, StreamsDeliveringInTurnAreSummedNotPlayedOneAfterTheOther)
{
    Output out;
    SampleMixer mixer(1, 4, 40, 100, out.callback());
    mixer.addInput(1);
    mixer.addInput(2);
    for (int fragment = 0; fragment < 5; ++fragment) {
        mixer.push(1, std::vector<float>(8, 0.1f));  // two blocks each
        mixer.push(2, std::vector<float>(8, 0.25f));
    }
    EXPECT_EQ(out.blocks, 10) << "as many blocks as one stream's audio makes";
    ASSERT_EQ(out.samples.size(), 40u);
    for (std::size_t i = 0; i < out.samples.size(); ++i)
        EXPECT_FLOAT_EQ(out.samples[i], 0.35f) << i;
}

// A stream that stops (a paused player) holds the others back only until the wait runs out; then
// the others go on alone, and what it delivers later joins the mix from there on.
TEST(SampleMixer, AStreamThatStopsIsWaitedForOnlyUntilTheWaitRunsOut)
{
    Output out;
    SampleMixer mixer(1, 4, 12, 100, out.callback());
    mixer.addInput(1);
    mixer.addInput(2);
    mixer.push(2, std::vector<float>{0.5f, 0.5f});  // half a block, then nothing
    mixer.push(1, std::vector<float>(8, 0.1f));
    EXPECT_EQ(out.blocks, 0) << "waits for the slower stream";
    mixer.push(1, std::vector<float>(4, 0.1f));
    ASSERT_EQ(out.blocks, 3) << "the wait ran out: all of stream 1 goes";
    mixer.push(1, std::vector<float>(4, 0.1f));
    EXPECT_EQ(out.blocks, 4) << "the stopped stream is no longer waited for";
    mixer.push(2, std::vector<float>(4, 0.25f));
    mixer.push(1, std::vector<float>(4, 0.1f));
    std::vector<float> expected{0.6f, 0.6f, 0.1f, 0.1f};
    expected.resize(16, 0.1f);
    expected.insert(expected.end(), 4, 0.35f);
    ASSERT_EQ(out.samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_FLOAT_EQ(out.samples[i], expected[i]) << i;
}

TEST(SampleMixer, KeepsTheMixInFullScale)
{
    Output out;
    SampleMixer mixer(1, 4, 40, 100, out.callback());
    mixer.addInput(1);
    mixer.addInput(2);
    mixer.push(1, std::vector<float>{0.9f, -0.9f, 0.0f, 0.0f});
    mixer.push(2, std::vector<float>{0.9f, -0.9f, 0.2f, 0.0f});
    EXPECT_EQ(out.samples, (std::vector<float>{1.0f, -1.0f, 0.2f, 0.0f}));
}

TEST(SampleMixer, DropsARemovedInputsPendingSamplesAndIgnoresUnknownInputs)
{
    Output out;
    SampleMixer mixer(1, 2, 20, 100, out.callback());
    mixer.addInput(1);
    mixer.addInput(2);
    mixer.push(2, std::vector<float>{0.5f});
    mixer.removeInput(2);
    mixer.push(3, std::vector<float>{0.7f, 0.7f});
    mixer.push(1, std::vector<float>{0.1f, 0.1f});
    EXPECT_EQ(out.samples, (std::vector<float>{0.1f, 0.1f}));
    EXPECT_EQ(mixer.inputCount(), 1u);
}

TEST(SampleMixer, AnInputFarAheadLosesItsOldestFrames)
{
    Output out;
    SampleMixer mixer(1, 2, 4, 4, out.callback());
    mixer.addInput(1);
    mixer.addInput(2);
    // Input 2 holds back while input 1 leads; input 2 then floods 6 frames at once: past the cap
    // of 4 its oldest go, and what is left follows in order.
    mixer.push(2, std::vector<float>{0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f});
    EXPECT_EQ(out.samples, (std::vector<float>{0.03f, 0.04f, 0.05f, 0.06f}));
}

}  // namespace
}  // namespace velmora::audio
