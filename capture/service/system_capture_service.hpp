#pragma once
// The serial actor that owns the application's one live audio producer and hands its audio to the
// caption pipeline as one chunk stream. Producer start and stop are blocking calls raced against
// deadlines on a small blocking pool of the service's own; while too many abandoned calls are still
// running no producer is started. Chunks go from the producer's thread through a gate straight into
// the stream, never through the actor.

#include "capture/contracts/capture_producer.hpp"
#include "capture/service/audio_capture_service.hpp"
#include "capture/service/capture_runtime_state.hpp"
#include "capture/service/default_input_relay.hpp"
#include "capture/service/producer_gates.hpp"
#include "capture/source_control/source_control_gate.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::capture {

// User texts of the service's refusals and failures (all as captureSetupFailed).
namespace captureText {
inline constexpr const char* startTimedOut = "音訊系統無回應（啟動逾時）。請稍後重試；若持續發生，請重新啟動 App。";
inline constexpr const char* tooManyAbandoned =
    "音訊系統持續無回應（多次逾時）。請稍後再試；若持續發生，請重新啟動 App。";
inline constexpr const char* alreadyCapturing = "擷取已在進行中";
inline constexpr const char* stoppedWhileStarting = "擷取已在啟動期間停止";
inline constexpr const char* notCapturing = "尚未開始擷取";
inline constexpr const char* switchFailedUnrecoverable = "來源切換失敗且無法回復原來源，擷取已停止，請重新開始。";
inline constexpr const char* controlGateMissing = "此 capture service 未接上 004-v1 control gate";
inline constexpr const char* alreadyPreparedOrActive = "已有 prepared 或 producer-active 的來源";
inline constexpr const char* alreadyPrepared = "已有 prepared 的來源";
inline constexpr const char* oldGateStillOpen = "舊來源的閘門尚未關閉";
inline constexpr const char* noMatchingPrepared = "沒有相符的 prepared producer";
inline constexpr const char* leaseRejected = "activation guard 拒絕：lease 已失效";
}  // namespace captureText

// The chunk that marks in the stream where one source's audio ends at a switch.
AudioChunk makeBoundaryMarker(std::int64_t boundaryID);

// The stream the pipeline reads: it keeps the newest audio under backlog, and never drops a
// boundary marker (audio of two sources would otherwise meet in one utterance).
std::pair<ChunkStream, ChunkStream::Continuation> makeChunkStream();

