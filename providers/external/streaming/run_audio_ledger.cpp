#include "providers/external/streaming/run_audio_ledger.hpp"

#include "providers/external/protocol/asr_frames.hpp"

#include <algorithm>

namespace velmora::providers::external {

RunAudioLedger::RunAudioLedger(std::int64_t initialSourceEpoch)
    : scope_{std::max<std::int64_t>(initialSourceEpoch, 0), 0}
{
}

std::optional<OutgoingAudioFrame> RunAudioLedger::take(const core::AudioChunk& chunk, bool connected)
{
    const auto ordinal = ++pulledChunks_;
    if ((chunk.sourceEpoch && *chunk.sourceEpoch != scope_.sourceEpoch) || chunk.samples.empty() || !connected)
        return std::nullopt;
    const auto sequence = nextSequence_ + 1;
    nextSequence_ = sequence;
    lastSentSequence_ = sequence;
    pending_.push_back({sequence, ordinal});
    return OutgoingAudioFrame{sequence, captureMicroseconds(chunk.timestamp), ordinal, scope_};
}

void RunAudioLedger::acknowledge(std::uint64_t through)
{
    if (through <= lastConsumedSequence_)
        return;
    lastConsumedSequence_ = through;
    while (!pending_.empty() && pending_.front().sequence <= through)
        pending_.pop_front();
}

std::int64_t RunAudioLedger::consumedWatermark() const
{
    return pending_.empty() ? pulledChunks_ : pending_.front().ordinal - 1;
}

void RunAudioLedger::setScope(std::int64_t sourceEpoch, std::int64_t fragmentEpoch)
{
    scope_ = {std::max<std::int64_t>(sourceEpoch, 0), std::max<std::int64_t>(fragmentEpoch, 0)};
}

void RunAudioLedger::resetConnection()
{
    pending_.clear();
    nextSequence_ = 0;
    lastSentSequence_ = 0;
    lastConsumedSequence_ = 0;
}

}  // namespace velmora::providers::external
