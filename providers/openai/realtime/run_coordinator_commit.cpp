// Commit sending: one "input_audio_buffer.commit" in ticket order, bound to its ledger token so that
// the service's answer can be matched to it.
#include "providers/openai/realtime/run_coordinator.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/openai/realtime/outbound_send.hpp"

#include <algorithm>

namespace velmora::providers::openai {

template <class Policy>
runtime::Awaitable<void>
RealtimeRunCoordinator<Policy>::sendCommit(OpenAIRealtimeCommitLedger::Token token, OpenAIRealtimeOutboundTicket ticket,
                                           std::optional<runtime::BootClock::time_point> deadline)
{
    auto self = this->shared_from_this();
    auto running =
        this->onStrand([self, token, ticket, deadline]() { return self->sendCommitOnStrand(token, ticket, deadline); });
    co_await std::move(running);
}

template <class Policy>
runtime::Awaitable<void>
RealtimeRunCoordinator<Policy>::sendCommitOnStrand(OpenAIRealtimeCommitLedger::Token token,
                                                   OpenAIRealtimeOutboundTicket ticket,
                                                   std::optional<runtime::BootClock::time_point> deadline)
{
    const auto connection = connection_;
    const auto serializer = outboundSerializer_;
    if (!connection || !serializer ||
        std::ranges::find(commitLedger_.pending(), token) == commitLedger_.pending().end())
        fail(Failure::Case::connectionFailure);
    const auto epoch = connectionEpoch_;
    if (deadline && clock_->now() >= *deadline)
        fail(Failure::Case::timedOut);
    const auto eventID = platform::randomUuid();
    if (!commitLedger_.bind(eventID, token))
        fail(Failure::Case::protocolViolation);
    auto request = makeInputAudioBufferCommitRequest(eventID);
    hasUncommittedAudio_ = false;
    commitOutboundTickets_[token.sequence] = ticket;
    const auto sendDeadline = deadline.value_or(clock_->now() + timings_.commitDeadline);
    auto send = [executor = operationExecutor_,
                 envelope = operationEnvelope(ProviderOperationKind::finalize, sendDeadline), consent = consentGate_,
                 serializer, ticket, sendDeadline, gate = generationGate_, connection, request = std::move(request)]() {
        return sendOutboundMessage(executor, envelope, consent, serializer, ticket, sendDeadline, gate, connection,
                                   request);
    };
    std::exception_ptr error;
    try {
        auto submitting = serializer->submit(ticket, std::move(send));
        co_await std::move(submitting);
    } catch (...) {
        error = std::current_exception();
    }
    commitOutboundTickets_.erase(token.sequence);
    if (!error)
        co_return;
    // A failure of a connection already replaced is no longer this run's concern.
    if (connectionEpoch_ != epoch || connection_ != connection)
        co_return;
    commitLedger_.release(token);
    hasUncommittedAudio_ = true;
    std::rethrow_exception(error);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::finalizeCommit()
{
    auto self = this->shared_from_this();
    auto running = this->onStrand([self]() { return self->finalizeOnStrand(); });
    co_await std::move(running);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::finalizeOnStrand()
{
    // Without a connection or serializer a restart is under way: a commit now could only fail and
    // end the run at an ordinary source switch.
    if (terminated_ || !sessionReady_ || !connection_ || !outboundSerializer_ || pendingDrain_ || !hasUncommittedAudio_)
        co_return;
    const auto token = commitLedger_.reserve();
    if (!token) {
        auto ending = shutdownOnStrand(std::make_exception_ptr(Failure(Failure::Case::backlogExceeded)));
        co_await std::move(ending);
        co_return;
    }
    const auto ticket = takeOutboundTicket();
    std::exception_ptr error;
    try {
        auto sending = sendCommitOnStrand(*token, ticket, std::nullopt);
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !terminated_) {
        auto ending = shutdownOnStrand(std::make_exception_ptr(Failure::fromError(error)));
        co_await std::move(ending);
    }
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
