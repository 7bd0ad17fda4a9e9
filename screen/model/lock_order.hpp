// The order in which screen translation takes its locks: a run's admission gate, then the usage
// ledger, then a chunk's admission state (a transport's submission runs the chunk's hook under the
// gate's lock, and the hook takes the other two in turn). The projection gate's lock is taken
// alone. Every build checks every acquisition on the thread that makes it, and aborts on a breach.
#pragma once

#include <span>

namespace velmora::screen {

enum class ScreenLockRank { runGate = 1, usageLedger = 2, admissionState = 3, projectionGate = 4 };

// Whether `next` may be taken while `held` (in acquisition order) are held: ranks only rise, and
// the projection gate goes with nothing else.
bool screenLockOrderAllows(ScreenLockRank next, std::span<const ScreenLockRank> held);

// Marks one acquisition for as long as it lives; code that runs under the gate's lock (a
// submission hook, work of runWhileOpen) marks the gate itself.
class ScreenLockScope {
public:
    explicit ScreenLockScope(ScreenLockRank rank);
    ~ScreenLockScope();
    ScreenLockScope(const ScreenLockScope&) = delete;
    ScreenLockScope& operator=(const ScreenLockScope&) = delete;
};

}  // namespace velmora::screen
