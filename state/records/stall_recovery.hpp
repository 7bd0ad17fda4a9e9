// The limits of automatic restarts after a stalled session, and what a scheduled restart must find
// unchanged before it may run.
#pragma once

#include "capture/selection/audio_source_selection.hpp"
#include "core/language/language_direction.hpp"
#include "models/authority/session_start_authority.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::state {

struct StallRecoveryPolicy {
    std::int64_t maxAttempts = 3;
    double attemptWindowSeconds = 600;
    std::vector<double> backoffSeconds{0, 3, 10};

    // The wait before the attempt numbered `attempt` (from 1): the element at min(attempt, count),
    // the last one reused; no wait for an empty list.
    double backoffForAttempt(std::int64_t attempt) const;

    friend bool operator==(const StallRecoveryPolicy&, const StallRecoveryPolicy&) = default;
};

// Attempt times are boot-clock points: a change of the wall clock neither revives nor forgets one.
using StallAttemptTimes = std::vector<runtime::BootClock::time_point>;

// The attempts still inside the window at `now`, in their order (one exactly the window old stays).
StallAttemptTimes attemptsInWindow(const StallAttemptTimes& attempts, runtime::BootClock::time_point now,
                                   double windowSeconds);

struct StallRecoveryIntent {
    std::int64_t generation = 0;
    platform::Uuid sessionID{};
    capture::AudioSourceSelection selection;
    core::LanguageDirection direction;
    models::SessionStartStageIdentity transcription;
    models::SessionStartStageIdentity translation;

    friend bool operator==(const StallRecoveryIntent&, const StallRecoveryIntent&) = default;
};

// The notice shown while restart `attempt` of `maxAttempts` is under way.
std::string stallRecoveryNotice(std::int64_t attempt, std::int64_t maxAttempts);

}  // namespace velmora::state
