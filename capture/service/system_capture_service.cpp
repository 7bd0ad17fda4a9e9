#include "capture/service/system_capture_service.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora::capture {

namespace {

// The platform's most distant past date, so that a marker never reads as captured audio.
constexpr double distantPastSecondsSinceReference = -63114076800.0;
constexpr std::size_t newestChunksKept = 100;

}  // namespace

AudioChunk makeBoundaryMarker(std::int64_t boundaryID)
{
    AudioChunk marker;
    marker.timestamp = Date{distantPastSecondsSinceReference};
    marker.drainBoundaryID = boundaryID;
    return marker;
}

std::pair<ChunkStream, ChunkStream::Continuation> makeChunkStream()
{
    return ChunkStream::make(runtime::BufferingPolicy::newest(newestChunksKept),
                             [](const AudioChunk& chunk) { return chunk.drainBoundaryID.has_value(); });
}

std::shared_ptr<SystemCaptureService> SystemCaptureService::make(runtime::Executor executor,
                                                                 std::shared_ptr<runtime::Clock> clock,
                                                                 Configuration configuration)
{
    return std::shared_ptr<SystemCaptureService>(
        new SystemCaptureService(std::move(executor), std::move(clock), std::move(configuration)));
}

SystemCaptureService::SystemCaptureService(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                           Configuration configuration)
    : runtime::Actor(std::move(executor)), clock_(std::move(clock)), configuration_(std::move(configuration)),
      blockingPool_(std::make_unique<runtime::BlockingPool>(
          static_cast<std::size_t>(std::max<std::int64_t>(configuration_.abandonedOpsLimit, 1)) + 1)),
      defaultInputRelay_(std::make_shared<DefaultInputListenerRelay>())
{
    auto [events, continuation] = DeviceEventStream::make(runtime::BufferingPolicy::unbounded());
    deviceEvents_ = std::move(events);
    deviceEventsContinuation_ = std::move(continuation);
}

// ---- deadline races -----------------------------------------------------------------------------

std::function<void()> SystemCaptureService::decrementOnActor()
{
    return [weak = weak_from_this(), strand = strand()] {
        boost::asio::post(strand, [weak] {
            if (auto self = weak.lock())
                --self->outstandingAbandoned_;
        });
    };
}

void SystemCaptureService::throwWhenTooManyAbandoned() const
{
    assertOnStrand();
    if (outstandingAbandoned_ >= configuration_.abandonedOpsLimit)
        throw CaptureError::captureSetupFailed(captureText::tooManyAbandoned);
}

