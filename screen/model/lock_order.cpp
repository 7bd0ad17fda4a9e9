#include "screen/model/lock_order.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace velmora::screen {

bool screenLockOrderAllows(ScreenLockRank next, std::span<const ScreenLockRank> held)
{
    for (const auto rank : held) {
        if (rank == ScreenLockRank::projectionGate || next == ScreenLockRank::projectionGate)
            return false;
        if (rank >= next)
            return false;
    }
    return true;
}

namespace {

// Ranks only rise, so a thread holds at most one of each.
struct HeldLocks {
    ScreenLockRank ranks[4];
    std::size_t count = 0;
};

thread_local HeldLocks held;

[[noreturn]] void failLockOrder(ScreenLockRank next)
{
    // Straight to stderr, as the runtime's affinity checks do: a thread that broke the order may
    // already hold the log's own locks.
    std::fprintf(stderr, "event=screenLockOrderViolated rank=%d held=%d\n", static_cast<int>(next),
                 held.count > 0 ? static_cast<int>(held.ranks[held.count - 1]) : 0);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

ScreenLockScope::ScreenLockScope(ScreenLockRank rank)
{
    if (!screenLockOrderAllows(rank, std::span(held.ranks, held.count)) || held.count >= std::size(held.ranks))
        failLockOrder(rank);
    held.ranks[held.count++] = rank;
}

ScreenLockScope::~ScreenLockScope() { --held.count; }

}  // namespace velmora::screen
