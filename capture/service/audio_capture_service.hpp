#pragma once
// The capture operations the caption pipeline calls: a simple path keyed by the source kind, and
// the two-phase path under source-control leases in which a producer is prepared with its audio
// held back and then activated, so that two sources' audio never mixes.

#include "capture/contracts/capture_producer.hpp"
#include "capture/source_control/source_control_types.hpp"
#include "core/session/audio.hpp"
#include "runtime/async_stream.hpp"

#include <cstdint>
#include <functional>

namespace velmora::capture {

using ChunkStream = runtime::AsyncStream<AudioChunk>;
using DeviceEventStream = runtime::AsyncStream<CaptureDeviceEvent>;

class AudioCaptureService {
public:
    using DefaultInputChangeHandler =
        std::function<void(std::int64_t generation, Uuid assignmentID, std::int64_t sequence)>;

    virtual ~AudioCaptureService() = default;

    // The device events of the live producer, for the whole life of the service; one reader.
    virtual DeviceEventStream& deviceEvents() = 0;

    virtual runtime::Awaitable<ChunkStream> start(AudioSource source) = 0;
    virtual runtime::Awaitable<void> stop() = 0;
    // `afterBoundary` is the caller's wait for the audio before the boundary marker to drain.
    virtual runtime::Awaitable<void> switchSource(AudioSource to, std::int64_t boundaryID,
                                                  std::function<runtime::Awaitable<void>()> afterBoundary) = 0;

    virtual runtime::Awaitable<PreparedProducerToken> prepareInitialProducer(CaptureRecipe recipe,
                                                                             SourceControlCommitLease lease) = 0;
    virtual runtime::Awaitable<ChunkStream> activatePreparedProducer(PreparedProducerToken token,
                                                                     SourceControlCommitLease lease) = 0;
    virtual runtime::Awaitable<PreparedProducerToken> prepareSwitchProducer(CaptureRecipe recipe,
                                                                            SourceControlCommitLease lease) = 0;
    virtual runtime::Awaitable<void> closeActiveProducerForSwitch(std::int64_t boundaryID) = 0;
    virtual runtime::Awaitable<void> activateSwitchedProducer(PreparedProducerToken token,
                                                              SourceControlCommitLease lease) = 0;
    virtual runtime::Awaitable<void> abandonPreparedProducer(PreparedProducerToken token) = 0;

    // True when the default-input listener is installed; the handler then gets every later change.
    virtual runtime::Awaitable<bool> armDefaultInputListener(Uuid assignmentID, std::int64_t generation,
                                                             DefaultInputChangeHandler onChange) = 0;
    // Drops the handler: no change is relayed until the next arm. The system listener stays
    // installed. Never fails.
    virtual runtime::Awaitable<void> deactivateDefaultInputListener() = 0;

    // Whether the live producer captures one application whose stream the sound server shows
    // (paused or delivering nothing included). Never fails.
    virtual runtime::Awaitable<bool> activeSourceShowsApplicationStream() { co_return false; }
    // Whether the sound server routes the live producer's source to nothing. Never fails.
    virtual runtime::Awaitable<bool> activeSourceUnrouted() { co_return false; }
};

}  // namespace velmora::capture
