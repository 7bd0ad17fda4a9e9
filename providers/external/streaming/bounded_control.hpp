// A control operation of the streaming run against its wait: the first of the body's answer and
// the deadline decides, and a body that overran is cancelled and never awaited.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/executors.hpp"

#include <chrono>

namespace velmora::providers::external {

enum class BoundedOutcome { success, failure, timedOut };

// `success` when the body answered true within `limit` on `clock`, `failure` when it answered
// false, `timedOut` otherwise. Cancelling the caller cancels both sides.
runtime::Awaitable<BoundedOutcome> bounded(runtime::Executor executor, runtime::Clock& clock,
                                           std::chrono::milliseconds limit, runtime::Awaitable<bool> body);

}  // namespace velmora::providers::external
