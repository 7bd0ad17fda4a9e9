#include "providers/external/transport/asr_connection.hpp"

#include "providers/failure/transport_failure.hpp"
#include "runtime/cancellation.hpp"

namespace velmora::providers::external {

namespace {

using platform::net::WebSocketError;
using platform::net::WebSocketFailure;
using Case = ExternalProviderTransportFailure::Case;

bool isCancelledSend(const std::exception_ptr& error)
{
    if (runtime::isCancellation(error))
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError& failure) {
        return failure.failure() == WebSocketFailure::cancelled;
    } catch (...) {
        return false;
    }
}

ASRControlMode controlModeOf(ASRFinalizeMode mode)
{
    return mode == ASRFinalizeMode::snapshot ? ASRControlMode::snapshot : ASRControlMode::drain;
}

}  // namespace

ExternalASRConnectionClient::ExternalASRConnectionClient(
    runtime::Executor executor, std::unique_ptr<Socket> socket, std::string expectedModelID, std::string helloPayload,
    ExternalASRConnectionTimings timings, std::shared_ptr<runtime::Clock> clock, std::function<void()> onClose,
    std::shared_ptr<SemanticValidationContentRecording> semanticContent)
    : runtime::Actor(std::move(executor)), socket_(std::move(socket)), expectedModelID_(std::move(expectedModelID)),
      helloPayload_(std::move(helloPayload)), timings_(timings), clock_(std::move(clock)), onClose_(std::move(onClose)),
      semanticContent_(std::move(semanticContent))
{
    auto [stream, continuation] =
        runtime::AsyncThrowingStream<ExternalASREvent>::make(runtime::BufferingPolicy::newest(asrEventBufferLimit));
    events_ = std::move(stream);
    continuation_ = std::move(continuation);
}

ExternalASRConnectionClient::~ExternalASRConnectionClient()
{
    if (receiverTask_)
        receiverTask_->cancel();
    socket_->close(platform::net::standardCloseCode::goingAway);
    continuation_.finish(std::make_exception_ptr(Failure(Case::cancelled)));
}

ExternalProviderTransportFailure ExternalASRConnectionClient::sendFailure(const std::exception_ptr& error)
{
    return Failure(isCancelledSend(error) ? Case::cancelled : Case::networkUnavailable);
}

runtime::Awaitable<void> ExternalASRConnectionClient::handshake(std::chrono::milliseconds timeout)
{
    return onStrand([this, timeout]() -> runtime::Awaitable<void> {
        if (isClosed_)
            throw Failure(Case::connectionClosed);
        auto self = shared_from_this();
        std::exception_ptr error;
        try {
            auto sending = socket_->sendText(helloPayload_);
            co_await std::move(sending);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            const auto failure = sendFailure(error);
            failNow(failure);
            throw failure;
        }
        if (isClosed_) {
            // Ended while the hello was on its way; the ready gate holds why.
            auto waiting = readyGate_->wait(strand(), *clock_, std::chrono::milliseconds(0));
            co_await std::move(waiting);
            co_return;
        }
        std::weak_ptr<ExternalASRConnectionClient> weak = self;
        auto socket = socket_;
        receiverTask_ = runtime::Task<void>::spawn(strand(), [weak, socket]() { return receiveLoop(weak, socket); });

        const auto gate = readyGate_;
        std::optional<Failure> failure;
        try {
            auto waiting = gate->wait(strand(), *clock_, timeout);
            co_await std::move(waiting);
        } catch (const Failure& ended) {
            failure = ended;
        } catch (...) {
            failure =
                Failure(runtime::isCancellation(std::current_exception()) ? Case::cancelled : Case::networkUnavailable);
        }
        if (failure) {
            failNow(*failure);
            throw *failure;
        }
    });
}

