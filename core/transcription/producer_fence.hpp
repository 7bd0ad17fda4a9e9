// The producer fence of a transcription run: the engine records what it has produced, the
// pipeline asks for a drain of one source and fragment epoch and waits for the proof that every
// result of those epochs has been emitted.
#pragma once

#include "core/session/transcription_event.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace velmora::core {

// What a drain is for: the pipeline's drain operation number and the epochs to fence.
struct TranscriptionProducerDrainRequest {
    std::int64_t operationID = 0;
    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;

    friend bool operator==(const TranscriptionProducerDrainRequest&,
                           const TranscriptionProducerDrainRequest&) = default;
};

// Where in the input a hypothesis ends, or up to where a drain reaches: seconds of audio from
// the start of the run, or a sequence number assigned by the remote provider.
struct TranscriptionProducerBoundary {
    struct AudioTimeSeconds {
        double seconds = 0;
        friend bool operator==(const AudioTimeSeconds&, const AudioTimeSeconds&) = default;
    };
    struct ProviderSequence {
        std::uint64_t sequence = 0;
        friend bool operator==(const ProviderSequence&, const ProviderSequence&) = default;
    };

    std::variant<AudioTimeSeconds, ProviderSequence> value;

    static TranscriptionProducerBoundary audioTimeSeconds(double seconds) { return {AudioTimeSeconds{seconds}}; }
    static TranscriptionProducerBoundary providerSequence(std::uint64_t sequence)
    {
        return {ProviderSequence{sequence}};
    }

    friend bool operator==(const TranscriptionProducerBoundary&, const TranscriptionProducerBoundary&) = default;
};

// Every result of the epochs has an event sequence not above the watermark.
struct TranscriptionSourceBoundaryProof {
    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;
    std::int64_t producedEventWatermark = 0;

    friend bool operator==(const TranscriptionSourceBoundaryProof&, const TranscriptionSourceBoundaryProof&) = default;
};

// The fence's view of one drain, copied out for the pipeline.
struct TranscriptionProducerFenceSnapshot {
    enum class State { open, closed, retired };

    TranscriptionRunID runID;
    std::int64_t operationID = 0;
    State state = State::open;
    std::optional<TranscriptionSourceBoundaryProof> proof;
    // The fence's latest produced event sequence when the snapshot was taken.
    std::int64_t producedEventWatermark = 0;

    friend bool operator==(const TranscriptionProducerFenceSnapshot&,
                           const TranscriptionProducerFenceSnapshot&) = default;
};

// Shared by the engine and the pipeline; every field is guarded by one leaf lock. The only code
// run under it besides the fence's own is an engine's closes-hypothesis rule, which must neither
// block nor lock.
class TranscriptionProducerFence {
public:
    // Hypotheses are keyed by producer: one at a time, or several by the producer's item id.
    struct HypothesisKey {
        std::optional<std::string> item;

        static HypothesisKey singleton() { return {}; }
        static HypothesisKey itemKey(std::string id) { return {std::move(id)}; }

        friend bool operator==(const HypothesisKey&, const HypothesisKey&) = default;
    };

    // A volatile result that no final has closed yet; what an engine's rule decides on.
    struct OpenHypothesis {
        std::int64_t sourceEpoch = 0;
        std::int64_t fragmentEpoch = 0;
        std::optional<TranscriptionProducerBoundary> boundary;
        std::optional<std::string> itemIdentity;
    };

    // Whether a final result closes the hypothesis stored under its key.
    using ClosesHypothesis = std::function<bool(const OpenHypothesis&)>;

    // The steps that run inside a region where the caller already holds the lock, so that
    // several of them happen atomically. Valid only inside `withLock`.
    class Locked {
    public:
        bool hasOpenHypothesis(std::int64_t sourceEpoch, std::int64_t fragmentEpoch) const;
        void completeDrainControl(std::int64_t operationID, bool allowQuiescentClose);
        // Abandons an open drain; returns the latest produced sequence as a fallback watermark,
        // or nothing when the active drain has another operation number.
        std::optional<std::int64_t> retireDrain(std::int64_t operationID);

    private:
        friend class TranscriptionProducerFence;
        explicit Locked(TranscriptionProducerFence& fence) : fence_(fence) { }
        TranscriptionProducerFence& fence_;
    };

    explicit TranscriptionProducerFence(TranscriptionRunID runID) : runID_(runID) { }
    TranscriptionProducerFence(const TranscriptionProducerFence&) = delete;
    TranscriptionProducerFence& operator=(const TranscriptionProducerFence&) = delete;

    const TranscriptionRunID& runID() const { return runID_; }

    template <class Body>
    decltype(auto) withLock(Body&& body)
    {
        std::lock_guard lock(mutex_);
        Locked locked(*this);
        return std::forward<Body>(body)(locked);
    }

    // Starts a drain unless one is open; asking again for the open drain is harmless (true), a
    // different one is refused (false).
    bool beginDrain(const TranscriptionProducerDrainRequest& request);

    // Closes the open drain of exactly these epochs when every open hypothesis ends at or before
    // the boundary (audio times with a microsecond of tolerance).
    bool closeAtBoundary(std::int64_t operationID, std::int64_t sourceEpoch, std::int64_t fragmentEpoch,
                         const TranscriptionProducerBoundary& boundary);

    void recordHypothesis(const TranscriptionEventIdentity& identity, const HypothesisKey& key,
                          std::optional<TranscriptionProducerBoundary> boundary,
                          std::optional<std::string> itemIdentity);
    void recordFinal(const TranscriptionEventIdentity& identity, const HypothesisKey& key,
                     const ClosesHypothesis& closesHypothesis);

    std::optional<TranscriptionProducerFenceSnapshot> snapshot(std::int64_t operationID);

    // Self-locking forms of the steps of `Locked`.
    bool hasOpenHypothesis(std::int64_t sourceEpoch, std::int64_t fragmentEpoch);
    void completeDrainControl(std::int64_t operationID, bool allowQuiescentClose);
    std::optional<std::int64_t> retireDrain(std::int64_t operationID);

private:
    using State = TranscriptionProducerFenceSnapshot::State;

    struct KeyHash {
        size_t operator()(const HypothesisKey& key) const noexcept
        {
            return key.item ? std::hash<std::string>{}(*key.item) ^ 0x5bd1e995u : 0;
        }
    };

    struct ActiveDrain {
        TranscriptionProducerDrainRequest request;
        std::int64_t baselineEventSequence = 0;
        State state = State::open;
        bool controlCompleted = false;
        bool quiescentCloseAllowed = false;
        std::optional<std::int64_t> qualifyingFinalWatermark;
        std::optional<TranscriptionSourceBoundaryProof> proof;
    };

    bool hasOpenHypothesisLocked(std::int64_t sourceEpoch, std::int64_t fragmentEpoch) const;
    bool drainIsOpenFor(std::int64_t sourceEpoch, std::int64_t fragmentEpoch, std::int64_t eventSequence) const;
    void closeWith(std::int64_t watermark);
    void tryToClose();

    std::mutex mutex_;
    const TranscriptionRunID runID_;
    std::int64_t latestProducedEventSequence_ = 0;
    std::unordered_map<HypothesisKey, OpenHypothesis, KeyHash> openHypotheses_;
    std::optional<ActiveDrain> active_;
};

}  // namespace velmora::core
