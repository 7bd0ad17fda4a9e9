#include "screen/capture/system_screen_capture_service.hpp"

#include "core/wait/bounded_wait.hpp"
#include "platform/json/json.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>

namespace velmora::screen {

namespace {

constexpr std::array errorNames{
    std::pair{ScreenCaptureErrorCode::displayUnavailable, std::string_view{"displayUnavailable"}},
    std::pair{ScreenCaptureErrorCode::permissionDenied, std::string_view{"permissionDenied"}},
    std::pair{ScreenCaptureErrorCode::startTimedOut, std::string_view{"startTimedOut"}},
    std::pair{ScreenCaptureErrorCode::streamUnavailable, std::string_view{"streamUnavailable"}},
};

std::string errorName(ScreenCaptureErrorCode code)
{
    for (const auto& [value, name] : errorNames) {
        if (value == code)
            return std::string(name);
    }
    return "unknown";
}

WindowIDs windowSet(const std::vector<std::uint32_t>& windows) { return WindowIDs(windows.begin(), windows.end()); }

}  // namespace

ScreenCaptureError::ScreenCaptureError(ScreenCaptureErrorCode code)
    : std::runtime_error("screen capture: " + errorName(code)), code_(code)
{
}

StreamConfiguration makeStreamConfiguration(const Rect& rect, double pixelScale)
{
    StreamConfiguration configuration;
    configuration.sourceRect = rect;
    configuration.scale = pixelScale > 1.0 ? pixelScale : 1.0;
    // A size that is not finite or beyond any screen is 0, not an undefined conversion; the backend
    // refuses such a region.
    const auto pixels = [&](double points) {
        const double value = std::round(configuration.scale * points);
        return std::isfinite(value) && std::abs(value) < 1e15 ? static_cast<std::int64_t>(value) : 0;
    };
    configuration.width = pixels(rect.width);
    configuration.height = pixels(rect.height);
    return configuration;
}

std::shared_ptr<SystemScreenCaptureService>
SystemScreenCaptureService::make(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                 std::shared_ptr<ScreenCaptureBackend> backend, double startDeadlineSeconds,
                                 double stopDeadlineSeconds)
{
    return std::shared_ptr<SystemScreenCaptureService>(new SystemScreenCaptureService(
        std::move(executor), std::move(clock), std::move(backend), startDeadlineSeconds, stopDeadlineSeconds));
}

SystemScreenCaptureService::SystemScreenCaptureService(runtime::Executor executor,
                                                       std::shared_ptr<runtime::Clock> clock,
                                                       std::shared_ptr<ScreenCaptureBackend> backend,
                                                       double startDeadlineSeconds, double stopDeadlineSeconds)
    : runtime::Actor(executor), executor_(executor), clock_(std::move(clock)), backend_(std::move(backend)),
      startDeadlineSeconds_(startDeadlineSeconds), stopDeadlineSeconds_(stopDeadlineSeconds)
{
    // The refresh operations hold what they use, not the service.
    auto prepare = [executor, clock = clock_,
                    backend = backend_](ScreenCaptureFilterRefreshContext context,
                                        WindowIDs windows) -> runtime::Awaitable<std::optional<PreparedCaptureFilter>> {
        auto work = backend->prepare(context.region.displayID, std::move(windows));
        std::function<void()> onTimeout;
        std::optional<PreparedCaptureFilter> prepared;
        try {
            prepared = co_await core::BoundedWait::value<PreparedCaptureFilter>(
                executor, *clock, context.deadlineSeconds, std::move(onTimeout), std::move(work));
        } catch (...) {
            prepared.reset();
        }
        co_return prepared;
    };
    auto apply = [executor, clock = clock_](ScreenCaptureFilterRefreshContext context,
                                            PreparedCaptureFilter prepared) -> runtime::Awaitable<void> {
        auto work = context.stream->updateFilter(std::move(prepared));
        std::function<void()> onTimeout;
        try {
            co_await core::BoundedWait::value<void>(executor, *clock, context.deadlineSeconds, std::move(onTimeout),
                                                    std::move(work));
        } catch (...) {
        }
    };
    reconciler_ = ScreenCaptureExclusionReconciler::make(executor, std::move(prepare), std::move(apply));
}

runtime::Awaitable<FrameStream> SystemScreenCaptureService::start(ScreenRegion region,
                                                                  std::vector<std::uint32_t> excludingWindowIDs)
{
    return onStrand([self = shared_from_this(), region, windows = windowSet(excludingWindowIDs)]() mutable {
        return self->startBody(region, std::move(windows));
    });
}

runtime::Awaitable<FrameStream> SystemScreenCaptureService::startBody(ScreenRegion region, WindowIDs windows)
{
    // A start runs to its end even for a caller that gave up, so that a stream it made is kept or
    // stopped, never lost.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const std::uint64_t generation = ++lifecycleGeneration_;
    auto [startRevision, startSet] = co_await reconciler_->resetForStart(std::move(windows));
    co_await stopActiveStream();
    if (lifecycleGeneration_ != generation)
        throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);

