#include "runtime/clock.hpp"

#include "runtime/detail/resumer.hpp"
#include "runtime/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

namespace velmora::runtime {

namespace asio = boost::asio;

BootClock::time_point BootClock::now() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
}

BootClock::duration CappedWaitTraits::to_wait_duration(const BootClock::duration& d)
{
    return std::min<BootClock::duration>(d, maxWait);
}

BootClock::duration CappedWaitTraits::to_wait_duration(const BootClock::time_point& t)
{
    return to_wait_duration(t - BootClock::now());
}

BootClock::duration durationFromSeconds(double seconds)
{
    constexpr double cap = 10.0 * 365 * 24 * 3600;
    if (!(seconds > 0))
        return BootClock::duration::zero();
    return std::chrono::duration_cast<BootClock::duration>(std::chrono::duration<double>(std::min(seconds, cap)));
}

Alarm::~Alarm() = default;

Clock::~Clock() = default;

Awaitable<void> Clock::sleepFor(BootClock::duration d) { return sleepUntil(now() + d); }

namespace {

// A sleepUntil of the clock in a task of its own.
struct SleepingAlarm final : Alarm {
    Task<void> sleeper;
    void cancel() override { sleeper.cancel(); }
};

// A timer waited on with a plain handler: withdrawing it completes the wait with an error code
// rather than a thrown error. The handler holds the alarm, and with it the timer, until it has run.
template <class Timer>
struct TimerAlarm final : Alarm, std::enable_shared_from_this<TimerAlarm<Timer>> {
    template <class Expiry>
    TimerAlarm(const asio::any_io_executor& ex, Expiry expiry) : timer(ex, expiry)
    {
    }

    void start(Clock::Ring ring)
    {
        timer.async_wait([self = this->shared_from_this(), ring = std::move(ring)](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted)
                return;
            ring(ec ? std::make_exception_ptr(boost::system::system_error(ec)) : nullptr);
        });
    }

    void cancel() override { timer.cancel(); }

    Timer timer;
};

}  // namespace

std::shared_ptr<Alarm> Clock::setAlarm(asio::any_io_executor ex, BootClock::time_point deadline, Ring ring)
{
    auto alarm = std::make_shared<SleepingAlarm>();
    alarm->sleeper = Task<void>::spawn(ex, [this, deadline, ring = std::move(ring)]() -> Awaitable<void> {
        std::exception_ptr error;
        try {
            auto sleeping = sleepUntil(deadline);
            co_await std::move(sleeping);
        } catch (...) {
            error = std::current_exception();
        }
        if (!isCancellation(error))
            ring(error);
    });
    return alarm;
}

BootClock::time_point SystemClock::now() const { return BootClock::now(); }

Awaitable<void> SystemClock::sleepUntil(BootClock::time_point deadline)
{
    if (BootClock::now() >= deadline)
        co_return;
    BootTimer timer(co_await asio::this_coro::executor, deadline);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw CancellationError{};
        throw;
    }
}

std::shared_ptr<Alarm> SystemClock::setAlarm(asio::any_io_executor ex, BootClock::time_point deadline, Ring ring)
{
    auto alarm = std::make_shared<TimerAlarm<BootTimer>>(ex, deadline);
    alarm->start(std::move(ring));
    return alarm;
}

namespace {

// steady_clock is CLOCK_MONOTONIC, the clock the reactor itself waits on.
std::chrono::steady_clock::time_point steadyExpiry(BootClock::time_point deadline)
{
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline.time_since_epoch()));
}

}  // namespace

BootClock::time_point MonotonicClock::now() const
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return BootClock::time_point(BootClock::duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
}

Awaitable<void> MonotonicClock::sleepUntil(BootClock::time_point deadline)
{
    if (now() >= deadline)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, steadyExpiry(deadline));
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw CancellationError{};
        throw;
    }
}

std::shared_ptr<Alarm> MonotonicClock::setAlarm(asio::any_io_executor ex, BootClock::time_point deadline, Ring ring)
{
    auto alarm = std::make_shared<TimerAlarm<asio::steady_timer>>(ex, steadyExpiry(deadline));
    alarm->start(std::move(ring));
    return alarm;
}

struct ManualClock::State {
    struct Sleeper {
        std::uint64_t id;
        BootClock::time_point deadline;
        detail::Resumer<std::monostate> resumer;
    };

    mutable std::mutex mutex;
    BootClock::time_point now;
    std::uint64_t nextId = 0;
    std::vector<Sleeper> sleepers;

