// Asynchronous streams between actors: producers yield without blocking, one consumer awaits next().
#pragma once

#include "runtime/cancellation.hpp"
#include "runtime/detail/resumer.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::runtime {

enum class StreamTermination { finished, cancelled };

// What the buffer keeps while nobody is waiting. A waiting consumer always gets the element
// directly, whatever the policy.
struct BufferingPolicy {
    enum class Kind { unbounded, newest, oldest };
    Kind kind = Kind::unbounded;
    std::size_t limit = std::numeric_limits<std::size_t>::max();

    static BufferingPolicy unbounded() { return {}; }
    // Keeps the newest n: a yield into a full buffer drops the oldest buffered element.
    static BufferingPolicy newest(std::size_t n) { return {Kind::newest, n}; }
    // Keeps the oldest n: a yield into a full buffer drops the new element.
    static BufferingPolicy oldest(std::size_t n) { return {Kind::oldest, n}; }
    static BufferingPolicy latestOnly() { return newest(1); }

    friend bool operator==(const BufferingPolicy&, const BufferingPolicy&) = default;
};

// dropped: an element was dropped by the policy (newest-N drops the oldest buffered unpinned one;
// oldest-N drops the new one). terminated: the stream had ended; the element was discarded.
enum class YieldResult { enqueued, dropped, terminated };

// A yield's result with the element the policy dropped, when it dropped one: the oldest buffered
// unpinned one for newest-N, the new one for oldest-N.
template <class T>
struct ReportedYield {
    YieldResult result = YieldResult::enqueued;
    std::optional<T> dropped;
};

namespace detail {

// The state both stream kinds share. Termination happens once: by finish() (finished) or by the
// consumer giving up (cancelled); onTermination hears which, exactly once, outside the lock.
template <class T>
class StreamState {
public:
    using Resumer = detail::Resumer<std::optional<T>>;
    using TerminationHandler = std::function<void(StreamTermination)>;

    explicit StreamState(BufferingPolicy policy, std::function<bool(const T&)> pinned)
        : policy_(policy), pinned_(std::move(pinned))
    {
    }

    // `dropped`, when given, receives the element the policy dropped.
    YieldResult yield(T value, std::optional<T>* dropped = nullptr)
    {
        Resumer consumer;
        {
            std::lock_guard lock(mutex_);
            if (terminated_)
                return YieldResult::terminated;
            if (waiter_) {
                consumer = std::move(waiter_);
                waiter_ = Resumer();
            } else if (buffer_.size() < policy_.limit) {
                buffer_.push_back(std::move(value));
                return YieldResult::enqueued;
            } else if (policy_.kind == BufferingPolicy::Kind::newest && policy_.limit > 0) {
                // The oldest element the policy may drop goes; pinned ones stay, beyond the limit if need be.
                auto victim = buffer_.begin();
                if (pinned_) {
                    while (victim != buffer_.end() && pinned_(*victim))
                        ++victim;
                }
                const bool drops = victim != buffer_.end();
                if (drops) {
                    if (dropped)
                        dropped->emplace(std::move(*victim));
                    buffer_.erase(victim);
                }
                buffer_.push_back(std::move(value));
                return drops ? YieldResult::dropped : YieldResult::enqueued;
            } else if (pinned_ && pinned_(value)) {
                buffer_.push_back(std::move(value));
                return YieldResult::enqueued;
            } else {
                if (dropped)
                    dropped->emplace(std::move(value));
                return YieldResult::dropped;
            }
        }
        consumer.complete(std::optional<T>(std::move(value)));
        return YieldResult::enqueued;
    }

    void finish(std::exception_ptr error)
    {
        Resumer consumer;
        TerminationHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (terminated_)
                return;
            terminated_ = true;
            handler = takeHandlerLocked();
            if (waiter_) {  // a waiting consumer implies an empty buffer: it gets the end now
                consumer = std::move(waiter_);
                waiter_ = Resumer();
            } else {
                error_ = error;  // kept for next(), after the buffer drains
            }
        }
        if (handler)
            handler(StreamTermination::finished);
        if (!consumer)
            return;
        if (error)
            consumer.fail(error);
        else
            consumer.complete(std::optional<T>());
    }

    // The consumer gives up: buffered elements are discarded, a pending next() returns nullopt.
    void cancel() { cancelWith(0, nullptr); }

