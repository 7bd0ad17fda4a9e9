#include "state/records/stall_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace velmora::state {

double StallRecoveryPolicy::backoffForAttempt(std::int64_t attempt) const
{
    if (backoffSeconds.empty())
        return 0;
    const auto count = static_cast<std::int64_t>(backoffSeconds.size());
    const auto position = std::clamp<std::int64_t>(attempt, 1, count);
    return backoffSeconds[static_cast<std::size_t>(position - 1)];
}

StallAttemptTimes attemptsInWindow(const StallAttemptTimes& attempts, runtime::BootClock::time_point now,
                                   double windowSeconds)
{
    StallAttemptTimes kept;
    for (const auto& at : attempts)
        if (std::chrono::duration<double>(now - at).count() <= windowSeconds)
            kept.push_back(at);
    return kept;
}

std::string stallRecoveryNotice(std::int64_t attempt, std::int64_t maxAttempts)
{
    return fmt::format("語音識別引擎停止回應，正在自動重新啟動（第 {}／{} 次）…", attempt, maxAttempts);
}

}  // namespace velmora::state