class SystemCaptureService final : public AudioCaptureService,
                                   public runtime::Actor,
                                   public std::enable_shared_from_this<SystemCaptureService> {
public:
    using ProducerFactory = std::function<std::shared_ptr<CaptureProducer>(AudioSource)>;
    using RecipeProducerFactory = std::function<std::shared_ptr<CaptureProducer>(const CaptureRecipe&)>;
    // Registers `onChange` to be called on every change of the default input device; answers 0
    // on success, the audio server's error code otherwise. Called on the service's actor, at most
    // until it first succeeds; `onChange` may be called from any thread and must not block.
    using DefaultInputListenerInstaller = std::function<int(std::function<void()> onChange)>;

    struct Configuration {
        ProducerFactory makeProducer;
        std::chrono::nanoseconds producerStopTimeout = std::chrono::seconds(3);
        std::chrono::nanoseconds producerStartTimeout = std::chrono::seconds(10);
        std::int64_t abandonedOpsLimit = 3;
        // Without it every two-phase operation is refused.
        std::shared_ptr<SourceControlGenerationGate> generationGate;
        // Without it preparing is refused.
        RecipeProducerFactory makeSourceProducer;
        DefaultInputListenerInstaller installDefaultInputListener;
    };

    static std::shared_ptr<SystemCaptureService> make(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                                      Configuration configuration);

    DeviceEventStream& deviceEvents() override { return deviceEvents_; }

    runtime::Awaitable<ChunkStream> start(AudioSource source) override;
    runtime::Awaitable<void> stop() override;
    runtime::Awaitable<void> switchSource(AudioSource to, std::int64_t boundaryID,
                                          std::function<runtime::Awaitable<void>()> afterBoundary) override;

    runtime::Awaitable<PreparedProducerToken> prepareInitialProducer(CaptureRecipe recipe,
                                                                     SourceControlCommitLease lease) override;
    runtime::Awaitable<ChunkStream> activatePreparedProducer(PreparedProducerToken token,
                                                             SourceControlCommitLease lease) override;
    runtime::Awaitable<PreparedProducerToken> prepareSwitchProducer(CaptureRecipe recipe,
                                                                    SourceControlCommitLease lease) override;
    runtime::Awaitable<void> closeActiveProducerForSwitch(std::int64_t boundaryID) override;
    runtime::Awaitable<void> activateSwitchedProducer(PreparedProducerToken token,
                                                      SourceControlCommitLease lease) override;
    runtime::Awaitable<void> abandonPreparedProducer(PreparedProducerToken token) override;

    runtime::Awaitable<bool> armDefaultInputListener(Uuid assignmentID, std::int64_t generation,
                                                     DefaultInputChangeHandler onChange) override;
    runtime::Awaitable<void> deactivateDefaultInputListener() override;
    runtime::Awaitable<bool> activeSourceShowsApplicationStream() override;
    runtime::Awaitable<bool> activeSourceUnrouted() override;

    // For diagnostics and tests: producer calls that missed their deadline and are still running,
    // and the state of the two-phase path.
    runtime::Awaitable<std::int64_t> outstandingAbandoned();
    runtime::Awaitable<CaptureRuntimeState> runtimeState();
    // Producer calls queued or running on the service's blocking pool, each counted until it has let
    // go of everything it held; from any thread.
    std::size_t blockingCallsOutstanding() const { return blockingPool_->outstanding(); }

private:
    using ChunkContinuation = ChunkStream::Continuation;

    // A producer whose start succeeded, with the gate its handlers deliver through.
    struct StartedProducer {
        std::shared_ptr<CaptureProducer> producer;
        std::shared_ptr<ProducerGate> gate;
    };

    SystemCaptureService(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                         Configuration configuration);

    // Simple path.
    runtime::Awaitable<ChunkStream> startBody(AudioSource source);
    runtime::Awaitable<void> switchBody(AudioSource to, std::int64_t boundaryID,
                                        std::function<runtime::Awaitable<void>()> afterBoundary);
    runtime::Awaitable<StartedProducer> startProducer(AudioSource source, ChunkContinuation continuation);
    void install(StartedProducer started);
    runtime::Awaitable<void> discard(StartedProducer late);
    runtime::Awaitable<void> stopActiveProducer();
    runtime::Awaitable<void> stopBody();

    // Two-phase path.
    void checkTwoPhaseWiring() const;
    runtime::Awaitable<PreparedProducerToken> prepareProducer(CaptureRecipe recipe, SourceControlCommitLease lease);
    void clearPreparedState(std::optional<CaptureRuntimeState> restoring);
    std::int64_t activationGuard(const SourceControlCommitLease& lease, ProducerActivationGate& gate);
    bool preparedMatches(const PreparedProducerToken& token) const;

    // Deadline races of producer calls. A start that misses its deadline and later succeeds is
    // stopped on its own thread; every late completion gives its abandoned count back on the actor.
    // The start's error, or nothing when its deadline passed first.
    runtime::Awaitable<std::optional<std::exception_ptr>> raceStart(std::shared_ptr<CaptureProducer> producer,
                                                                    CaptureProducer::ChunkHandler onChunk,
                                                                    CaptureProducer::DeviceEventHandler onDeviceEvent);
    runtime::Awaitable<void> raceStop(std::shared_ptr<CaptureProducer> producer);
    std::function<void()> decrementOnActor();
    void throwWhenTooManyAbandoned() const;

    std::shared_ptr<runtime::Clock> clock_;
    Configuration configuration_;

    DeviceEventStream deviceEvents_;
    DeviceEventStream::Continuation deviceEventsContinuation_;

    std::shared_ptr<CaptureProducer> producer_;
    std::optional<ChunkContinuation> chunkContinuation_;
    std::uint64_t chunkStreamID_ = 0;  // which stream chunkContinuation_ feeds
    std::uint64_t nextStreamID_ = 0;
    std::optional<AudioSource> currentSource_;
    // Moved by every simple start, switch and stop: a simple-path call that resumes under a newer
    // epoch has been overtaken and must not install its producer.
    std::uint64_t captureEpoch_ = 0;
    std::shared_ptr<ProducerGate> producerGate_;
    std::int64_t outstandingAbandoned_ = 0;
    // Sized so that the calls that may be abandoned before starts are refused never take every thread.
    std::unique_ptr<runtime::BlockingPool> blockingPool_;

    CaptureRuntimeState runtime_;
    std::shared_ptr<CaptureProducer> preparedProducer_;
    std::optional<PreparedProducerToken> preparedToken_;
    std::shared_ptr<ProducerActivationGate> preparedActivationGate_;
    std::optional<ChunkStream> preparedStream_;
    std::optional<ChunkContinuation> preparedContinuation_;
    bool preparedContinuationIsShared_ = false;
    std::uint64_t preparedSharedStreamID_ = 0;  // the stream a shared preparation feeds

    std::shared_ptr<DefaultInputListenerRelay> defaultInputRelay_;
    bool defaultInputListenerInstalled_ = false;
};

}  // namespace velmora::capture
