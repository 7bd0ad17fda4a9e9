#include "providers/semantic/probe_audio.hpp"
#include "providers/semantic/translation_probes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace velmora::providers {
namespace {

std::vector<std::int16_t> pcmValues()
{
    const auto& bytes = probeAudioPCM16();
    std::vector<std::int16_t> values;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        values.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                   (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return values;
}

TEST(ProbeAudio, TheToneIsTheSameBytesEverywhere)
{
    EXPECT_EQ(probeToneSamples().size(), 2400u);
    const auto& bytes = probeAudioPCM16();
    ASSERT_EQ(bytes.size(), 4800u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x00\x00\xA6\x02\x43\x05\xCE\x07", 8));
    const auto values = pcmValues();
    EXPECT_EQ(*std::max_element(values.begin(), values.end()), 5898);
    EXPECT_EQ(*std::min_element(values.begin(), values.end()), -5898);
    EXPECT_EQ(&probeAudioPCM16(), &bytes) << "made once";
}

TEST(ProbeAudio, EventAndSegmentIdentifiersAreFixedForTheProcessAndDistinct)
{
    const auto update = probeSessionUpdateEventID();
    EXPECT_NE(update, probeAudioAppendEventID());
    EXPECT_NE(update, probeAudioCommitEventID());
    EXPECT_NE(probeAudioAppendEventID(), probeAudioCommitEventID());
    EXPECT_EQ(probeSessionUpdateEventID(), update);
    EXPECT_NE(probeSegmentIDs()[0], probeSegmentIDs()[1]);
}

TEST(ProbeAudio, TwoProbeBatchesShareTheirItemsButNotTheirSession)
{
    const auto operation = platform::randomUuid();
    const auto work = platform::randomUuid();
    const auto first = makeProbeTranslationBatch(operation, work, {"en"}, {"zh-Hant"});
    const auto second = makeProbeTranslationBatch(operation, work, {"en"}, {"zh-Hant"});
    ASSERT_EQ(first.items.size(), 2u);
    EXPECT_EQ(first.items, second.items);
    EXPECT_EQ(first.items[0].segmentID, probeSegmentIDs()[0]);
    EXPECT_EQ(first.items[1].finalSequence, 2);
    EXPECT_EQ(first.operationID, operation);
    EXPECT_EQ(first.workID, work);
    EXPECT_NE(first.sessionID, second.sessionID);
    EXPECT_NE(first.assignmentID, second.assignmentID);
}

}  // namespace
}  // namespace velmora::providers
