#include "providers/openai/realtime/outbound_serializer.hpp"

#include "providers/failure/operation_failure.hpp"
#include "runtime/cancellation.hpp"

#include <boost/asio/this_coro.hpp>

namespace velmora::providers::openai {

namespace {

std::exception_ptr abandoned()
{
    return std::make_exception_ptr(ProviderOperationExecutorError(ProviderOperationExecutorError::Case::abandoned));
}

}  // namespace

struct OpenAIRealtimeOutboundSerializer::Registration {
    Registration(OpenAIRealtimeOutboundTicket ticket, Operation operation)
        : ticket(ticket), operation(std::move(operation))
    {
    }

    void complete(std::exception_ptr error) const
    {
        if (error)
            waiter.fail(error);
        else
            waiter.complete();
    }
    bool cancelled() const
    {
        std::lock_guard lock(stateMutex);
        return cancelledFlag;
    }

    const OpenAIRealtimeOutboundTicket ticket;
    const Operation operation;
    runtime::OneShot<void> waiter;
    runtime::Task<void> task;  // strand only
    mutable std::mutex stateMutex;
    bool cancelledFlag = false;
};

bool OpenAIRealtimeOutboundEgressGate::beginEgress(OpenAIRealtimeOutboundTicket ticket,
                                                   runtime::BootClock::time_point deadline)
{
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    if (invalidated_ || ticket.generation != generation_ || activeTicket_ != ticket || egressBegun_ || now >= deadline)
        return false;
    egressBegun_ = true;
    inFlightEgress_.insert(ticket);
    return true;
}

bool OpenAIRealtimeOutboundEgressGate::endEgress(OpenAIRealtimeOutboundTicket ticket)
{
    std::lock_guard lock(mutex_);
    return inFlightEgress_.erase(ticket) == 1 && inFlightEgress_.empty() && !activeTicket_;
}

void OpenAIRealtimeOutboundEgressGate::invalidate()
{
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    activeTicket_.reset();
    egressBegun_ = false;
    inFlightEgress_.clear();
}

bool OpenAIRealtimeOutboundEgressGate::idle() const
{
    std::lock_guard lock(mutex_);
    return inFlightEgress_.empty();
}

void OpenAIRealtimeOutboundEgressGate::setActive(OpenAIRealtimeOutboundTicket ticket)
{
    std::lock_guard lock(mutex_);
    activeTicket_ = ticket;
    egressBegun_ = false;
}

void OpenAIRealtimeOutboundEgressGate::clearActive(OpenAIRealtimeOutboundTicket ticket)
{
    std::lock_guard lock(mutex_);
    if (activeTicket_ == ticket) {
        activeTicket_.reset();
        egressBegun_ = false;
    }
}

OpenAIRealtimeOutboundSerializer::OpenAIRealtimeOutboundSerializer(runtime::Executor executor, std::int64_t generation,
                                                                   std::shared_ptr<runtime::Clock> clock)
    : Actor(executor), executor_(std::move(executor)), generation_(generation),
      egressGate_(std::make_shared<OpenAIRealtimeOutboundEgressGate>(generation, std::move(clock)))
{
}

std::shared_ptr<OpenAIRealtimeOutboundSerializer>
OpenAIRealtimeOutboundSerializer::make(runtime::Executor executor, std::int64_t generation,
                                       std::shared_ptr<runtime::Clock> clock)
{
    return std::shared_ptr<OpenAIRealtimeOutboundSerializer>(
        new OpenAIRealtimeOutboundSerializer(std::move(executor), generation, std::move(clock)));
}

runtime::Awaitable<void> OpenAIRealtimeOutboundSerializer::submit(OpenAIRealtimeOutboundTicket ticket,
                                                                  Operation operation)
{
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (runtime::isCancelled(state))
        throw runtime::CancellationError{};
    auto self = shared_from_this();
    auto registering =
        onStrand([self, ticket,
                  operation = std::move(operation)]() mutable -> runtime::Awaitable<std::shared_ptr<Registration>> {
            co_return self->registerLocked(ticket, std::move(operation));
        });
    const auto registration = co_await std::move(registering);
    try {
        auto waiting = registration->waiter.wait();
        co_await std::move(waiting);
    } catch (...) {
        const auto error = std::current_exception();
        if (!runtime::isCancellation(error))
            throw;
        // The submitter gives up at once; the serializer skips or stops the registration later.
        {
            std::lock_guard lock(registration->stateMutex);
            registration->cancelledFlag = true;
        }
        registration->waiter.fail(abandoned());
        std::weak_ptr<OpenAIRealtimeOutboundSerializer> weak = self;
        runtime::Task<void>::spawn(executor_, [weak, ticket]() -> runtime::Awaitable<void> {
            if (auto serializer = weak.lock()) {
                auto cancelling = serializer->cancel(ticket);
                co_await std::move(cancelling);
            }
        });
        std::rethrow_exception(abandoned());
    }
}

std::shared_ptr<OpenAIRealtimeOutboundSerializer::Registration>
OpenAIRealtimeOutboundSerializer::registerLocked(OpenAIRealtimeOutboundTicket ticket, Operation operation)
{
    assertOnStrand();
    if (ticket.generation != generation_ || invalidated_ || ticket.sequence < nextSequence_ ||
        skippedSequences_.contains(ticket.sequence) || pending_.contains(ticket.sequence) ||
        (active_ && active_->ticket.sequence == ticket.sequence))
        std::rethrow_exception(abandoned());
    if (pending_.size() + (active_ ? 1 : 0) >= maxPending)
        throw ProviderOperationFailure(ModelProviderFailureCode::backlogExceeded, ProviderRetryDisposition::permanent,
                                       ProviderOutcomeCertainty::knownFailure);
    auto registration = std::make_shared<Registration>(ticket, std::move(operation));
    pending_.emplace(ticket.sequence, registration);
    startNext();
    return registration;
}

runtime::Awaitable<void> OpenAIRealtimeOutboundSerializer::cancel(OpenAIRealtimeOutboundTicket ticket)
{
    auto self = shared_from_this();
    auto cancelling = onStrand([self, ticket]() -> runtime::Awaitable<void> {
        self->cancelOnStrand(ticket);
        co_return;
    });
    co_await std::move(cancelling);
}

runtime::Awaitable<void> OpenAIRealtimeOutboundSerializer::invalidate()
{
    auto self = shared_from_this();
    auto invalidating = onStrand([self]() -> runtime::Awaitable<void> {
        if (self->invalidated_)
            co_return;
        self->invalidated_ = true;
        self->egressGate_->invalidate();
        if (auto active = std::exchange(self->active_, nullptr)) {
            active->task.cancel();
            active->complete(abandoned());
        }
        for (auto& [sequence, registration] : std::exchange(self->pending_, {})) {
            registration->task.cancel();
            registration->complete(abandoned());
        }
        self->skippedSequences_.clear();
    });
    co_await std::move(invalidating);
}

runtime::Awaitable<void> OpenAIRealtimeOutboundSerializer::startNextIfIdle()
{
    auto self = shared_from_this();
    auto starting = onStrand([self]() -> runtime::Awaitable<void> {
        self->startNext();
        co_return;
    });
    co_await std::move(starting);
}

void OpenAIRealtimeOutboundSerializer::skipSkipped()
{
    while (skippedSequences_.erase(nextSequence_) == 1)
        ++nextSequence_;
}

void OpenAIRealtimeOutboundSerializer::startNext()
{
    assertOnStrand();
    if (invalidated_ || active_ || !egressGate_->idle())
        return;
    skipSkipped();
    std::shared_ptr<Registration> next;
    while (!next) {
        const auto found = pending_.find(nextSequence_);
        if (found == pending_.end())
            return;
        auto registration = std::move(found->second);
        pending_.erase(found);
        if (!registration->cancelled()) {
            next = std::move(registration);
            break;
        }
        registration->complete(abandoned());
        ++nextSequence_;
        skipSkipped();
    }
    active_ = next;
    egressGate_->setActive(next->ticket);
    std::weak_ptr<OpenAIRealtimeOutboundSerializer> weak = shared_from_this();
    // Its own task on the pool, never on this strand: the operation awaits other actors.
    next->task = runtime::Task<void>::spawn(executor_, [weak, next]() { return run(weak, next); });
}

void OpenAIRealtimeOutboundSerializer::cancelOnStrand(OpenAIRealtimeOutboundTicket ticket)
{
    assertOnStrand();
    if (ticket.generation != generation_ || invalidated_)
        return;
    if (active_ && active_->ticket == ticket) {
        auto active = std::exchange(active_, nullptr);
        active->task.cancel();
        // A send already claimed stays in flight until its endEgress: nothing new starts before.
        egressGate_->clearActive(ticket);
        active->complete(abandoned());
        ++nextSequence_;
        skipSkipped();
        startNext();
        return;
    }
    if (const auto found = pending_.find(ticket.sequence); found != pending_.end()) {
        found->second->complete(abandoned());
        pending_.erase(found);
    }
    if (ticket.sequence >= nextSequence_)
        skippedSequences_.insert(ticket.sequence);
    skipSkipped();
    startNext();
}

void OpenAIRealtimeOutboundSerializer::finish(const std::shared_ptr<Registration>& registration,
                                              std::exception_ptr error)
{
    assertOnStrand();
    if (active_ != registration)
        return;
    active_.reset();
    egressGate_->clearActive(registration->ticket);
    ++nextSequence_;
    registration->complete(error);
    startNext();
}

runtime::Awaitable<void> OpenAIRealtimeOutboundSerializer::run(std::weak_ptr<OpenAIRealtimeOutboundSerializer> weak,
                                                               std::shared_ptr<Registration> registration)
{
    std::exception_ptr error;
    bool mayRun = false;
    try {
        auto serializer = weak.lock();
        if (!serializer)
            co_return;
        auto checking = serializer->onStrand([serializer, registration]() -> runtime::Awaitable<bool> {
            co_return !serializer->invalidated_ && serializer->active_ == registration && !registration->cancelled();
        });
        serializer.reset();
        mayRun = co_await std::move(checking);
        if (!mayRun)
            error = abandoned();
    } catch (...) {
        error = runtime::normalizeCancellation(std::current_exception());
    }
    if (mayRun) {
        try {
            auto operation = registration->operation();
            co_await std::move(operation);
        } catch (...) {
            error = runtime::normalizeCancellation(std::current_exception());
        }
    }
    auto serializer = weak.lock();
    if (!serializer)
        co_return;
    auto finishing = runtime::withThrowIfCancelledOff(
        serializer->onStrand([serializer, registration, error]() -> runtime::Awaitable<void> {
            serializer->finish(registration, error);
            co_return;
        }));
    co_await std::move(finishing);
}

}  // namespace velmora::providers::openai
