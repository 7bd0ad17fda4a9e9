// The audio side of an external streaming run, without any I/O: which chunks become frames (those
// of the current source epoch with samples, while a connection is there), their sequence numbers
// on the current connection, the frames not yet acknowledged and the consumed watermark counted in
// chunks pulled from the session's audio, dropped ones included.
#pragma once

#include "core/session/audio.hpp"
#include "providers/external/streaming/streaming_results.hpp"

#include <cstdint>
#include <deque>
#include <optional>

namespace velmora::providers::external {

struct OutgoingAudioFrame {
    std::uint64_t sequence = 0;
    std::int64_t captureMicroseconds = 0;
    std::int64_t ordinal = 0;  // the chunk's count among those pulled
    SourceScope scope;

    friend bool operator==(const OutgoingAudioFrame&, const OutgoingAudioFrame&) = default;
};

class RunAudioLedger {
public:
    explicit RunAudioLedger(std::int64_t initialSourceEpoch);

    // Counts the chunk and gives its frame, or none for a chunk of another source epoch, one without
    // samples (a drain marker included) or one that comes while there is no connection.
    std::optional<OutgoingAudioFrame> take(const core::AudioChunk& chunk, bool connected);
    // The service consumed the frames through `through`; an older acknowledgement changes nothing.
    void acknowledge(std::uint64_t through);
    // Chunks pulled when nothing is pending, else the oldest pending chunk's ordinal minus 1.
    std::int64_t consumedWatermark() const;
    // Negative epochs count as 0.
    void setScope(std::int64_t sourceEpoch, std::int64_t fragmentEpoch);
    // A new connection numbers its frames from 1 again; what was pending is forgotten.
    void resetConnection();

    SourceScope scope() const { return scope_; }
    std::int64_t pulledChunks() const { return pulledChunks_; }
    std::uint64_t lastSentSequence() const { return lastSentSequence_; }
    std::uint64_t lastConsumedSequence() const { return lastConsumedSequence_; }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Pending {
        std::uint64_t sequence;
        std::int64_t ordinal;
    };

    SourceScope scope_;
    std::int64_t pulledChunks_ = 0;
    std::deque<Pending> pending_;
    std::uint64_t nextSequence_ = 0;
    std::uint64_t lastSentSequence_ = 0;
    std::uint64_t lastConsumedSequence_ = 0;
};

}  // namespace velmora::providers::external
