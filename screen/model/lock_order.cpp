#include "screen/model/lock_order.hpp"

#include <cassert>
#include <cstddef>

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

#ifndef NDEBUG
namespace {

struct HeldLocks {
    ScreenLockRank ranks[8];
    std::size_t count = 0;
};

thread_local HeldLocks held;

}  // namespace

ScreenLockScope::ScreenLockScope(ScreenLockRank rank)
{
    assert(screenLockOrderAllows(rank, std::span(held.ranks, held.count)) && "screen locks taken out of order");
    assert(held.count < std::size(held.ranks));
    held.ranks[held.count++] = rank;
}

ScreenLockScope::~ScreenLockScope() { --held.count; }
#else
ScreenLockScope::ScreenLockScope(ScreenLockRank) { }
ScreenLockScope::~ScreenLockScope() = default;
#endif

}  // namespace velmora::screen
