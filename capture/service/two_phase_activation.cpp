// The capture service's two-phase path: a producer is prepared (started, its audio held back by
// an activation gate) and then activated under a source-control lease; at a switch the old
// producer is shut out and a boundary marker put into the stream before the new one is prepared.

#include "capture/service/system_capture_service.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <variant>

namespace velmora::capture {

void SystemCaptureService::checkTwoPhaseWiring() const
{
    if (!configuration_.generationGate || !configuration_.makeSourceProducer)
        throw CaptureError::captureSetupFailed(captureText::controlGateMissing);
}

bool SystemCaptureService::preparedMatches(const PreparedProducerToken& token) const
{
    return preparedToken_ && *preparedToken_ == token && preparedActivationGate_ && preparedProducer_;
}

runtime::Awaitable<PreparedProducerToken> SystemCaptureService::prepareInitialProducer(CaptureRecipe recipe,
                                                                                       SourceControlCommitLease lease)
{
    return onStrand([self = shared_from_this(), recipe = std::move(recipe),
                     lease]() mutable -> runtime::Awaitable<PreparedProducerToken> {
        self->checkTwoPhaseWiring();
        if (!self->runtime_.isNone() || self->preparedToken_ || self->producer_) {
            throw CaptureError::captureSetupFailed(captureText::alreadyPreparedOrActive);
        }
        self->throwWhenTooManyAbandoned();
        co_return co_await self->prepareProducer(std::move(recipe), lease);
    });
}

runtime::Awaitable<PreparedProducerToken> SystemCaptureService::prepareSwitchProducer(CaptureRecipe recipe,
                                                                                      SourceControlCommitLease lease)
{
    return onStrand([self = shared_from_this(), recipe = std::move(recipe),
                     lease]() mutable -> runtime::Awaitable<PreparedProducerToken> {
        self->checkTwoPhaseWiring();
        if (self->preparedToken_)
            throw CaptureError::captureSetupFailed(captureText::alreadyPrepared);
        if (const auto* active = self->runtime_.producerActive(); active && active->gateOpen) {
            throw CaptureError::captureSetupFailed(captureText::oldGateStillOpen);
        }
        co_return co_await self->prepareProducer(std::move(recipe), lease);
    });
}

runtime::Awaitable<PreparedProducerToken> SystemCaptureService::prepareProducer(CaptureRecipe recipe,
                                                                                SourceControlCommitLease lease)
{
    // A producer that starts must end prepared or stopped, even for a caller that gave up.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    checkTwoPhaseWiring();
    throwWhenTooManyAbandoned();

    const PreparedProducerToken token{lease.kind, platform::randomUuid(), lease.fromAssignmentID,
                                      lease.targetAssignmentID};
    const CaptureRuntimeState previous = runtime_;
    runtime_ = CaptureRuntimeState{CaptureRuntimeState::Prepared{lease.targetAssignmentID, true}};
    preparedToken_ = token;

    auto gate = std::make_shared<ProducerActivationGate>(configuration_.generationGate);

    // An initial start gets a stream of its own; a switch or rebind feeds the stream the pipeline
    // already reads, and hands out an empty, finished one.
    const bool shared = lease.kind != SourceControlOperationKind::initialStart && chunkContinuation_.has_value();
    std::optional<ChunkStream> stream;
    std::optional<ChunkContinuation> continuation;
    if (shared) {
        auto [empty, emptyEnd] = ChunkStream::make(runtime::BufferingPolicy::unbounded());
        emptyEnd.finish();
        stream.emplace(std::move(empty));
        continuation = *chunkContinuation_;
    } else {
        auto [fresh, freshEnd] = makeChunkStream();
        stream.emplace(std::move(fresh));
        continuation = std::move(freshEnd);
    }
    const std::uint64_t sharedStreamID = shared ? chunkStreamID_ : 0;
    preparedContinuationIsShared_ = shared;

    CaptureProducer::ChunkHandler onChunk = [gate, end = *continuation](AudioChunk chunk) {
        gate->deliverChunk([&] { end.yield(std::move(chunk)); });
    };
    CaptureProducer::DeviceEventHandler onDeviceEvent = [gate,
                                                         events = deviceEventsContinuation_](CaptureDeviceEvent event) {
        std::optional<std::string> interruption;
        if (event.kind == CaptureDeviceEvent::Kind::interrupted)
            interruption = event.text;
        gate->deliverDeviceEvent(std::move(interruption), [&] { events.yield(std::move(event)); });
    };

    auto producer = configuration_.makeSourceProducer(recipe);
    auto outcome = co_await raceStart(producer, std::move(onChunk), std::move(onDeviceEvent));

    // A stop (or an abandon) may have cleared this preparation while the producer started; a
    // newer preparation may even hold the fields now. Only this preparation's own state is touched.
    const bool stillPrepared = preparedToken_ == token;
    const auto fail = [&] {
        gate->invalidate();
        if (!shared)
            continuation->finish();
        if (stillPrepared)
            clearPreparedState(previous);
    };
    if (!outcome) {
        fail();
        throw CaptureError::captureSetupFailed(captureText::startTimedOut);
    }
    if (*outcome) {
        fail();
        std::rethrow_exception(*outcome);
    }
    if (!stillPrepared) {
        // Nothing can activate or abandon this producer any more: stop it rather than leave it
        // running unseen.
        log::info(log::Category::capture, "event=preparedProducerOrphaned");
        fail();
        co_await raceStop(std::move(producer));
        throw CaptureError::captureSetupFailed(captureText::stoppedWhileStarting);
    }

    preparedProducer_ = std::move(producer);
    preparedActivationGate_ = std::move(gate);
    preparedStream_ = std::move(stream);
    preparedContinuation_ = std::move(continuation);
    preparedContinuationIsShared_ = shared;
    preparedSharedStreamID_ = sharedStreamID;
    co_return token;
}

void SystemCaptureService::clearPreparedState(std::optional<CaptureRuntimeState> restoring)
{
    assertOnStrand();
    preparedToken_.reset();
    preparedProducer_.reset();
    preparedActivationGate_.reset();
    preparedStream_.reset();
    preparedContinuation_.reset();
    preparedContinuationIsShared_ = false;
    if (runtime_.prepared())
        runtime_ = restoring.value_or(CaptureRuntimeState{});
}

std::int64_t SystemCaptureService::activationGuard(const SourceControlCommitLease& lease, ProducerActivationGate& gate)
{
    auto& controlGate = *configuration_.generationGate;
    std::optional<std::variant<std::int64_t, std::string>> answer;
    {
        std::lock_guard guard(controlGate.lock());
        answer = controlGate.guarded(lease, [&]() -> std::variant<std::int64_t, std::string> {
            const std::int64_t generation = controlGate.captureInterruptionGeneration();
            if (auto interruption = gate.activate(lease.targetAssignmentID, generation))
                return std::move(*interruption);
            return generation;
        });
    }
    if (!answer)
        throw CaptureError::captureSetupFailed(captureText::leaseRejected);
    if (auto* interruption = std::get_if<std::string>(&*answer))
        throw CaptureError::captureSetupFailed(*interruption);
    return std::get<std::int64_t>(*answer);
}

runtime::Awaitable<ChunkStream> SystemCaptureService::activatePreparedProducer(PreparedProducerToken token,
                                                                               SourceControlCommitLease lease)
{
    return onStrand([self = shared_from_this(), token, lease]() -> runtime::Awaitable<ChunkStream> {
        if (!self->configuration_.generationGate)
            throw CaptureError::captureSetupFailed(captureText::controlGateMissing);
        if (!self->preparedMatches(token) || !self->preparedStream_)
            throw CaptureError::captureSetupFailed(captureText::noMatchingPrepared);
        const std::int64_t generation = self->activationGuard(lease, *self->preparedActivationGate_);

        self->producer_ = std::exchange(self->preparedProducer_, nullptr);
        self->producerGate_.reset();
        self->chunkContinuation_ = self->preparedContinuation_;
        if (!self->preparedContinuationIsShared_)
            self->chunkStreamID_ = ++self->nextStreamID_;
        self->runtime_ =
            CaptureRuntimeState{CaptureRuntimeState::ProducerActive{lease.targetAssignmentID, generation, true}};
        self->preparedToken_.reset();
        ChunkStream stream = std::move(*self->preparedStream_);
        self->preparedStream_.reset();
        co_return std::move(stream);
    });
}

runtime::Awaitable<void> SystemCaptureService::activateSwitchedProducer(PreparedProducerToken token,
                                                                        SourceControlCommitLease lease)
{
    return onStrand([self = shared_from_this(), token, lease]() -> runtime::Awaitable<void> {
        if (!self->configuration_.generationGate)
            throw CaptureError::captureSetupFailed(captureText::controlGateMissing);
        if (!self->preparedMatches(token))
            throw CaptureError::captureSetupFailed(captureText::noMatchingPrepared);
        // A producer prepared on a stream of its own would feed a stream nobody reads while the
        // switch reports success: only one that feeds the pipeline's current stream may go live.
        if (!self->preparedContinuationIsShared_ || !self->chunkContinuation_ ||
            self->preparedSharedStreamID_ != self->chunkStreamID_) {
            throw CaptureError::captureSetupFailed(captureText::noMatchingPrepared);
        }
        const std::int64_t generation = self->activationGuard(lease, *self->preparedActivationGate_);

        auto old = std::exchange(self->producer_, std::exchange(self->preparedProducer_, nullptr));
        self->producerGate_.reset();
        self->runtime_ =
            CaptureRuntimeState{CaptureRuntimeState::ProducerActive{lease.targetAssignmentID, generation, true}};
        self->preparedToken_.reset();
        self->preparedStream_.reset();
        // The old producer's audio was shut out when it was closed for the switch.
        if (old)
            co_await self->raceStop(std::move(old));
    });
}

runtime::Awaitable<void> SystemCaptureService::closeActiveProducerForSwitch(std::int64_t boundaryID)
{
    return onStrand([self = shared_from_this(), boundaryID]() -> runtime::Awaitable<void> {
        if (self->preparedActivationGate_)
            self->preparedActivationGate_->invalidate();
        if (auto* active = self->runtime_.producerActive())
            active->gateOpen = false;
        if (self->producerGate_)
            self->producerGate_->setInactive();
        if (self->chunkContinuation_)
            self->chunkContinuation_->yield(makeBoundaryMarker(boundaryID));
        co_return;
    });
}

runtime::Awaitable<void> SystemCaptureService::abandonPreparedProducer(PreparedProducerToken token)
{
    return onStrand([self = shared_from_this(), token]() -> runtime::Awaitable<void> {
        if (!self->preparedToken_ || *self->preparedToken_ != token)
            co_return;
        auto producer = std::exchange(self->preparedProducer_, nullptr);
        if (self->preparedActivationGate_)
            self->preparedActivationGate_->invalidate();
        if (!self->preparedContinuationIsShared_ && self->preparedContinuation_)
            self->preparedContinuation_->finish();
        self->clearPreparedState(std::nullopt);
        if (producer)
            co_await self->raceStop(std::move(producer));
    });
}

}  // namespace velmora::capture
