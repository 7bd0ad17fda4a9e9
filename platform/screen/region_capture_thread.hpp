// One region capture on a thread of its own with its own X connection: the first frame at once,
// then one every tick; a frame byte-identical to the last delivered one comes as idle, without an
// image. The output going away or the connection breaking ends it by itself; stop() ends it at
// once through an eventfd. The owner joins the thread (the destructor stops and joins it too).
#pragma once

#include "platform/image/image.hpp"
#include "platform/screen/region_grabber.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace velmora::platform::screen {

class RegionCaptureThread {
public:
    // Sample statuses, as the capture contract numbers them.
    static constexpr std::int64_t complete = 0;
    static constexpr std::int64_t idle = 1;

    struct Settings {
        std::uint32_t outputID = 0;
        GrabRequest request;
        std::chrono::milliseconds interval{200};
        GrabberOptions options;
    };

    // All called on the capture thread.
    struct Callbacks {
        // Once: whether the set-up and the first read-back worked.
        std::function<void(bool started)> onStarted;
        // Each frame; `convert` makes the image of a complete frame (call it during the callback).
        std::function<void(std::int64_t status, const std::function<std::optional<image::Image>()>& convert)> onSample;
        // Once, when the capture ends by itself; never after stop().
        std::function<void()> onStopped;
        // Last, when the thread has let go of the connection.
        std::function<void()> onFinished;
    };

    static std::shared_ptr<RegionCaptureThread> make(Settings settings, std::set<std::uint32_t> excluded,
                                                     Callbacks callbacks);
    ~RegionCaptureThread();

    // Starts the thread; once only.
    void start();
    // Ends the capture; returns at once, onFinished follows. Any thread, any number of times.
    void stop();
    // Waits for the thread to end; not from a callback.
    void join();
    // Leaves out these windows from the next frame on.
    void setExclusions(std::set<std::uint32_t> excluded);

private:
    RegionCaptureThread(Settings settings, std::set<std::uint32_t> excluded, Callbacks callbacks);
    void run();
    bool stopRequested() const;

    const Settings settings_;
    Callbacks callbacks_;
    int wake_ = -1;  // eventfd
    mutable std::mutex mutex_;
    std::set<std::uint32_t> excluded_;
    bool started_ = false;
    std::thread thread_;
    std::mutex joinMutex_;
};

}  // namespace velmora::platform::screen
