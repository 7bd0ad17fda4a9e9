#include "screen/capture/frame_mailbox.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace velmora::screen {

int FrameMailbox::rank(const CapturedFrame& frame)
{
    if (frame.is(FrameStatus::stopped))
        return 3;
    if (frame.is(FrameStatus::blank) || frame.is(FrameStatus::suspended))
        return 2;
    if (frame.is(FrameStatus::complete) && frame.image)
        return 1;
    return 0;
}

void FrameMailbox::deliver(CapturedFrame frame) { put(std::move(frame), true); }

void FrameMailbox::deliverPlainly(CapturedFrame frame) { put(std::move(frame), false); }

void FrameMailbox::put(CapturedFrame frame, bool withPrecedence)
{
    Resumer consumer;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || cancelled_)
            return;
        if (waiter_) {
            consumer = std::move(waiter_);
            waiter_ = Resumer();
        } else {
            if (!withPrecedence || !slot_ || rank(*slot_) <= rank(frame))
                slot_ = std::move(frame);
            return;
        }
    }
    consumer.complete(std::optional<CapturedFrame>(std::move(frame)));
}

void FrameMailbox::finish()
{
    Resumer consumer;
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        if (!waiter_)
            return;
        consumer = std::move(waiter_);
        waiter_ = Resumer();
    }
    consumer.complete(std::optional<CapturedFrame>());
}

bool FrameMailbox::hasEnded() const
{
    std::lock_guard lock(mutex_);
    return finished_ || cancelled_;
}

void FrameMailbox::cancel()
{
    Resumer consumer;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        slot_.reset();
        if (!waiter_)
            return;
        consumer = std::move(waiter_);
        waiter_ = Resumer();
    }
    consumer.complete(std::optional<CapturedFrame>());
}

void FrameMailbox::cancelWaiter(std::uint64_t id)
{
    Resumer consumer;
    {
        std::lock_guard lock(mutex_);
        if (!waiter_ || waiterID_ != id)
            return;
        cancelled_ = true;
        slot_.reset();
        consumer = std::move(waiter_);
        waiter_ = Resumer();
    }
    consumer.fail(std::make_exception_ptr(runtime::CancellationError{}));
}

runtime::Awaitable<std::optional<CapturedFrame>> FrameMailbox::next(std::shared_ptr<FrameMailbox> self)
{
    {
        std::lock_guard lock(self->mutex_);
        if (self->waiter_)
            throw std::logic_error("FrameStream: a second consumer");
        if (self->slot_)
            co_return std::exchange(self->slot_, std::nullopt);
        if (self->finished_ || self->cancelled_)
            co_return std::nullopt;
    }
    auto initiate = [self](auto handler) {
        std::unique_lock lock(self->mutex_);
        if (self->slot_ || self->finished_ || self->cancelled_) {
            auto frame = std::exchange(self->slot_, std::nullopt);
            lock.unlock();
            Resumer(std::move(handler)).complete(std::move(frame));
            return;
        }
        const auto id = ++self->waiterID_;
        self->waiter_ = Resumer(std::move(handler));
        self->waiter_.onCancellation([weak = std::weak_ptr<FrameMailbox>(self), id] {
            if (auto mailbox = weak.lock())
                mailbox->cancelWaiter(id);
        });
    };
    auto frame = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Resumer::Signature>(
        initiate, boost::asio::use_awaitable);
    co_return std::move(*frame);
}

FrameStream& FrameStream::operator=(FrameStream&& other) noexcept
{
    if (this != &other) {
        cancel();
        mailbox_ = std::move(other.mailbox_);
    }
    return *this;
}

FrameStream::~FrameStream() { cancel(); }

runtime::Awaitable<std::optional<CapturedFrame>> FrameStream::next()
{
    if (!mailbox_)
        throw std::logic_error("FrameStream: empty handle");
    return FrameMailbox::next(mailbox_);
}

void FrameStream::cancel()
{
    if (mailbox_)
        mailbox_->cancel();
}

}  // namespace velmora::screen