    auto preparation = backend_->prepare(region.displayID, startSet);
    std::function<void()> onTimeout;
    auto prepared = co_await core::BoundedWait::value<PreparedCaptureFilter>(
        executor_, *clock_, startDeadlineSeconds_, std::move(onTimeout), std::move(preparation));
    if (lifecycleGeneration_ != generation)
        throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);
    if (!prepared)
        throw ScreenCaptureError(ScreenCaptureErrorCode::startTimedOut);

    const StreamConfiguration configuration = makeStreamConfiguration(region.rect, prepared->pixelScale);
    auto mailbox = std::make_shared<FrameMailbox>();
    auto output = std::make_shared<FrameOutput>(region.epoch, mailbox);
    std::shared_ptr<ScreenCaptureStream> stream;
    try {
        stream = backend_->makeStream(*prepared, configuration, output);
    } catch (...) {
        stream.reset();
    }
    if (!stream) {
        mailbox->finish();
        throw ScreenCaptureError(ScreenCaptureErrorCode::streamUnavailable);
    }

    auto starting = stream->start();
    std::function<void()> onStartTimeout;
    std::optional<bool> started;
    try {
        started = co_await core::BoundedWait::value<bool>(executor_, *clock_, startDeadlineSeconds_,
                                                          std::move(onStartTimeout), std::move(starting));
    } catch (...) {
        started = false;
    }
    std::optional<ScreenCaptureErrorCode> failure;
    if (lifecycleGeneration_ != generation)
        failure = ScreenCaptureErrorCode::streamUnavailable;
    else if (!started)
        failure = ScreenCaptureErrorCode::startTimedOut;
    else if (!*started)
        failure = ScreenCaptureErrorCode::streamUnavailable;
    if (failure) {
        output->invalidate();
        mailbox->finish();
        stopInBackground(std::move(stream));
        throw ScreenCaptureError(*failure);
    }

    stream_ = stream;
    output_ = output;
    mailbox_ = mailbox;
    ScreenCaptureFilterRefreshContext context{stream, region, startDeadlineSeconds_};
    co_await reconciler_->activate(std::move(context), startRevision);
    co_return FrameStream(std::move(mailbox));
}

runtime::Awaitable<void> SystemScreenCaptureService::updateExclusions(std::vector<std::uint32_t> windowIDs)
{
    return onStrand([self = shared_from_this(), windows = windowSet(windowIDs)]() mutable -> runtime::Awaitable<void> {
        co_await self->reconciler_->request(std::move(windows));
    });
}

runtime::Awaitable<void> SystemScreenCaptureService::stop()
{
    return onStrand([self = shared_from_this()] { return self->stopBody(); });
}

runtime::Awaitable<void> SystemScreenCaptureService::stopBody()
{
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    ++lifecycleGeneration_;
    co_await reconciler_->deactivate();
    co_await stopActiveStream();
}

runtime::Awaitable<bool> SystemScreenCaptureService::isCapturing()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<bool> { co_return self->stream_ != nullptr; });
}

runtime::Awaitable<void> SystemScreenCaptureService::stopActiveStream()
{
    // Every field is cleared before the wait, so what runs on the actor meanwhile finds it idle.
    auto stream = std::exchange(stream_, nullptr);
    if (auto output = std::exchange(output_, nullptr))
        output->invalidate();
    if (auto mailbox = std::exchange(mailbox_, nullptr))
        mailbox->finish();
    if (!stream)
        co_return;
    auto stopping = stream->stop();
    std::function<void()> onTimeout;
    try {
        co_await core::BoundedWait::value<void>(executor_, *clock_, stopDeadlineSeconds_, std::move(onTimeout),
                                                std::move(stopping));
    } catch (...) {
    }
}

void SystemScreenCaptureService::stopInBackground(std::shared_ptr<ScreenCaptureStream> stream)
{
    runtime::Task<void>::spawn(executor_,
                               [stream = std::move(stream), executor = executor_, clock = clock_,
                                seconds = stopDeadlineSeconds_]() -> runtime::Awaitable<void> {
                                   auto stopping = stream->stop();
                                   std::function<void()> onTimeout;
                                   try {
                                       co_await core::BoundedWait::value<void>(
                                           executor, *clock, seconds, std::move(onTimeout), std::move(stopping));
                                   } catch (...) {
                                   }
                               });
}

}  // namespace velmora::screen
