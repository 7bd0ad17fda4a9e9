// Audio submission: each chunk of the run's audio as one append through the connection's serializer.
#include "providers/openai/realtime/run_coordinator.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/openai/realtime/outbound_send.hpp"
#include "providers/openai/realtime/realtime_pcm.hpp"

namespace velmora::providers::openai {

template <class Policy>
ProviderOperationEnvelope
RealtimeRunCoordinator<Policy>::operationEnvelope(ProviderOperationKind kind,
                                                  runtime::BootClock::time_point deadline) const
{
    ProviderOperationEnvelope envelope;
    envelope.providerID = ProviderID{std::string(Policy::Tag::providerID)};
    envelope.stage = models::ModelStage::transcription;
    envelope.operationKind = kind;
    envelope.operationID = platform::randomUuid();
    envelope.logicalRequestID = envelope.operationID;
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    envelope.sessionID = sessionID_;
    envelope.sessionEpoch = sessionEpoch_;
    envelope.connectionEpoch = connectionEpoch_;
    envelope.assignmentID = assignmentID_;
    envelope.profileID = profileID_;
    envelope.profileRevision = profileRevision_;
    envelope.modelID = configuration_.modelID;
    envelope.routeFingerprint = route_.capabilityFingerprint;
    envelope.rootAbsolutePath = route_.rootAbsolutePath;
    envelope.absoluteDeadline = deadline;
    envelope.operationGeneration = 0;
    return envelope;
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::appendAudio(core::AudioChunk chunk)
{
    auto self = this->shared_from_this();
    auto running =
        this->onStrand([self, chunk = std::move(chunk)]() mutable { return self->appendOnStrand(std::move(chunk)); });
    co_await std::move(running);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::appendOnStrand(core::AudioChunk chunk)
{
    if (terminated_)
        co_return;
    if (chunk.sourceEpoch && *chunk.sourceEpoch != sourceEpoch_) {
        ++pulledChunks_;
        co_return;
    }
    // Audio before the session is confirmed waits in the run's stream, uncounted.
    if (!sessionReady_)
        co_return;
    if (chunk.samples.empty()) {
        ++pulledChunks_;
        co_return;
    }
    latestInputAt_ = chunk.timestamp;
    std::string pcm;
    bool converted = true;
    try {
        pcm = realtimePCM16Data(chunk.samples);
    } catch (...) {
        converted = false;
    }
    if (!converted) {
        ++pulledChunks_;
        auto ending = shutdownOnStrand(std::make_exception_ptr(Failure(Failure::Case::invalidAudio)));
        co_await std::move(ending);
        co_return;
    }
    if (!connection_ || !outboundSerializer_) {
        ++pulledChunks_;
        co_return;
    }
    const auto connection = connection_;
    const auto serializer = outboundSerializer_;
    const OpenAIRealtimeOutboundTicket ticket{connectionEpoch_, nextOutboundTicket_++};
    ++nextSequence_;
    hasUncommittedAudio_ = true;

    std::exception_ptr error;
    std::optional<ProviderWireRequest> request;
    try {
        request = makeInputAudioBufferAppendRequest(platform::randomUuid(), pcm);
    } catch (...) {
        error = std::current_exception();
    }
    if (request) {
        const auto deadline = clock_->now() + timings_.appendDeadline;
        auto send = [executor = operationExecutor_,
                     envelope = operationEnvelope(ProviderOperationKind::realtimeAppend, deadline),
                     consent = consentGate_, serializer, ticket, deadline, gate = generationGate_, connection,
                     request = std::move(*request)]() {
            return sendOutboundMessage(executor, envelope, consent, serializer, ticket, deadline, gate, connection,
                                       request);
        };
        try {
            auto submitting = serializer->submit(ticket, std::move(send));
            co_await std::move(submitting);
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Counted only now: the consumed watermark never runs ahead of a queued append.
    ++pulledChunks_;
    // Only a failure of the connection it was meant for ends the run.
    if (error && !terminated_ && connectionEpoch_ == ticket.generation && connection_ && connection_ == connection) {
        auto ending = shutdownOnStrand(std::make_exception_ptr(Failure::fromError(error)));
        co_await std::move(ending);
    }
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
