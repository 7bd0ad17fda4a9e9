#include "platform/defaults/deadline.hpp"

#include <time.h>

#include <algorithm>

#include "runtime/clock.hpp"

namespace velmora::defaults::detail {

namespace {

constexpr std::chrono::milliseconds lockPoll{2};
constexpr std::chrono::milliseconds lockPollAfterAWhile{10};
constexpr std::chrono::milliseconds lockPollSlowsAfter{50};

}  // namespace

std::chrono::nanoseconds bootTime() { return runtime::BootClock::now().time_since_epoch(); }

void sleepUntil(std::chrono::nanoseconds until)
{
    for (auto now = bootTime(); now < until; now = bootTime()) {
        const auto left = until - now;
        const timespec pause{static_cast<time_t>(left.count() / 1'000'000'000),
                             static_cast<long>(left.count() % 1'000'000'000)};
        ::nanosleep(&pause, nullptr);
    }
}

bool pollUntil(std::chrono::nanoseconds deadline, const std::function<Poll()>& attempt)
{
    const auto started = bootTime();
    while (attempt() == Poll::again) {
        const auto now = bootTime();
        if (now >= deadline) {
            return false;
        }
        sleepUntil(std::min(deadline, now + (now - started < lockPollSlowsAfter ? lockPoll : lockPollAfterAWhile)));
    }
    return true;
}

}  // namespace velmora::defaults::detail
