#include "engines/apple/speech/run_control.hpp"

#include "engines/apple/speech/precondition.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace velmora::engines::apple {

RunControl::RunControl(runtime::Executor executor, std::int64_t generation,
                       std::function<std::optional<platform::speech::AudioTime>()> watermarkSnapshot,
                       std::function<bool()> hasPendingHypothesis,
                       std::shared_ptr<core::TranscriptionProducerFence> producerFence)
    : Actor(std::move(executor)), generation_(generation), watermarkSnapshot_(std::move(watermarkSnapshot)),
      hasPendingHypothesis_(std::move(hasPendingHypothesis)), producerFence_(std::move(producerFence))
{
}

runtime::Awaitable<std::shared_ptr<ControlTicket>> RunControl::request(Kind kind,
                                                                       std::optional<std::int64_t> drainOperationID)
{
    return onStrand([this, self = shared_from_this(), kind,
                     drainOperationID]() -> runtime::Awaitable<std::shared_ptr<ControlTicket>> {
        if (retired_) {
            // Nothing will answer the drain: a fence drain begun for it must not stay open.
            if (kind == Kind::drain && drainOperationID)
                producerFence_->retireDrain(*drainOperationID);
            auto ticket = std::make_shared<ControlTicket>();
            ticket->finish();
            co_return ticket;
        }
        if (inFlight_ && kind == Kind::finalize)
            co_return inFlight_->ticket;
        const auto through = kind == Kind::finalize ? std::nullopt : watermarkSnapshot_();

        if (!pending_) {
            auto ticket = std::make_shared<ControlTicket>();
            pending_ = Request{kind, {}, through, ticket};
            if (drainOperationID)
                pending_->drainOperationIDs.push_back(*drainOperationID);
            startNextIfIdle();
            co_return ticket;
        }

        // A finalize adds nothing to a waiting request; a drain makes it a drain through the later time.
        if (kind == Kind::drain) {
            pending_->kind = Kind::drain;
            if (!pending_->through || (through && *through > *pending_->through)) {
                if (through)
                    pending_->through = through;
            }
            auto& ids = pending_->drainOperationIDs;
            if (drainOperationID && std::find(ids.begin(), ids.end(), *drainOperationID) == ids.end() &&
                ids.size() < maxDrainOperations) {
                ids.push_back(*drainOperationID);
            }
        }
        co_return pending_->ticket;
    });
}

runtime::Awaitable<void> RunControl::attach(std::shared_ptr<RunControlTarget> target)
{
    return onStrand([this, self = shared_from_this(), target = std::move(target)]() -> runtime::Awaitable<void> {
        if (retired_)
            co_return;
        target_ = target;
        startNextIfIdle();
    });
}

runtime::Awaitable<void> RunControl::retire()
{
    return onStrand([this, self = shared_from_this()]() -> runtime::Awaitable<void> {
        retired_ = true;
        target_.reset();
        retireRequest(pending_);
        retireRequest(inFlight_);
        co_return;
    });
}

void RunControl::retireRequest(std::optional<Request>& request)
{
    if (!request)
        return;
    for (const auto id : request->drainOperationIDs)
        producerFence_->retireDrain(id);
    request->ticket->finish();
    request.reset();
}

void RunControl::startNextIfIdle()
{
    assertOnStrand();
    if (retired_ || inFlight_ || !target_ || !pending_)
        return;
    inFlight_ = std::move(pending_);
    pending_.reset();
    // Carried out on this actor; it runs to its end even when the control retires meanwhile.
    boost::asio::co_spawn(strand(), performInFlight(shared_from_this(), *inFlight_, target_), boost::asio::detached);
}

runtime::Awaitable<void> RunControl::performInFlight(std::shared_ptr<RunControl> self, Request request,
                                                     std::shared_ptr<RunControlTarget> target)
{
    bool ok = false;
    try {
        auto finalizing = target->finalize(self->generation_, request.through);
        ok = co_await std::move(finalizing);
    } catch (...) {
        ok = false;
    }
    const bool clean = ok && (!request.through || !self->hasPendingHypothesis_());
    self->completeDrainControl(request.ticket, clean);
    self->finishInFlight(request.ticket);
}

void RunControl::completeDrainControl(const std::shared_ptr<ControlTicket>& ticket, bool clean)
{
    assertOnStrand();
    if (!inFlight_ || inFlight_->ticket != ticket)
        return;
    for (const auto id : inFlight_->drainOperationIDs)
        producerFence_->completeDrainControl(id, clean);
}

void RunControl::finishInFlight(const std::shared_ptr<ControlTicket>& ticket)
{
    assertOnStrand();
    ticket->finish();
    if (inFlight_ && inFlight_->ticket == ticket) {
        inFlight_.reset();
        startNextIfIdle();
    }
}

RunSequence::NextRun RunSequence::nextRun(std::shared_ptr<core::TranscriptionProducerFence> producerFence,
                                          std::function<bool()> hasPendingHypothesis)
{
    std::lock_guard lock(mutex_);
    if (value_ == std::numeric_limits<std::int64_t>::max())
        preconditionFailure("run generation overflow");
    const std::int64_t generation = ++value_;
    auto watermark = std::make_shared<FedWatermark>();
    auto control = std::make_shared<RunControl>(
        executor_, generation, [watermark] { return watermark->snapshot(); }, std::move(hasPendingHypothesis),
        std::move(producerFence));
    latest_.emplace(watermark, control);
    return {generation, std::move(watermark), std::move(control)};
}

}  // namespace velmora::engines::apple
