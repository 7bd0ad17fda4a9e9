// One open transcription WebSocket of the external-compatible protocol: the ready handshake,
// numbered audio frames within the in-flight limits, control operations matched to their
// completions, every server frame checked against the connection's sequence state, and one
// ending: a normal close after the finish completion, or one failure that ends the event stream and
// every pending wait.
#pragma once

#include "platform/net/websocket.hpp"
#include "providers/envelope/consent_egress.hpp"
#include "providers/external/protocol/asr_frames.hpp"
#include "providers/external/transport/completion_gate.hpp"
#include "providers/external/transport/final_segment_window.hpp"
#include "providers/failure/transport_failure.hpp"
#include "runtime/async_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::providers::external {

inline constexpr std::string_view asrSubprotocol = "velmora-asr-v1";
inline constexpr std::size_t maximumASRSocketMessageBytes = 65537;
inline constexpr std::size_t asrEventBufferLimit = 256;
inline constexpr std::size_t maximumOutstandingAudioFrames = 600;
inline constexpr std::int64_t maximumOutstandingAudioBytes = 4194304;

// What the streaming engine, its run coordinator and the probes hold of an open connection.
class ExternalASRConnection {
public:
    virtual ~ExternalASRConnection() = default;
    // One consumer. Ends without an error after a completed finish, by throwing the failure else.
    virtual runtime::AsyncThrowingStream<ExternalASREvent>& events() = 0;
    // Returns once the socket has taken the frame; the first sequence is 1.
    virtual runtime::Awaitable<void> sendAudio(std::uint64_t sequence, std::int64_t captureMicroseconds,
                                               std::vector<float> samples) = 0;
    // Returns once the matching completion was accepted (for a drain, after its boundary event).
    virtual runtime::Awaitable<void> sendControl(ASRControlMode mode, platform::Uuid operationID,
                                                 std::uint64_t throughSequence) = 0;
    // Fails the connection with `cancelled`.
    virtual runtime::Awaitable<void> cancel() = 0;
};

struct ExternalASRConnectionTimings {
    std::chrono::milliseconds control{1500};  // snapshot and drain completions
    std::chrono::milliseconds finishControl{4000};  // the finish completion, which brings the last finals
};

class ExternalASRConnectionClient final : public ExternalASRConnection,
                                          public runtime::Actor,
                                          public std::enable_shared_from_this<ExternalASRConnectionClient> {
public:
    // `socket` has completed its upgrade; `onClose` runs once, on the connection's strand, when the
    // connection ends either way. With `semanticContent` (a semantic probe's connection) every
    // frame sent and received is recorded through it, and a refused record fails the connection.
    ExternalASRConnectionClient(runtime::Executor executor, std::unique_ptr<platform::net::WebSocketConnection> socket,
                                std::string expectedModelID, std::string helloPayload,
                                ExternalASRConnectionTimings timings, std::shared_ptr<runtime::Clock> clock,
                                std::function<void()> onClose,
                                std::shared_ptr<SemanticValidationContentRecording> semanticContent = nullptr);
    // A connection nobody ended goes away with the socket closed and the stream failed `cancelled`.
    ~ExternalASRConnectionClient() override;

    // Sends the hello, starts receiving and waits for the ready frame that accepts the model.
    runtime::Awaitable<void> handshake(std::chrono::milliseconds timeout);

    runtime::AsyncThrowingStream<ExternalASREvent>& events() override { return events_; }
    runtime::Awaitable<void> sendAudio(std::uint64_t sequence, std::int64_t captureMicroseconds,
                                       std::vector<float> samples) override;
    // A control whose completion is late or whose caller is cancelled ends alone (`timedOut`,
    // `cancelled`); its identifier is remembered so that a later completion is ignored, except
    // that a late finish completion still closes the connection normally.
    runtime::Awaitable<void> sendControl(ASRControlMode mode, platform::Uuid operationID,
                                         std::uint64_t throughSequence) override;
    runtime::Awaitable<void> cancel() override;
    // Ends the connection with the failure; later calls do nothing.
    runtime::Awaitable<void> fail(ExternalProviderTransportFailure failure);
    // The bytes of the final segment identifiers kept to refuse a repeated one.
    runtime::Awaitable<std::size_t> heldFinalSegmentIDBytes();

private:
    using Socket = platform::net::WebSocketConnection;
    using Failure = ExternalProviderTransportFailure;

    struct PendingControl {
        ASRControlMode mode;
        std::uint64_t throughSequence;
        std::shared_ptr<ExternalASRCompletionGate> gate;
    };

    static runtime::Awaitable<void> receiveLoop(std::weak_ptr<ExternalASRConnectionClient> weak,
                                                std::shared_ptr<Socket> socket);
    // On the strand.
    void received(std::exception_ptr error, platform::net::WebSocketMessage message);
    // The frame of a text message; none after failing the connection.
    std::optional<ExternalASRServerFrame> decoded(const std::string& text);
    void handle(const ExternalASRServerFrame& frame);
    void handleEvent(const ExternalASREvent& event);
    void handleCompletion(const std::string& operationID, std::optional<ASRFinalizeMode> finalize,
                          std::uint64_t throughSequence);
    void yield(ExternalASREvent event);
    void close();
    void failNow(Failure failure);
    void endCommon();
    // The failure of a send that threw.
    static Failure sendFailure(const std::exception_ptr& error);

    runtime::AsyncThrowingStream<ExternalASREvent> events_;
    runtime::AsyncThrowingStream<ExternalASREvent>::Continuation continuation_;
    std::shared_ptr<Socket> socket_;
    const std::string expectedModelID_;
    const std::string helloPayload_;
    const ExternalASRConnectionTimings timings_;
    const std::shared_ptr<runtime::Clock> clock_;
    std::function<void()> onClose_;
    const std::shared_ptr<SemanticValidationContentRecording> semanticContent_;

    std::optional<runtime::Task<void>> receiverTask_;
    std::shared_ptr<ExternalASRCompletionGate> readyGate_ = std::make_shared<ExternalASRCompletionGate>();
    bool readyReceived_ = false;
    std::unordered_map<platform::Uuid, PendingControl, boost::hash<platform::Uuid>> controlGates_;
    // Controls that ended alone; their completions are ignored (a finish one still closes).
    std::unordered_map<platform::Uuid, ASRControlMode, boost::hash<platform::Uuid>> abandonedControls_;
    bool isClosed_ = false;
    bool didNotifyClose_ = false;
    std::uint64_t lastSentSequence_ = 0;
    std::uint64_t lastConsumedSequence_ = 0;
    std::uint64_t lastFinalSequenceEnd_ = 0;
    FinalSegmentWindow finalSegmentIDs_;
    std::map<std::uint64_t, std::int64_t> outstandingFrameBytes_;
    std::int64_t outstandingBytes_ = 0;
};

}  // namespace velmora::providers::external