    // `next` maps the current time to the new one under the lock, so concurrent advances add up.
    template <class F>
    void move(F next)
    {
        std::vector<Sleeper> due;
        {
            std::lock_guard lock(mutex);
            now = next(now);
            auto split = std::stable_partition(sleepers.begin(), sleepers.end(),
                                               [&](const Sleeper& s) { return s.deadline > now; });
            std::move(split, sleepers.end(), std::back_inserter(due));
            sleepers.erase(split, sleepers.end());
        }
        for (auto& s : due)
            s.resumer.complete({});
    }

    // Takes the sleeper out; an empty resumer when it has already been resumed.
    detail::Resumer<std::monostate> removeSleeper(std::uint64_t id)
    {
        detail::Resumer<std::monostate> resumer;
        std::lock_guard lock(mutex);
        auto it = std::find_if(sleepers.begin(), sleepers.end(), [&](const Sleeper& s) { return s.id == id; });
        if (it != sleepers.end()) {
            resumer = std::move(it->resumer);
            sleepers.erase(it);
        }
        return resumer;
    }

    void cancelSleeper(std::uint64_t id)
    {
        if (auto resumer = removeSleeper(id))
            resumer.fail(std::make_exception_ptr(CancellationError{}));
    }
};

struct ManualClock::ParkedAlarm final : Alarm {
    std::weak_ptr<State> state;
    std::uint64_t id = 0;
    // The sleeper is dropped unresumed.
    void cancel() override
    {
        if (auto s = state.lock())
            s->removeSleeper(id);
    }
};

ManualClock::ManualClock(BootClock::time_point start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualClock::~ManualClock()
{
    // Nothing can move this clock any more: its sleepers would wait for ever.
    std::vector<State::Sleeper> orphans;
    {
        std::lock_guard lock(state_->mutex);
        orphans.swap(state_->sleepers);
    }
    for (auto& s : orphans)
        s.resumer.fail(std::make_exception_ptr(AbandonedWaitError{}));
}

BootClock::time_point ManualClock::now() const
{
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

Awaitable<void> ManualClock::sleepUntil(BootClock::time_point deadline)
{
    auto state = state_;
    auto init = [state, deadline](auto handler) {
        std::weak_ptr<State> weak = state;
        std::unique_lock lock(state->mutex);
        if (state->now >= deadline) {
            lock.unlock();
            detail::Resumer<std::monostate>(std::move(handler)).complete({});
            return;
        }
        auto id = state->nextId++;
        detail::Resumer<std::monostate> resumer(std::move(handler));
        resumer.onCancellation([weak, id] {
            if (auto s = weak.lock())
                s->cancelSleeper(id);
        });
        state->sleepers.push_back({id, deadline, std::move(resumer)});
    };
    {
        std::lock_guard lock(state->mutex);
        if (state->now >= deadline)
            co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::Resumer<std::monostate>::Signature>(
        init, asio::use_awaitable);
}

std::shared_ptr<Alarm> ManualClock::setAlarm(asio::any_io_executor ex, BootClock::time_point deadline, Ring ring)
{
    auto alarm = std::make_shared<ParkedAlarm>();
    auto handler = asio::bind_executor(
        ex, [ring = std::move(ring)](std::exception_ptr error, std::optional<std::monostate>) { ring(error); });
    std::unique_lock lock(state_->mutex);
    if (state_->now >= deadline) {
        lock.unlock();
        detail::Resumer<std::monostate>(std::move(handler)).complete({});
        return alarm;
    }
    alarm->state = state_;
    alarm->id = state_->nextId++;
    state_->sleepers.push_back({alarm->id, deadline, detail::Resumer<std::monostate>(std::move(handler))});
    return alarm;
}

void ManualClock::advance(BootClock::duration d)
{
    state_->move([d](BootClock::time_point now) { return now + d; });
}

void ManualClock::set(BootClock::time_point t)
{
    state_->move([t](BootClock::time_point) { return t; });
}

std::size_t ManualClock::sleeperCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

SuspendingClock::time_point SuspendingClock::now() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
}

SuspendingTime::~SuspendingTime() = default;

SuspendingClock::time_point SystemSuspendingTime::now() const { return SuspendingClock::now(); }

SuspendingClock::time_point ManualSuspendingTime::now() const
{
    return SuspendingClock::time_point(SuspendingClock::duration(now_.load()));
}

void ManualSuspendingTime::advance(SuspendingClock::duration d) { now_.fetch_add(d.count()); }

void ManualSuspendingTime::set(SuspendingClock::time_point t) { now_.store(t.time_since_epoch().count()); }

}  // namespace velmora::runtime
