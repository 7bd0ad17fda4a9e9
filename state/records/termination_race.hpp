// How the race between stopping capture and the quit deadline ended: the first outcome told wins,
// later ones change nothing. Thread-safe; one per stop attempt.
#pragma once

#include "runtime/one_shot.hpp"

namespace velmora::state {

class TerminationPreparationRace {
public:
    enum class Outcome { stopCompleted, deadlineReached };

    // True when this call decided the race.
    bool finish(Outcome outcome) const { return gate_.complete(outcome); }
    // The decided outcome, suspending until there is one.
    runtime::Awaitable<Outcome> wait() const { return gate_.waitUncancellable(); }
    bool isDecided() const { return gate_.isCompleted(); }

private:
    runtime::OneShot<Outcome> gate_;
};

}  // namespace velmora::state
