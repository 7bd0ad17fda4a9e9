#include "providers/external/streaming/run_audio_ledger.hpp"

#include <gtest/gtest.h>

namespace velmora::providers::external {
namespace {

core::AudioChunk chunk(std::optional<std::int64_t> sourceEpoch = std::nullopt, double unixSeconds = 1.25,
                       std::size_t samples = 1600)
{
    core::AudioChunk audio;
    audio.samples.assign(samples, 0.1f);
    audio.timestamp = Date::fromUnixSeconds(unixSeconds);
    audio.sourceEpoch = sourceEpoch;
    return audio;
}

TEST(RunAudioLedgerTest, ChunksOfTheCurrentSourceBecomeNumberedFrames)
{
    RunAudioLedger ledger(-2);
    EXPECT_EQ(ledger.scope(), (SourceScope{0, 0}));
    EXPECT_EQ(ledger.consumedWatermark(), 0);

    EXPECT_EQ(ledger.take(chunk(), true), (OutgoingAudioFrame{1, 1'250'000, 1, {0, 0}}));
    EXPECT_EQ(ledger.take(chunk(0), true)->sequence, 2u);
    // Dropped but counted: another source epoch, no samples (a drain marker), no connection.
    auto marker = chunk(std::nullopt, 0, 0);
    marker.drainBoundaryID = 4;
    marker.timestamp = core::AudioChunk::markerTimestamp;
    EXPECT_EQ(ledger.take(chunk(1), true), std::nullopt);
    EXPECT_EQ(ledger.take(marker, true), std::nullopt);
    EXPECT_EQ(ledger.take(chunk(), false), std::nullopt);
    EXPECT_EQ(ledger.take(chunk(), true)->sequence, 3u);
    EXPECT_EQ(ledger.pulledChunks(), 6);
    EXPECT_EQ(ledger.lastSentSequence(), 3u);

    ledger.setScope(-3, 2);
    EXPECT_EQ(ledger.scope(), (SourceScope{0, 2}));
    EXPECT_EQ(ledger.take(chunk(0), true)->scope, (SourceScope{0, 2}));
}

TEST(RunAudioLedgerTest, TheConsumedWatermarkCountsChunksUpToTheOldestPendingFrame)
{
    RunAudioLedger ledger(0);
    for (int i = 0; i < 5; ++i)
        ledger.take(chunk(), true);
    ledger.acknowledge(2);
    EXPECT_EQ(ledger.pendingCount(), 3u);
    EXPECT_EQ(ledger.consumedWatermark(), 2);
    ledger.acknowledge(3);
    EXPECT_EQ(ledger.consumedWatermark(), 3);  // the fourth chunk's ordinal minus 1
    ledger.acknowledge(1);  // older: nothing changes
    EXPECT_EQ(ledger.lastConsumedSequence(), 3u);
    EXPECT_EQ(ledger.pendingCount(), 2u);
    ledger.acknowledge(5);
    ledger.take(chunk(7), true);  // dropped, counted
    EXPECT_EQ(ledger.consumedWatermark(), 6);

    // A new connection numbers from 1 again; pulled chunks keep counting.
    ledger.take(chunk(), true);
    ledger.resetConnection();
    EXPECT_EQ(ledger.pendingCount(), 0u);
    EXPECT_EQ(ledger.consumedWatermark(), 7);
    EXPECT_EQ(ledger.take(chunk(), true)->sequence, 1u);
    EXPECT_EQ(ledger.take(chunk(), true)->ordinal, 9);
}

}  // namespace
}  // namespace velmora::providers::external