    void onTermination(TerminationHandler handler)
    {
        std::optional<StreamTermination> already;
        {
            std::lock_guard lock(mutex_);
            if (handlerCalled_)
                return;
            if (terminated_) {
                handlerCalled_ = true;
                already = termination_;
            } else {
                handler_ = std::move(handler);
                return;
            }
        }
        handler(*already);
    }

    static Awaitable<std::optional<T>> next(std::shared_ptr<StreamState> self)
    {
        Ready ready;
        {
            std::lock_guard lock(self->mutex_);
            if (self->waiter_)
                throw std::logic_error("AsyncStream: a second consumer");
            ready = self->takeLocked();
        }
        if (ready.error)
            std::rethrow_exception(ready.error);
        if (ready.value)
            co_return std::move(*ready.value);
        auto init = [self](auto handler) {
            std::unique_lock lock(self->mutex_);
            if (auto r = self->takeLocked(); r.value || r.error) {
                lock.unlock();
                Resumer(std::move(handler)).resume(r.error, std::move(r.value));
                return;
            }
            auto id = ++self->waiterId_;
            self->waiter_ = Resumer(std::move(handler));
            self->waiter_.onCancellation([weak = std::weak_ptr<StreamState>(self), id] {
                if (auto s = weak.lock())
                    s->cancelWith(id, std::make_exception_ptr(CancellationError{}));
            });
        };
        auto result =
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename Resumer::Signature>(
                init, boost::asio::use_awaitable);
        co_return std::move(*result);
    }

private:
    // What the consumer gets without waiting: an element, the end (an empty optional), the stream's
    // error (once, after the buffer has drained), or nothing yet (neither set).
    struct Ready {
        std::optional<std::optional<T>> value;
        std::exception_ptr error;
    };

    Ready takeLocked()
    {
        Ready r;
        if (!buffer_.empty()) {
            r.value.emplace(std::move(buffer_.front()));
            buffer_.pop_front();
        } else if (terminated_) {
            r.error = std::exchange(error_, nullptr);
            if (!r.error)
                r.value.emplace();
        }
        return r;
    }

    // waiterId 0: cancel() by the consumer; otherwise only if that waiter is still parked.
    void cancelWith(std::uint64_t waiterId, std::exception_ptr waiterError)
    {
        Resumer consumer;
        TerminationHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (waiterId != 0 && (!waiter_ || waiterId_ != waiterId))
                return;
            if (cancelled_ && !waiter_)
                return;
            cancelled_ = true;
            buffer_.clear();
            error_ = nullptr;
            if (!terminated_) {
                terminated_ = true;
                termination_ = StreamTermination::cancelled;
                handler = takeHandlerLocked();
            }
            if (waiter_) {
                consumer = std::move(waiter_);
                waiter_ = Resumer();
            }
        }
        if (handler)
            handler(StreamTermination::cancelled);
        if (!consumer)
            return;
        if (waiterError)
            consumer.fail(waiterError);
        else
            consumer.complete(std::optional<T>());
    }

    TerminationHandler takeHandlerLocked()
    {
        if (handlerCalled_ || !handler_)
            return {};
        handlerCalled_ = true;
        return std::exchange(handler_, nullptr);
    }

    const BufferingPolicy policy_;
    const std::function<bool(const T&)> pinned_;
    std::mutex mutex_;
    std::deque<T> buffer_;
    bool terminated_ = false;
    bool cancelled_ = false;
    StreamTermination termination_ = StreamTermination::finished;
    std::exception_ptr error_;
    TerminationHandler handler_;
    bool handlerCalled_ = false;
    Resumer waiter_;
    std::uint64_t waiterId_ = 0;
};

// Finishes the stream when the last copy of a producer's continuation goes away, so a consumer
// never waits on a stream nobody can feed.
template <class T>
struct ProducerLink {
    explicit ProducerLink(std::shared_ptr<StreamState<T>> s) : state(std::move(s)) { }
    ~ProducerLink() { state->finish(nullptr); }
    ProducerLink(const ProducerLink&) = delete;
    ProducerLink& operator=(const ProducerLink&) = delete;
    std::shared_ptr<StreamState<T>> state;
};

