// Finalize requests' drains: a drain request settles the fence at once or installs (or joins) the
// pending drain; its commit task and its watchdog abandon it when the commit fails or time runs out.
#include "providers/openai/realtime/run_coordinator.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <algorithm>

namespace velmora::providers::openai {

namespace {

bool isExecutorError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ProviderOperationExecutorError&) {
        return true;
    } catch (...) {
        return false;
    }
}

template <class Drain>
void recordProducerOperation(Drain& drain, std::int64_t operationID, std::size_t limit)
{
    auto& ids = drain.producerOperationIDs;
    if (ids.size() < limit && std::ranges::find(ids, operationID) == ids.end())
        ids.push_back(operationID);
}

}  // namespace

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::drain(std::int64_t operationID)
{
    auto self = this->shared_from_this();
    auto requesting = this->onStrand([self, operationID]() { return self->drainOnStrand(operationID); });
    const auto waiter = co_await std::move(requesting);
    if (!waiter)
        co_return;
    // The outcome itself does not matter to the caller: the drain settles the fence on its own.
    try {
        auto waiting = waiter->wait(timings_.drainWait);
        co_await std::move(waiting);
    } catch (...) {
    }
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::retireFenceDrains(const std::vector<std::int64_t>& operationIDs)
{
    for (const auto operationID : operationIDs)
        producerFence_->withLock(
            [&](core::TranscriptionProducerFence::Locked& locked) { locked.retireDrain(operationID); });
}

template <class Policy>
runtime::Awaitable<std::shared_ptr<typename RealtimeRunCoordinator<Policy>::FirstResult>>
RealtimeRunCoordinator<Policy>::drainOnStrand(std::int64_t operationID)
{
    // Without a connection or serializer a restart is under way: the run is not ready, and a
    // commit now would fail and end the run at an ordinary source switch.
    if (terminated_ || !sessionReady_ || !connection_ || !outboundSerializer_) {
        retireFenceDrains({operationID});
        co_return nullptr;
    }
    if (pendingDrain_) {
        recordProducerOperation(*pendingDrain_, operationID, maxDrainProducerOperations);
        co_return pendingDrain_->waiter;
    }
    const auto newDrain = [&](OpenAIRealtimeCommitLedger::Token token) {
        DrainState drain;
        drain.id = platform::randomUuid();
        drain.waiter = makeBox();
        drain.throughChunk = pulledChunks_;
        drain.deadline = clock_->now() + timings_.drainDeadline;
        drain.commitToken = token;
        drain.awaitingItemIDs = {awaitingFinalItemIDs_.begin(), awaitingFinalItemIDs_.end()};
        recordProducerOperation(drain, operationID, maxDrainProducerOperations);
        return drain;
    };
    const auto backlog = [&]() {
        return shutdownOnStrand(std::make_exception_ptr(Failure(Failure::Case::backlogExceeded)));
    };

    if (hasUncommittedAudio_) {
        const auto token = commitLedger_.reserve();
        if (!token) {
            auto ending = backlog();
            co_await std::move(ending);
            co_return nullptr;
        }
        const auto ticket = takeOutboundTicket();
        auto drain = newDrain(*token);
        drain.outboundTicket = ticket;
        const auto id = drain.id;
        const auto deadline = drain.deadline;
        auto waiter = drain.waiter;
        installPendingDrain(std::move(drain));
        drainProducerOwnerID_ = id;
        drainProducerTask_ = runtime::Task<void>::spawn(
            executor_, [weak = this->weak_from_this(), id, token = *token, ticket, deadline] {
                return drainCommitTask(weak, id, token, ticket, deadline);
            });
        co_return waiter;
    }
    if (!commitLedger_.pending().empty()) {
        // Follows the newest commit in flight; its ticket only while its send is under way.
        const auto token = commitLedger_.pending().back();
        auto drain = newDrain(token);
        if (const auto found = commitOutboundTickets_.find(token.sequence); found != commitOutboundTickets_.end())
            drain.outboundTicket = found->second;
        auto waiter = drain.waiter;
        installPendingDrain(std::move(drain));
        co_return waiter;
    }
    if (!awaitingFinalItemIDs_.empty()) {
        // The token only gives the drain an identity.
        const auto token = commitLedger_.reserve();
        if (!token) {
            auto ending = backlog();
            co_await std::move(ending);
            co_return nullptr;
        }
        commitLedger_.release(*token);
        auto drain = newDrain(*token);
        drain.commitAcknowledged = true;
        drain.committedItemID = awaitingFinalItemIDs_.back();
        auto waiter = drain.waiter;
        installPendingDrain(std::move(drain));
        co_return waiter;
    }
    const bool quiescent = ledger_.liveOrder().empty();
    producerFence_->withLock(
        [&](core::TranscriptionProducerFence::Locked& locked) { locked.completeDrainControl(operationID, quiescent); });
    co_return nullptr;
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::installPendingDrain(DrainState drain)
{
    const auto id = drain.id;
    const auto deadline = drain.deadline;
    pendingDrain_ = std::move(drain);
    if (auto watchdog = std::exchange(drainWatchdogTask_, std::nullopt))
        watchdog->cancel();
    drainWatchdogTask_ =
        runtime::Task<void>::spawn(executor_, [weak = this->weak_from_this(), clock = clock_, id, deadline] {
            return drainWatchdog(weak, clock, id, deadline);
        });
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::clearDrainProducer(const Uuid& ownerID)
{
    if (drainProducerOwnerID_ != ownerID)
        return;
    drainProducerTask_.reset();
    drainProducerOwnerID_.reset();
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::drainCommitTask(std::weak_ptr<RealtimeRunCoordinator> weak,
                                                                         Uuid id,
                                                                         OpenAIRealtimeCommitLedger::Token token,
                                                                         OpenAIRealtimeOutboundTicket ticket,
                                                                         runtime::BootClock::time_point deadline)
{
    auto self = weak.lock();
    if (!self)
        co_return;
    auto running = self->onStrand(
        [self, id, token, ticket, deadline]() { return self->runDrainCommit(id, token, ticket, deadline); });
    co_await std::move(running);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::runDrainCommit(Uuid drainID,
                                                                        OpenAIRealtimeCommitLedger::Token token,
                                                                        OpenAIRealtimeOutboundTicket ticket,
                                                                        runtime::BootClock::time_point deadline)
{
    std::exception_ptr error;
    try {
        auto sending = sendCommitOnStrand(token, ticket, deadline);
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && pendingDrain_ && pendingDrain_->id == drainID) {
        DrainState drain = std::move(*pendingDrain_);
        pendingDrain_.reset();
        if (auto watchdog = std::exchange(drainWatchdogTask_, std::nullopt))
            watchdog->cancel();
        commitLedger_.release(token);
        retireFenceDrains(drain.producerOperationIDs);
        const bool givenUp = clock_->now() >= deadline || isExecutorError(error);
        // A commit refused before it reached the serializer would otherwise hold back every later
        // append of the connection; cancelling a finished ticket changes nothing.
        auto serializer = outboundSerializer_;
        if (serializer && serializer->generation() == ticket.generation) {
            auto cancelling = serializer->cancel(ticket);
            co_await std::move(cancelling);
        }
        if (givenUp) {
            drain.waiter->resolve(false);
        } else if (!terminated_) {
            const auto failure = std::make_exception_ptr(Failure::fromError(error));
            drain.waiter->resolve(failure);
            auto ending = shutdownOnStrand(failure);
            co_await std::move(ending);
        }
    }
    clearDrainProducer(drainID);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::drainWatchdog(std::weak_ptr<RealtimeRunCoordinator> weak,
                                                                       std::shared_ptr<runtime::Clock> clock, Uuid id,
                                                                       runtime::BootClock::time_point deadline)
{
    try {
        auto sleeping = clock->sleepUntil(deadline);
        co_await std::move(sleeping);
    } catch (...) {
        co_return;  // cancelled: the drain ended or was replaced
    }
    auto self = weak.lock();
    if (!self)
        co_return;
    auto expiring = self->expirePendingDrain(id);
    co_await std::move(expiring);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::expirePendingDrain(Uuid id)
{
    auto self = this->shared_from_this();
    auto running = this->onStrand([self, id]() { return self->expireOnStrand(id); });
    co_await std::move(running);
}

template <class Policy>
runtime::Awaitable<void> RealtimeRunCoordinator<Policy>::expireOnStrand(Uuid id)
{
    if (!pendingDrain_ || pendingDrain_->id != id)
        co_return;
    DrainState drain = std::move(*pendingDrain_);
    pendingDrain_.reset();
    drainWatchdogTask_.reset();  // the caller
    commitLedger_.release(drain.commitToken);
    for (const auto& itemID : drain.awaitingItemIDs)
        retireItem(itemID);
    if (drain.outboundTicket && outboundSerializer_) {
        auto cancelling = outboundSerializer_->cancel(*drain.outboundTicket);
        co_await std::move(cancelling);
    }
    retireFenceDrains(drain.producerOperationIDs);
    drain.waiter->resolve(false);
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
