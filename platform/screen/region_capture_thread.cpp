#include "platform/screen/region_capture_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmora::platform::screen {

std::shared_ptr<RegionCaptureThread> RegionCaptureThread::make(Settings settings, std::set<std::uint32_t> excluded,
                                                               Callbacks callbacks)
{
    return std::shared_ptr<RegionCaptureThread>(
        new RegionCaptureThread(std::move(settings), std::move(excluded), std::move(callbacks)));
}

RegionCaptureThread::RegionCaptureThread(Settings settings, std::set<std::uint32_t> excluded, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      excluded_(std::move(excluded))
{
}

RegionCaptureThread::~RegionCaptureThread()
{
    stop();
    {
        std::lock_guard lock(joinMutex_);
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }
    if (wake_ >= 0)
        ::close(wake_);
}

void RegionCaptureThread::start()
{
    {
        std::lock_guard lock(mutex_);
        if (started_)
            return;
        started_ = true;
    }
    std::lock_guard lock(joinMutex_);
    thread_ = std::thread([this] { run(); });
}

void RegionCaptureThread::join()
{
    std::lock_guard lock(joinMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void RegionCaptureThread::stop()
{
    const std::uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]]
        const auto written = ::write(wake_, &one, sizeof one);
}

void RegionCaptureThread::setExclusions(std::set<std::uint32_t> excluded)
{
    std::lock_guard lock(mutex_);
    excluded_ = std::move(excluded);
}

bool RegionCaptureThread::stopRequested() const
{
    pollfd entry{wake_, POLLIN, 0};
    return wake_ < 0 || ::poll(&entry, 1, 0) > 0;
}

void RegionCaptureThread::run()
{
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<RegionGrabber> grabber;
    std::vector<std::uint8_t> lastDelivered;
    const auto excludedNow = [&] {
        std::lock_guard lock(mutex_);
        return excluded_;
    };
    const auto deliver = [&] {
        const auto pixels = grabber->pixels();
        if (!lastDelivered.empty() &&
            std::equal(pixels.begin(), pixels.end(), lastDelivered.begin(), lastDelivered.end())) {
            callbacks_.onSample(idle, [] { return std::optional<image::Image>(); });
            return;
        }
        lastDelivered.assign(pixels.begin(), pixels.end());
        callbacks_.onSample(complete, [&] { return std::optional<image::Image>(grabber->image()); });
    };

    bool started = false;
    try {
        if (!stopRequested()) {
            grabber = std::make_unique<RegionGrabber>(settings_.outputID, settings_.options);
            started = grabber->grab(settings_.request, excludedNow());
        }
    } catch (...) {
        started = false;
    }
    if (callbacks_.onStarted)
        callbacks_.onStarted(started);
    if (started) {
        deliver();
        auto nextTick = Clock::now() + settings_.interval;
        bool endedByItself = false;
        for (;;) {
            pollfd entries[2] = {{wake_, POLLIN, 0}, {grabber->fileDescriptor(), POLLIN, 0}};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now());
            ::poll(entries, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
            if (entries[0].revents != 0)
                break;
            const auto outcome = grabber->processEvents();
            if (outcome != RegionGrabber::EventOutcome::ok) {
                endedByItself = true;
                break;
            }
            if (Clock::now() < nextTick)
                continue;
            nextTick = std::max(nextTick + settings_.interval, Clock::now());
            // A grab that reads nothing (a window vanished mid-read, a failed read) skips its frame.
            if (grabber->grab(settings_.request, excludedNow()))
                deliver();
            if (grabber->processEvents() != RegionGrabber::EventOutcome::ok) {
                endedByItself = true;
                break;
            }
        }
        if (endedByItself && callbacks_.onStopped)
            callbacks_.onStopped();
    }
    grabber.reset();
    if (callbacks_.onFinished)
        callbacks_.onFinished();
}

}  // namespace velmora::platform::screen