runtime::Awaitable<void> ExternalASRConnectionClient::sendAudio(std::uint64_t sequence,
                                                                std::int64_t captureMicroseconds,
                                                                std::vector<float> samples)
{
    return onStrand(
        [this, sequence, captureMicroseconds, samples = std::move(samples)]() mutable -> runtime::Awaitable<void> {
            if (isClosed_)
                throw Failure(Case::connectionClosed);
            if (sequence != lastSentSequence_ + 1) {
                failNow(Failure(Case::protocolViolation));
                throw Failure(Case::protocolViolation);
            }
            auto self = shared_from_this();
            auto frame = ExternalASRFrameCodec::encodeAudioFrame(sequence, captureMicroseconds, samples);
            if (semanticContent_) {
                auto recording = semanticContent_->recordRequestPayload(frame);
                const bool recorded = co_await std::move(recording);
                if (isClosed_)
                    throw Failure(Case::connectionClosed);
                if (!recorded || sequence != lastSentSequence_ + 1) {
                    failNow(Failure(Case::protocolViolation));
                    throw Failure(Case::protocolViolation);
                }
            }
            const auto bytes = static_cast<std::int64_t>(frame.size());
            if (outstandingFrameBytes_.size() >= maximumOutstandingAudioFrames ||
                outstandingBytes_ + bytes > maximumOutstandingAudioBytes) {
                failNow(Failure(Case::backpressureExceeded));
                throw Failure(Case::backpressureExceeded);
            }
            // Counted before the send: the service may acknowledge the frame before the send resumes.
            lastSentSequence_ = sequence;
            outstandingFrameBytes_[sequence] = bytes;
            outstandingBytes_ += bytes;

            std::exception_ptr error;
            try {
                auto sending = socket_->sendBinary(std::move(frame));
                co_await std::move(sending);
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                const auto failure = isClosed_ ? Failure(Case::connectionClosed) : sendFailure(error);
                failNow(failure);
                throw failure;
            }
        });
}

runtime::Awaitable<void> ExternalASRConnectionClient::sendControl(ASRControlMode mode, platform::Uuid operationID,
                                                                  std::uint64_t throughSequence)
{
    return onStrand([this, mode, operationID, throughSequence]() -> runtime::Awaitable<void> {
        if (isClosed_)
            throw Failure(Case::connectionClosed);
        if (throughSequence > lastSentSequence_ || controlGates_.contains(operationID))
            throw Failure(Case::protocolViolation);
        auto gate = std::make_shared<ExternalASRCompletionGate>();
        controlGates_.emplace(operationID, PendingControl{mode, throughSequence, gate});

        auto self = shared_from_this();
        auto frame = encodeControlFrame(mode, operationID, throughSequence);
        if (semanticContent_) {
            auto recording = semanticContent_->recordRequestPayload(frame);
            const bool recorded = co_await std::move(recording);
            if (isClosed_)
                throw Failure(Case::connectionClosed);
            if (!recorded) {
                controlGates_.erase(operationID);
                failNow(Failure(Case::protocolViolation));
                throw Failure(Case::protocolViolation);
            }
        }
        std::exception_ptr error;
        try {
            auto sending = socket_->sendText(std::move(frame));
            co_await std::move(sending);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            controlGates_.erase(operationID);
            const Failure failure(Case::networkUnavailable);
            failNow(failure);
            throw failure;
        }

        const auto timeout = mode == ASRControlMode::finish ? timings_.finishControl : timings_.control;
        std::optional<Failure> failure;
        try {
            auto waiting = gate->wait(strand(), *clock_, timeout);
            co_await std::move(waiting);
            co_return;
        } catch (const Failure& ended) {
            failure = ended;
        } catch (...) {
            failure =
                Failure(runtime::isCancellation(std::current_exception()) ? Case::cancelled : Case::networkUnavailable);
        }
        if (!isClosed_ && (failure->value() == Case::timedOut || failure->value() == Case::cancelled)) {
            // A late or abandoned control leaves the run as it is; only this operation ends.
            gate->resolve(*failure);
            if (controlGates_.erase(operationID) > 0)
                abandonedControls_.emplace(operationID, mode);
            throw *failure;
        }
        controlGates_.erase(operationID);
        failNow(*failure);
        throw *failure;
    });
}

runtime::Awaitable<void> ExternalASRConnectionClient::cancel() { return fail(Failure(Case::cancelled)); }

runtime::Awaitable<void> ExternalASRConnectionClient::fail(ExternalProviderTransportFailure failure)
{
    return onStrand([this, failure]() -> runtime::Awaitable<void> {
        failNow(failure);
        co_return;
    });
}

runtime::Awaitable<std::size_t> ExternalASRConnectionClient::heldFinalSegmentIDBytes()
{
    return onStrand([this]() -> runtime::Awaitable<std::size_t> { co_return finalSegmentIDs_.bytes(); });
}

