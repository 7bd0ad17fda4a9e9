#pragma once
// The settings store's clock and its one poll: a write's deadline is boot time, and every wait of
// a write (another process's folder lock, another writer of the same store) polls through
// pollUntil. Internal to the store.

#include <chrono>
#include <functional>

namespace velmora::defaults::detail {

// Boot time (CLOCK_BOOTTIME): a write's deadline counts through system sleep.
std::chrono::nanoseconds bootTime();

// Sleeps until `until` (boot time).
void sleepUntil(std::chrono::nanoseconds until);

enum class Poll { done, again };
// Calls `attempt` until it is done or the deadline (boot time) has passed; false when the deadline
// came first. Often at first, then every 10 ms, well within the moment a steady writer leaves a
// lock to others, without waking hundreds of times a second while another holds it for long.
bool pollUntil(std::chrono::nanoseconds deadline, const std::function<Poll()>& attempt);

}  // namespace velmora::defaults::detail
