// Stall detection of a screen-translation run: the thresholds, the report the coordinator
// receives, and the recovery policy it applies.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::screen {

struct ScreenStallConfig {
    double noFrameSeconds = 10;  // no frame for this long: the capture is silent
    double roundInFlightSeconds = 40;  // a round this old without progress for this long: stalled
    double checkIntervalSeconds = 2;  // between two checks

    friend bool operator==(const ScreenStallConfig&, const ScreenStallConfig&) = default;
};

struct ScreenStallDetector {
    ScreenStallConfig config;
};

enum class ScreenStallReason { captureSilent, roundStalled };

std::string_view toString(ScreenStallReason reason);

struct ScreenStallReport {
    ScreenStallReason reason = ScreenStallReason::captureSilent;
    boost::uuids::uuid runID{};
    boost::uuids::uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    std::int64_t regionEpoch = 0;
    double secondsSinceFrame = 0;
    std::optional<double> activeRoundSeconds;  // none when no round is active
    double secondsSinceRoundProgress = 0;
    std::int64_t completedRounds = 0;

    friend bool operator==(const ScreenStallReport&, const ScreenStallReport&) = default;
};

// Applied by the coordinator to the reports it receives; the pipeline does not read it.
struct ScreenStallRecoveryPolicy {
    std::int64_t maxAttempts = 3;
    double attemptWindowSeconds = 600;
    std::vector<double> backoffSeconds{0, 3, 10};

    friend bool operator==(const ScreenStallRecoveryPolicy&, const ScreenStallRecoveryPolicy&) = default;
};

}  // namespace velmora::screen