runtime::Awaitable<void> ExternalASRConnectionClient::receiveLoop(std::weak_ptr<ExternalASRConnectionClient> weak,
                                                                  std::shared_ptr<Socket> socket)
{
    while (true) {
        std::exception_ptr error;
        platform::net::WebSocketMessage message;
        try {
            message = co_await socket->receive();
        } catch (...) {
            error = std::current_exception();
        }
        auto self = weak.lock();
        if (!self || self->isClosed_)
            co_return;
        auto content = self->semanticContent_;
        if (!content || error || message.kind != platform::net::WebSocketMessage::Kind::text) {
            self->received(error, std::move(message));
            if (self->isClosed_)
                co_return;
            continue;
        }
        // A probe's connection records each message as it came, then what it decoded to; the
        // connection is not held while the scope answers.
        self.reset();
        auto recordingResponse = content->recordResponsePayload(message.data);
        bool recorded = co_await std::move(recordingResponse);
        if (recorded) {
            auto recordingBuffer = content->recordParserBuffer(message.data);
            recorded = co_await std::move(recordingBuffer);
        }
        self = weak.lock();
        if (!self || self->isClosed_)
            co_return;
        if (!recorded) {
            self->failNow(Failure(Case::protocolViolation));
            co_return;
        }
        auto frame = self->decoded(message.data);
        if (!frame)
            co_return;
        self.reset();
        auto recordingDecoded = content->recordDecodedPayload(semanticDecodedPayload(*frame));
        recorded = co_await std::move(recordingDecoded);
        self = weak.lock();
        if (!self || self->isClosed_)
            co_return;
        if (!recorded) {
            self->failNow(Failure(Case::protocolViolation));
            co_return;
        }
        self->handle(*frame);
        if (self->isClosed_)
            co_return;
    }
}

std::optional<ExternalASRServerFrame> ExternalASRConnectionClient::decoded(const std::string& text)
{
    assertOnStrand();
    try {
        return ExternalASRFrameCodec::decode(text);
    } catch (...) {
        failNow(Failure(Case::protocolViolation));
        return std::nullopt;
    }
}

void ExternalASRConnectionClient::received(std::exception_ptr error, platform::net::WebSocketMessage message)
{
    assertOnStrand();
    if (error) {
        Case failure = runtime::isCancellation(error) ? Case::cancelled : Case::networkUnavailable;
        try {
            std::rethrow_exception(error);
        } catch (const WebSocketError& socketError) {
            switch (socketError.failure()) {
            case WebSocketFailure::messageTooLarge:
            case WebSocketFailure::protocolViolation: failure = Case::protocolViolation; break;
            case WebSocketFailure::cancelled: failure = Case::cancelled; break;
            default: failure = Case::networkUnavailable; break;
            }
        } catch (...) {
        }
        failNow(Failure(failure));
        return;
    }
    if (message.kind != platform::net::WebSocketMessage::Kind::text) {
        failNow(Failure(Case::protocolViolation));
        return;
    }
    if (const auto frame = decoded(message.data))
        handle(*frame);
}

void ExternalASRConnectionClient::handle(const ExternalASRServerFrame& frame)
{
    if (isClosed_)
        return;
    if (const auto* ready = std::get_if<ExternalASRReady>(&frame)) {
        if (readyReceived_ || ready->acceptedModelID != expectedModelID_ || ready->protocolVersion != "1.0") {
            failNow(Failure(Case::protocolViolation));
            return;
        }
        readyReceived_ = true;
        readyGate_->resolve();
        return;
    }
    if (!readyReceived_) {
        failNow(Failure(Case::protocolViolation));
        return;
    }
    if (const auto* event = std::get_if<ExternalASREvent>(&frame)) {
        handleEvent(*event);
    } else if (const auto* finalize = std::get_if<ExternalASRFinalizeCompleted>(&frame)) {
        handleCompletion(finalize->operationID, finalize->mode, finalize->throughSequence);
    } else if (const auto* finish = std::get_if<ExternalASRFinishCompleted>(&frame)) {
        handleCompletion(finish->operationID, std::nullopt, finish->throughSequence);
    }
}

