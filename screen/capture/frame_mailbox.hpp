// The frame stream of one capture: a single slot between the capture thread and the consumer. A new
// frame displaces an untaken one unless that one outranks it: a stopped frame above a blank or
// suspended one, above a complete frame with an image, above every other frame. So a waiting
// frame that tells the consumer something is never lost to a newer frame that tells it less.
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/resumer.hpp"
#include "screen/capture/captured_frame.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::screen {

class FrameMailbox {
public:
    // 3 stopped; 2 blank or suspended; 1 complete with an image; 0 anything else.
    static int rank(const CapturedFrame& frame);

    // Producer side, from any thread; all of them do nothing once the stream has ended.
    void deliver(CapturedFrame frame);  // under the precedence rule
    void deliverPlainly(CapturedFrame frame);  // replaces whatever waits
    void finish();  // the end comes after the frame that waits, if any
    bool hasEnded() const;

    // Consumer side: the next frame, or nothing once finished and drained. Cancelling the waiting
    // coroutine ends the stream and throws CancellationError.
    static runtime::Awaitable<std::optional<CapturedFrame>> next(std::shared_ptr<FrameMailbox> self);
    // The consumer gives up: a waiting frame is dropped and later ones are ignored.
    void cancel();

private:
    using Resumer = runtime::detail::Resumer<std::optional<CapturedFrame>>;

    void put(CapturedFrame frame, bool withPrecedence);
    void cancelWaiter(std::uint64_t id);

    mutable std::mutex mutex_;
    std::optional<CapturedFrame> slot_;
    bool finished_ = false;
    bool cancelled_ = false;
    Resumer waiter_;
    std::uint64_t waiterID_ = 0;
};

// The consumer's handle. Move-only; dropping it cancels the stream.
class FrameStream {
public:
    FrameStream() = default;
    explicit FrameStream(std::shared_ptr<FrameMailbox> mailbox) : mailbox_(std::move(mailbox)) { }
    FrameStream(FrameStream&&) noexcept = default;
    FrameStream& operator=(FrameStream&& other) noexcept;
    ~FrameStream();

    runtime::Awaitable<std::optional<CapturedFrame>> next();
    void cancel();
    explicit operator bool() const { return mailbox_ != nullptr; }

private:
    std::shared_ptr<FrameMailbox> mailbox_;
};

}  // namespace velmora::screen