runtime::Awaitable<std::optional<std::exception_ptr>>
SystemCaptureService::raceStart(std::shared_ptr<CaptureProducer> producer, CaptureProducer::ChunkHandler onChunk,
                                CaptureProducer::DeviceEventHandler onDeviceEvent)
{
    std::function<std::exception_ptr()> operation = [producer, onChunk = std::move(onChunk),
                                                     onDeviceEvent =
                                                         std::move(onDeviceEvent)]() mutable -> std::exception_ptr {
        try {
            producer->start(std::move(onChunk), std::move(onDeviceEvent));
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    std::function<void(std::exception_ptr)> onLate = [producer,
                                                      decrement = decrementOnActor()](std::exception_ptr error) {
        // Nobody will ever stop a producer whose start came back after its deadline: stop it here.
        if (!error)
            producer->stop();
        decrement();
    };
    auto racing = runtime::raceBlocking<std::exception_ptr>(
        *blockingPool_, *clock_, configuration_.producerStartTimeout, std::move(operation), std::move(onLate));
    auto outcome = co_await std::move(racing);
    if (!outcome) {
        ++outstandingAbandoned_;
        log::warning(log::Category::capture, "event=producerStartAbandoned outstanding={}", outstandingAbandoned_);
    }
    co_return outcome;
}

runtime::Awaitable<void> SystemCaptureService::raceStop(std::shared_ptr<CaptureProducer> producer)
{
    std::function<std::monostate()> operation = [producer] {
        producer->stop();
        return std::monostate{};
    };
    std::function<void(std::monostate)> onLate = [decrement = decrementOnActor()](std::monostate) { decrement(); };
    auto racing = runtime::raceBlocking<std::monostate>(*blockingPool_, *clock_, configuration_.producerStopTimeout,
                                                        std::move(operation), std::move(onLate));
    auto outcome = co_await std::move(racing);
    if (!outcome) {
        ++outstandingAbandoned_;
        log::warning(log::Category::capture, "event=producerStopAbandoned outstanding={}", outstandingAbandoned_);
    }
}

// ---- simple path --------------------------------------------------------------------------------

runtime::Awaitable<ChunkStream> SystemCaptureService::start(AudioSource source)
{
    return onStrand([self = shared_from_this(), source] { return self->startBody(source); });
}

runtime::Awaitable<ChunkStream> SystemCaptureService::startBody(AudioSource source)
{
    // A producer that starts must end installed or stopped, even for a caller that gave up.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (currentSource_)
        throw CaptureError::captureSetupFailed(captureText::alreadyCapturing);
    currentSource_ = source;
    const auto epoch = ++captureEpoch_;

    auto [stream, continuation] = makeChunkStream();
    std::optional<StartedProducer> started;
    std::exception_ptr error;
    try {
        started = co_await startProducer(source, continuation);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (captureEpoch_ == epoch)
            currentSource_.reset();
        std::rethrow_exception(error);
    }
    if (captureEpoch_ != epoch) {
        // A stop (and perhaps a newer start) came while this producer started: it must not replace
        // whatever runs now.
        continuation.finish();
        co_await discard(std::move(*started));
        throw CaptureError::captureSetupFailed(captureText::stoppedWhileStarting);
    }
    install(std::move(*started));
    chunkContinuation_ = continuation;
    chunkStreamID_ = ++nextStreamID_;
    co_return std::move(stream);
}

runtime::Awaitable<SystemCaptureService::StartedProducer>
SystemCaptureService::startProducer(AudioSource source, ChunkContinuation continuation)
{
    throwWhenTooManyAbandoned();
    auto gate = std::make_shared<ProducerGate>();
    CaptureProducer::ChunkHandler onChunk = [gate, continuation](AudioChunk chunk) {
        gate->deliverWhileActive([&] { continuation.yield(std::move(chunk)); });
    };
    CaptureProducer::DeviceEventHandler onDeviceEvent = [gate,
                                                         events = deviceEventsContinuation_](CaptureDeviceEvent event) {
        gate->deliverWhileActive([&] { events.yield(std::move(event)); });
    };

    auto producer = configuration_.makeProducer(source);
    auto outcome = co_await raceStart(producer, std::move(onChunk), std::move(onDeviceEvent));
    if (!outcome) {
        gate->setInactive();
        throw CaptureError::captureSetupFailed(captureText::startTimedOut);
    }
    if (*outcome) {
        gate->setInactive();
        std::rethrow_exception(*outcome);
    }
    co_return StartedProducer{std::move(producer), std::move(gate)};
}

void SystemCaptureService::install(StartedProducer started)
{
    assertOnStrand();
    producer_ = std::move(started.producer);
    producerGate_ = std::move(started.gate);
}

runtime::Awaitable<void> SystemCaptureService::discard(StartedProducer late)
{
    late.gate->setInactive();
    co_await raceStop(std::move(late.producer));
}

runtime::Awaitable<void> SystemCaptureService::stopActiveProducer()
{
    if (producerGate_) {
        producerGate_->setInactive();
        producerGate_.reset();
    }
    auto producer = std::exchange(producer_, nullptr);
    if (producer)
        co_await raceStop(std::move(producer));
}

runtime::Awaitable<void> SystemCaptureService::stop()
{
    return onStrand([self = shared_from_this()] { return self->stopBody(); });
}

runtime::Awaitable<void> SystemCaptureService::stopBody()
{
    // stop() never fails and always finishes: a caller cancelled while a producer's stop is
    // racing must not leave the prepared producer running with nothing left to stop it.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    currentSource_.reset();
    ++captureEpoch_;
    if (chunkContinuation_) {
        chunkContinuation_->finish();
        chunkContinuation_.reset();
    }
    if (preparedActivationGate_)
        preparedActivationGate_->invalidate();
    if (preparedContinuation_)
        preparedContinuation_->finish();

    auto prepared = std::exchange(preparedProducer_, nullptr);
    preparedActivationGate_.reset();
    preparedToken_.reset();
    preparedStream_.reset();
    preparedContinuation_.reset();
    preparedContinuationIsShared_ = false;
    runtime_ = CaptureRuntimeState{};

    co_await stopActiveProducer();
    if (prepared)
        co_await raceStop(std::move(prepared));
}

runtime::Awaitable<void> SystemCaptureService::switchSource(AudioSource to, std::int64_t boundaryID,
                                                            std::function<runtime::Awaitable<void>()> afterBoundary)
{
    return onStrand([self = shared_from_this(), to, boundaryID, afterBoundary = std::move(afterBoundary)]() mutable {
        return self->switchBody(to, boundaryID, std::move(afterBoundary));
    });
}

runtime::Awaitable<void> SystemCaptureService::switchBody(AudioSource to, std::int64_t boundaryID,
                                                          std::function<runtime::Awaitable<void>()> afterBoundary)
{
    if (!chunkContinuation_ || !currentSource_)
        throw CaptureError::captureSetupFailed(captureText::notCapturing);
    const AudioSource old = *currentSource_;
    const ChunkContinuation continuation = *chunkContinuation_;
    if (to == old)
        co_return;
    const auto epoch = ++captureEpoch_;
    const auto stillThisCapture = [&] { return chunkContinuation_ && captureEpoch_ == epoch && currentSource_ == old; };

    co_await stopActiveProducer();
    continuation.yield(makeBoundaryMarker(boundaryID));
    if (afterBoundary)
        co_await afterBoundary();
    if (!stillThisCapture())
        co_return;
    // From here a producer that starts must end installed or stopped, even for a caller that gave up.
    co_await boost::asio::this_coro::throw_if_cancelled(false);

    std::exception_ptr switchError;
    try {
        auto started = co_await startProducer(to, continuation);
        if (!stillThisCapture()) {
            co_await discard(std::move(started));
            co_return;
        }
        install(std::move(started));
        currentSource_ = to;
        co_return;
    } catch (...) {
        switchError = std::current_exception();
    }

    if (!stillThisCapture())
        std::rethrow_exception(switchError);
    bool restored = false;
    try {
        auto started = co_await startProducer(old, continuation);
        if (stillThisCapture()) {
            install(std::move(started));
        } else {
            co_await discard(std::move(started));
        }
        restored = true;
    } catch (...) {
    }
    if (!restored && stillThisCapture()) {
        log::warning(log::Category::capture, "event=switchRestoreFailed");
        currentSource_.reset();
        chunkContinuation_->finish();
        chunkContinuation_.reset();
        deviceEventsContinuation_.yield(CaptureDeviceEvent::interrupted(captureText::switchFailedUnrecoverable));
    }
    std::rethrow_exception(switchError);
}

// ---- default-input listener ---------------------------------------------------------------------

runtime::Awaitable<bool> SystemCaptureService::armDefaultInputListener(Uuid assignmentID, std::int64_t generation,
                                                                       DefaultInputChangeHandler onChange)
{
    return onStrand([self = shared_from_this(), assignmentID, generation,
                     onChange = std::move(onChange)]() mutable -> runtime::Awaitable<bool> {
        self->defaultInputRelay_->arm(assignmentID, generation, std::move(onChange));
        if (self->defaultInputListenerInstalled_)
            co_return true;
        // Installed at most once per process and never removed; the relay lives as long.
        int status = -1;
        if (self->configuration_.installDefaultInputListener) {
            status =
                self->configuration_.installDefaultInputListener([relay = self->defaultInputRelay_] { relay->fire(); });
        }
        if (status == 0) {
            self->defaultInputListenerInstalled_ = true;
            co_return true;
        }
        log::warning(log::Category::capture, "event=defaultInputListenerFailed status={}", status);
        self->defaultInputRelay_->disarm();
        co_return false;
    });
}

runtime::Awaitable<void> SystemCaptureService::deactivateDefaultInputListener()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<void> {
        self->defaultInputRelay_->disarm();
        co_return;
    });
}

// ---- observation --------------------------------------------------------------------------------

runtime::Awaitable<bool> SystemCaptureService::activeSourceShowsApplicationStream()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<bool> {
        co_return self->producer_ && self->producer_->showsApplicationStream();
    });
}

runtime::Awaitable<bool> SystemCaptureService::activeSourceUnrouted()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<bool> {
        co_return self->producer_ && self->producer_->sourceUnrouted();
    });
}

runtime::Awaitable<std::int64_t> SystemCaptureService::outstandingAbandoned()
{
    return onStrand(
        [self = shared_from_this()]() -> runtime::Awaitable<std::int64_t> { co_return self->outstandingAbandoned_; });
}

runtime::Awaitable<CaptureRuntimeState> SystemCaptureService::runtimeState()
{
    return onStrand(
        [self = shared_from_this()]() -> runtime::Awaitable<CaptureRuntimeState> { co_return self->runtime_; });
}

}  // namespace velmora::capture
