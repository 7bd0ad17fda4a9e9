// The contract every speech-recognition engine implements: asset progress, and a run over a
// stream of audio chunks that yields recognition results and the controls the pipeline uses.
#pragma once

#include "core/session/audio.hpp"
#include "core/session/transcription_event.hpp"
#include "core/transcription/producer_fence.hpp"
#include "runtime/async_stream.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::core {

// One running transcription. Its actions and its fence share the engine's run state and may be
// called from any task.
// Audio frames an engine has taken in and analyzed so far.
struct TranscriptionAnalysis {
    std::int64_t receivedFrames = 0;
    std::int64_t analyzedFrames = 0;
    bool operator==(const TranscriptionAnalysis&) const = default;
};

struct TranscriptionRun {
    using ID = TranscriptionRunID;

    ID id;
    // The results in production order; ends when the run ends, throws when the engine fails.
    runtime::AsyncThrowingStream<TranscriptionEvent> events;
    // Turns the pending hypothesis into a final result now.
    std::function<runtime::Awaitable<void>()> finalizeAction;
    // Finishes all audio given so far.
    std::function<runtime::Awaitable<void>()> drainAction;
    // The same drain tagged with a fence drain's operation number; empty when the engine has none.
    std::function<runtime::Awaitable<void>(std::int64_t operationID)> drainOperationAction;
    // How many of the run's chunks the engine has taken in; nothing when it cannot tell.
    std::function<runtime::Awaitable<std::optional<std::int64_t>>()> consumedAction;
    // How far the engine has analyzed the audio it took in; nothing when it cannot tell. It rises
    // while an engine behind the audio works through what it holds, results or not.
    std::function<runtime::Awaitable<std::optional<TranscriptionAnalysis>>()> analysisAction;
    // The event sequence of the latest result produced.
    std::function<runtime::Awaitable<std::optional<std::int64_t>>()> producedEventWatermarkAction;
    // The source and fragment epoch of the audio that follows.
    std::function<runtime::Awaitable<void>(std::int64_t sourceEpoch, std::int64_t fragmentEpoch)> sourceEpochAction;
    std::shared_ptr<TranscriptionProducerFence> producerFence;
    // Whether a drain completes only while audio keeps flowing to the engine.
    bool drainRequiresContinuedAudio = false;
};

// Asset progress of an engine with nothing to install: 1.0 once, then the end.
runtime::AsyncThrowingStream<double> readyAssetProgress();

class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;

    // Progress of preparing the engine's assets, 1.0 meaning ready.
    virtual runtime::AsyncThrowingStream<double> prepareAssets() { return readyAssetProgress(); }

    // Starts a run over `audio`; the session identifier and epoch are stamped into every result,
    // `sourceEpoch` is the epoch of the first audio. Does not fail.
    virtual TranscriptionRun startRun(runtime::AsyncStream<AudioChunk> audio, boost::uuids::uuid sessionID,
                                      std::int64_t sessionEpoch, std::int64_t sourceEpoch) = 0;
};

}  // namespace velmora::core