void ExternalASRConnectionClient::handleEvent(const ExternalASREvent& event)
{
    if (const auto* consumed = std::get_if<ExternalASRConsumed>(&event)) {
        const auto through = consumed->throughSequence;
        if (through < lastConsumedSequence_ || through > lastSentSequence_) {
            failNow(Failure(Case::protocolViolation));
            return;
        }
        lastConsumedSequence_ = through;
        for (auto entry = outstandingFrameBytes_.begin();
             entry != outstandingFrameBytes_.end() && entry->first <= through;) {
            outstandingBytes_ -= entry->second;
            entry = outstandingFrameBytes_.erase(entry);
        }
        yield(event);
    } else if (const auto* volatileResult = std::get_if<ExternalASRVolatile>(&event)) {
        if (volatileResult->throughSequence > lastConsumedSequence_) {
            failNow(Failure(Case::protocolViolation));
            return;
        }
        yield(event);
    } else if (const auto* finalResult = std::get_if<ExternalASRFinal>(&event)) {
        if (finalResult->sourceSequenceEnd > lastConsumedSequence_ ||
            finalResult->sourceSequenceEnd < lastFinalSequenceEnd_ ||
            !finalSegmentIDs_.insert(finalResult->segmentID)) {
            failNow(Failure(Case::protocolViolation));
            return;
        }
        lastFinalSequenceEnd_ = finalResult->sourceSequenceEnd;
        yield(event);
    } else if (const auto* remote = std::get_if<ExternalASRRemoteError>(&event)) {
        const bool fatal = remote->fatal;
        yield(event);
        if (fatal)
            failNow(Failure(Case::connectionClosed));
    } else {
        failNow(Failure(Case::protocolViolation));
    }
}

void ExternalASRConnectionClient::handleCompletion(const std::string& operationID,
                                                   std::optional<ASRFinalizeMode> finalize,
                                                   std::uint64_t throughSequence)
{
    const auto id = platform::parseUuid(operationID);
    const auto wanted = finalize ? controlModeOf(*finalize) : ASRControlMode::finish;
    if (id) {
        if (const auto abandoned = abandonedControls_.find(*id); abandoned != abandonedControls_.end()) {
            if (abandoned->second != wanted || throughSequence > lastConsumedSequence_) {
                failNow(Failure(Case::protocolViolation));
                return;
            }
            abandonedControls_.erase(abandoned);
            if (wanted == ASRControlMode::finish)
                close();
            return;
        }
    }
    const auto entry = id ? controlGates_.find(*id) : controlGates_.end();
    if (entry == controlGates_.end() || entry->second.mode != wanted ||
        entry->second.throughSequence != throughSequence || throughSequence > lastConsumedSequence_) {
        failNow(Failure(Case::protocolViolation));
        return;
    }
    const auto pending = entry->second;
    controlGates_.erase(entry);
    if (wanted == ASRControlMode::drain) {
        yield(ExternalASRControlBoundary{*id});
        if (isClosed_)
            return;
    }
    pending.gate->resolve();
    if (wanted == ASRControlMode::finish)
        close();
}

void ExternalASRConnectionClient::yield(ExternalASREvent event)
{
    // A full buffer drops its oldest event: a volatile one is superseded by a later result, any
    // other is lost.
    const auto reported = continuation_.yieldReportingDrop(std::move(event));
    if (reported.dropped && !std::holds_alternative<ExternalASRVolatile>(*reported.dropped))
        failNow(Failure(Case::receiveBacklogExceeded));
}

void ExternalASRConnectionClient::close()
{
    assertOnStrand();
    if (isClosed_)
        return;
    isClosed_ = true;
    socket_->close(platform::net::standardCloseCode::normal);
    for (auto& [id, pending] : std::exchange(controlGates_, {}))
        pending.gate->resolve(Failure(Case::connectionClosed));
    continuation_.finish();
    endCommon();
}

void ExternalASRConnectionClient::failNow(Failure failure)
{
    assertOnStrand();
    if (isClosed_)
        return;
    isClosed_ = true;
    socket_->close(platform::net::standardCloseCode::goingAway);
    readyGate_->resolve(failure);
    for (auto& [id, pending] : std::exchange(controlGates_, {}))
        pending.gate->resolve(failure);
    continuation_.finish(std::make_exception_ptr(failure));
    endCommon();
}

void ExternalASRConnectionClient::endCommon()
{
    // The close ends the pending receive with `closed`, which the loop ignores; cancelling the
    // receive instead could tear the socket down before the close frame leaves.
    receiverTask_.reset();
    if (!didNotifyClose_) {
        didNotifyClose_ = true;
        if (onClose_)
            std::exchange(onClose_, nullptr)();
    }
}

}  // namespace velmora::providers::external