template <class T, bool Throwing>
class BasicStream {
public:
    class Continuation {
    public:
        Continuation() = default;
        YieldResult yield(T v) const { return link_ ? link_->state->yield(std::move(v)) : YieldResult::terminated; }
        // Like yield(), and hands back the element the policy dropped, so that a producer learns
        // what a full buffer lost.
        ReportedYield<T> yieldReportingDrop(T v) const
        {
            ReportedYield<T> reported;
            reported.result = link_ ? link_->state->yield(std::move(v), &reported.dropped) : YieldResult::terminated;
            return reported;
        }
        void finish() const
        {
            if (link_)
                link_->state->finish(nullptr);
        }
        void finish(std::exception_ptr error) const requires Throwing
        {
            if (link_)
                link_->state->finish(error);
        }
        // Called once: at finish() (finished) or when the consumer cancels or goes away (cancelled),
        // on the thread that ended the stream; at once if the stream has already ended.
        void onTermination(std::function<void(StreamTermination)> handler) const
        {
            if (link_)
                link_->state->onTermination(std::move(handler));
        }

    private:
        friend class BasicStream;
        explicit Continuation(std::shared_ptr<StreamState<T>> s)
            : link_(std::make_shared<ProducerLink<T>>(std::move(s)))
        {
        }
        std::shared_ptr<ProducerLink<T>> link_;
    };

    BasicStream() = default;
    BasicStream(BasicStream&&) noexcept = default;
    BasicStream& operator=(BasicStream&& other) noexcept
    {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    // The consumer going away ends the stream as cancelled.
    ~BasicStream() { cancel(); }

    // nullopt when finished and drained (after the error, for a throwing stream that failed).
    // Cancelling the awaiting coroutine ends the stream as cancelled and throws CancellationError.
    Awaitable<std::optional<T>> next()
    {
        if (!state_)
            throw std::logic_error("AsyncStream: empty handle");
        return StreamState<T>::next(state_);
    }

    void cancel()
    {
        if (state_)
            state_->cancel();
    }

protected:
    static std::pair<BasicStream, Continuation> makeBasic(BufferingPolicy policy, std::function<bool(const T&)> pinned)
    {
        auto state = std::make_shared<StreamState<T>>(policy, std::move(pinned));
        Continuation continuation(state);
        BasicStream stream;
        stream.state_ = std::move(state);
        return {std::move(stream), std::move(continuation)};
    }

private:
    std::shared_ptr<StreamState<T>> state_;
};

}  // namespace detail

// Single consumer; the producers hold copies of the Continuation.
template <class T>
class AsyncStream : public detail::BasicStream<T, false> {
    using Base = detail::BasicStream<T, false>;

public:
    using Continuation = typename Base::Continuation;
    AsyncStream() = default;
    // Elements for which `pinned` holds (markers in a stream of data) are never dropped by the
    // policy: under backlog the oldest unpinned element goes instead, and a pinned one is kept even
    // beyond the limit.
    static std::pair<AsyncStream, Continuation> make(BufferingPolicy policy = BufferingPolicy::unbounded(),
                                                     std::function<bool(const T&)> pinned = {})
    {
        auto [base, continuation] = Base::makeBasic(policy, std::move(pinned));
        return {AsyncStream(std::move(base)), std::move(continuation)};
    }

private:
    explicit AsyncStream(Base&& base) : Base(std::move(base)) { }
};

// Like AsyncStream, plus Continuation::finish(std::exception_ptr): next() rethrows it once the
// buffer has drained, then returns nullopt.
template <class T>
class AsyncThrowingStream : public detail::BasicStream<T, true> {
    using Base = detail::BasicStream<T, true>;

public:
    using Continuation = typename Base::Continuation;
    AsyncThrowingStream() = default;
    // `pinned` as for AsyncStream.
    static std::pair<AsyncThrowingStream, Continuation> make(BufferingPolicy policy = BufferingPolicy::unbounded(),
                                                             std::function<bool(const T&)> pinned = {})
    {
        auto [base, continuation] = Base::makeBasic(policy, std::move(pinned));
        return {AsyncThrowingStream(std::move(base)), std::move(continuation)};
    }

private:
    explicit AsyncThrowingStream(Base&& base) : Base(std::move(base)) { }
};

}  // namespace velmora::runtime
