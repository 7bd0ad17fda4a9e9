// The bookkeeping of one external streaming run, without any I/O: which source and fragment epochs
// each sent frame had, the one open hypothesis, the identities of the events made from the
// service's results, and the drain closures of the barrier at a source switch. It keeps the run's
// producer fence up to date; each fence step takes the fence's lock once. Used from the run
// coordinator's strand only.
#pragma once

#include "core/session/transcription_event.hpp"
#include "core/transcription/producer_fence.hpp"
#include "platform/json/date.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/external/protocol/asr_frames.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::providers::external {

inline constexpr std::size_t maximumSourceSequenceIntervals = 1024;

struct SourceScope {
    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;
    friend bool operator==(const SourceScope&, const SourceScope&) = default;
};

// Frames `start` through `end` of the current connection were sent under `scope`.
struct SourceSequenceInterval {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    SourceScope scope;
    friend bool operator==(const SourceSequenceInterval&, const SourceSequenceInterval&) = default;
};

// One drain control in flight: it completes once both its confirmation and its marker are seen.
struct PendingDrainClosure {
    std::int64_t producerOperationID = 0;  // 0: a drain without a pipeline operation
    std::uint64_t through = 0;
    SourceScope scope;
    bool acknowledgementReceived = false;
    bool markerConsumed = false;
};

// Who the events are for; the connection epoch comes with each result.
struct StreamingRunIdentity {
    core::TranscriptionRunID runID;
    boost::uuids::uuid sessionID{};
    std::int64_t sessionEpoch = 0;
};

class ExternalStreamingResults {
public:
    ExternalStreamingResults(StreamingRunIdentity identity, std::shared_ptr<core::TranscriptionProducerFence> fence);

    // False when a new interval would be the 1,025th of the connection.
    bool recordSequence(std::uint64_t sequence, SourceScope scope);
    // The scope of a range covered without a gap by intervals of one scope; none for a = 0 or a > b.
    std::optional<SourceScope> scope(std::uint64_t from, std::uint64_t through) const;

    // The results of the current connection, as events with their identities; the fence records
    // them. Throw ExternalProviderTransportFailure(protocolViolation) for a refused result.
    core::TranscriptionEvent volatileResult(const ExternalASRVolatile& result, std::int64_t connectionEpoch);
    core::TranscriptionEvent finalResult(const ExternalASRFinal& result, std::int64_t connectionEpoch);

    void clearActiveHypothesis();
    // A new connection: its sequences start again at 1.
    void resetConnection();

    // The drain barrier. A drain with nothing sent lets the fence close at once.
    void completeQuiescently(std::int64_t producerOperationID);
    void retireProducerDrain(std::int64_t producerOperationID);
    void beginDrainClosure(const platform::Uuid& operationID, PendingDrainClosure closure);
    bool hasDrainClosure(const platform::Uuid& operationID) const;
    // Forgets the closure; whether it was recorded.
    bool removeDrainClosure(const platform::Uuid& operationID);
    // The control was confirmed; false when the closure is gone (its drain is then retired).
    bool acknowledgeDrain(const platform::Uuid& operationID);
    // The connection's marker; false for a closure not recorded or marked twice (a violation).
    bool markerReceived(const platform::Uuid& operationID);
    // Retires the fence's drain of every closure still in flight and forgets them all.
    void abandonPendingDrains();

    const std::vector<SourceSequenceInterval>& intervals() const { return intervals_; }
    const std::optional<std::string>& activeHypothesisID() const { return activeHypothesisID_; }
    std::int64_t activeHypothesisRevision() const { return activeHypothesisRevision_; }
    std::int64_t eventSequence() const { return eventSequence_; }
    std::uint64_t lastFinalSourceSequence() const { return lastFinalSourceSequence_; }
    std::uint64_t completedDrainThrough() const { return completedDrainThrough_; }
    std::size_t pendingDrainCount() const { return pendingDrainClosures_.size(); }

private:
    core::TranscriptionEventIdentity identityFor(SourceScope scope, std::int64_t connectionEpoch,
                                                 std::int64_t revision) const;
    void completeDrainClosureIfReady(const platform::Uuid& operationID);
    void completeDrainClosure(const PendingDrainClosure& closure);

    const StreamingRunIdentity run_;
    const std::shared_ptr<core::TranscriptionProducerFence> fence_;
    std::vector<SourceSequenceInterval> intervals_;
    std::optional<std::string> activeHypothesisID_;
    std::optional<SourceScope> activeHypothesisScope_;
    std::int64_t activeHypothesisRevision_ = -1;
    std::uint64_t activeHypothesisStartSequence_ = 0;
    std::uint64_t activeHypothesisThroughSequence_ = 0;
    std::int64_t eventSequence_ = 0;
    std::uint64_t lastFinalSourceSequence_ = 0;
    std::uint64_t completedDrainThrough_ = 0;
    std::unordered_map<platform::Uuid, PendingDrainClosure, boost::hash<platform::Uuid>> pendingDrainClosures_;
};

}  // namespace velmora::providers::external
