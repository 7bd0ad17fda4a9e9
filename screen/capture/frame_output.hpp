// Where a capture stream delivers: turns the platform's samples into frames of one region epoch
// and hands them to the frame stream, until the stream is invalidated. Conversion and delivery run
// under one lock, which the service also takes to invalidate, so no frame follows an invalidation.
#pragma once

#include "platform/image/image.hpp"
#include "screen/capture/frame_mailbox.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::screen {

class FrameOutput {
public:
    using Converter = std::function<std::optional<platform::image::Image>()>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    FrameOutput(std::int64_t regionEpoch, std::shared_ptr<FrameMailbox> mailbox, WallClock now = {});

    // A sample of `status`, from the capture thread. `convert` makes the image; it is called, under
    // the lock, only for a complete sample. A stopped sample invalidates and ends the stream.
    void handleSample(std::int64_t status, const Converter& convert);
    // The stream stopped by itself (the display went away, the connection broke): one stopped
    // frame, then the end.
    void handleStreamStopped();

    // Nothing more is delivered; returns whether this call did it.
    bool invalidate();
    bool isValid() const;
    std::int64_t regionEpoch() const { return regionEpoch_; }

private:
    CapturedFrame stoppedFrame() const;

    mutable std::mutex mutex_;
    bool isValid_ = true;
    const std::int64_t regionEpoch_;
    const std::shared_ptr<FrameMailbox> mailbox_;
    const WallClock now_;
};

}  // namespace velmora::screen
