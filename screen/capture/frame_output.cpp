#include "screen/capture/frame_output.hpp"

namespace velmora::screen {

FrameOutput::FrameOutput(std::int64_t regionEpoch, std::shared_ptr<FrameMailbox> mailbox, WallClock now)
    : regionEpoch_(regionEpoch), mailbox_(std::move(mailbox)),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); }))
{
}

CapturedFrame FrameOutput::stoppedFrame() const
{
    return CapturedFrame{std::nullopt, static_cast<std::int64_t>(FrameStatus::stopped), regionEpoch_, now_()};
}

void FrameOutput::handleSample(std::int64_t status, const Converter& convert)
{
    std::lock_guard lock(mutex_);
    if (!isValid_)
        return;
    if (status == static_cast<std::int64_t>(FrameStatus::stopped)) {
        isValid_ = false;
        mailbox_->deliverPlainly(stoppedFrame());
        mailbox_->finish();
        return;
    }
    std::optional<platform::image::Image> image;
    if (status == static_cast<std::int64_t>(FrameStatus::complete) && convert)
        image = convert();
    // The time is taken after the conversion, as the frame is handed over.
    mailbox_->deliver(CapturedFrame{std::move(image), status, regionEpoch_, now_()});
}

void FrameOutput::handleStreamStopped()
{
    std::lock_guard lock(mutex_);
    if (!isValid_)
        return;
    isValid_ = false;
    mailbox_->deliverPlainly(stoppedFrame());
    mailbox_->finish();
}

bool FrameOutput::invalidate()
{
    std::lock_guard lock(mutex_);
    return std::exchange(isValid_, false);
}

bool FrameOutput::isValid() const
{
    std::lock_guard lock(mutex_);
    return isValid_;
}

}  // namespace velmora::screen
