#include "screen/capture/x_screen_capture_backend.hpp"

#include "platform/screen/displays.hpp"
#include "platform/screen/region_capture_thread.hpp"
#include "runtime/blocking.hpp"
#include "runtime/one_shot.hpp"
#include "screen/capture/screen_capturing.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::screen {

namespace {

using platform::screen::ScreenPlatformError;
using platform::screen::ScreenPlatformErrorCode;

// Blocking X work on the backend's own thread, so that a hung server holds up neither the caller
// nor the worker pool. The caller waits without blocking its executor.
template <class T>
runtime::Awaitable<T> runBlocking(runtime::BlockingPool& pool, std::function<T()> work)
{
    runtime::OneShot<T> outcome;
    pool.post([done = outcome.completer(), work = std::move(work)] {
        try {
            done.complete(work());
        } catch (...) {
            done.fail(std::current_exception());
        }
    });
    co_return co_await outcome.waitUncancellable();
}

// X11 coordinates and sizes are 16-bit: a region outside them, or not finite, names no part of
// the screen, and converting it anyway would grab some other part. Nothing for such a region.
std::optional<platform::screen::GrabRequest> grabRequest(const StreamConfiguration& configuration, double pixelScale)
{
    constexpr double coordinateLimit = 32767;
    const double scale = std::isfinite(pixelScale) && pixelScale > 0 ? pixelScale : 1.0;
    const Rect source = configuration.sourceRect.standardized();
    const double values[] = {source.x * scale,
                             source.y * scale,
                             source.width * scale,
                             source.height * scale,
                             static_cast<double>(configuration.width),
                             static_cast<double>(configuration.height)};
    for (const double value : values)
        if (!std::isfinite(value) || std::abs(value) > coordinateLimit)
            return std::nullopt;
    const auto pixels = [](double value) { return static_cast<std::int32_t>(std::lround(value)); };
    return platform::screen::GrabRequest{pixels(values[0]), pixels(values[1]), pixels(values[2]),
                                         pixels(values[3]), pixels(values[4]), pixels(values[5])};
}

// Told by the capture thread, last thing, that it has let go of everything; stops wait for it.
class FinishSignal {
public:
    void finish()
    {
        std::vector<runtime::OneShot<void>> waiters;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters)
            waiter.complete();
    }

    // Nothing when it has finished already.
    std::optional<runtime::OneShot<void>> waiter()
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return std::nullopt;
        return waiters_.emplace_back();
    }

private:
    std::mutex mutex_;
    bool finished_ = false;
    std::vector<runtime::OneShot<void>> waiters_;
};

class XScreenCaptureStream final : public ScreenCaptureStream {
public:
    XScreenCaptureStream(platform::screen::RegionCaptureThread::Settings settings, WindowIDs excluded,
                         std::shared_ptr<FrameOutput> output)
        : settings_(std::move(settings)), output_(std::move(output)), excluded_(std::move(excluded))
    {
    }

    runtime::Awaitable<bool> start() override
    {
        runtime::OneShot<bool> started;
        {
            std::lock_guard lock(mutex_);
            if (thread_)
                co_return false;
            platform::screen::RegionCaptureThread::Callbacks callbacks;
            callbacks.onStarted = [started](bool ok) { started.complete(ok); };
            callbacks.onSample = [output = output_](std::int64_t status, const FrameOutput::Converter& convert) {
                output->handleSample(status, convert);
            };
            callbacks.onStopped = [output = output_] { output->handleStreamStopped(); };
            callbacks.onFinished = [finish = finish_] { finish->finish(); };
            thread_ = platform::screen::RegionCaptureThread::make(settings_, excluded_, std::move(callbacks));
        }
        thread_->start();
        co_return co_await started.wait();
    }

    runtime::Awaitable<void> stop() override
    {
        std::shared_ptr<platform::screen::RegionCaptureThread> thread;
        {
            std::lock_guard lock(mutex_);
            thread = thread_;
        }
        if (!thread)
            co_return;
        if (auto done = finish_->waiter()) {
            thread->stop();
            co_await done->wait();
        }
        // It has finished: the join only waits for the thread's last instructions.
        thread->join();
    }

    runtime::Awaitable<void> updateFilter(PreparedCaptureFilter filter) override
    {
        std::shared_ptr<platform::screen::RegionCaptureThread> thread;
        {
            std::lock_guard lock(mutex_);
            excluded_ = filter.excludedWindowIDs;
            thread = thread_;
        }
        if (thread)
            thread->setExclusions(std::move(filter.excludedWindowIDs));
        co_return;
    }

private:
    const platform::screen::RegionCaptureThread::Settings settings_;
    const std::shared_ptr<FrameOutput> output_;
    const std::shared_ptr<FinishSignal> finish_ = std::make_shared<FinishSignal>();
    std::mutex mutex_;
    WindowIDs excluded_;
    std::shared_ptr<platform::screen::RegionCaptureThread> thread_;
};

}  // namespace

XScreenCaptureBackend::XScreenCaptureBackend() : XScreenCaptureBackend(Options{}) { }

XScreenCaptureBackend::XScreenCaptureBackend(Options options)
    : options_(std::move(options)), blocking_(std::make_shared<runtime::BlockingPool>(1))
{
}

runtime::Awaitable<PreparedCaptureFilter> XScreenCaptureBackend::prepare(std::uint32_t displayID, WindowIDs excluded)
{
    std::function<PreparedCaptureFilter()> work = [options = options_, displayID, excluded = std::move(excluded)] {
        std::vector<platform::screen::DisplayInfo> displays;
        try {
            displays = platform::screen::listDisplays(options.displayName);
        } catch (const ScreenPlatformError&) {
            // No X11 display, Xwayland or a server without the extensions: the screen cannot be read here.
            throw ScreenCaptureError(ScreenCaptureErrorCode::permissionDenied);
        }
        for (const auto& display : displays) {
            if (display.id != displayID)
                continue;
            double scale = options.scaleOf ? options.scaleOf(display.connector) : 1.0;
            if (!std::isfinite(scale) || scale <= 0)
                scale = 1.0;
            return PreparedCaptureFilter{displayID, excluded, scale};
        }
        throw ScreenCaptureError(ScreenCaptureErrorCode::displayUnavailable);
    };
    // Held by the call: a backend let go of meanwhile does not drop the preparation.
    const auto pool = blocking_;
    co_return co_await runBlocking(*pool, std::move(work));
}

std::shared_ptr<ScreenCaptureStream> XScreenCaptureBackend::makeStream(const PreparedCaptureFilter& filter,
                                                                       const StreamConfiguration& configuration,
                                                                       std::shared_ptr<FrameOutput> output)
{
    platform::screen::RegionCaptureThread::Settings settings;
    settings.outputID = filter.displayID;
    const auto request = grabRequest(configuration, filter.pixelScale);
    if (!request)
        return nullptr;
    settings.request = *request;
    settings.interval = options_.interval;
    settings.options = {options_.displayName, options_.useSharedMemory};
    return std::make_shared<XScreenCaptureStream>(std::move(settings), filter.excludedWindowIDs, std::move(output));
}

}  // namespace velmora::screen
