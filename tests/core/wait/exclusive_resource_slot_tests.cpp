#include "core/wait/exclusive_resource_slot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmora::core {
namespace {

TEST(ExclusiveResourceSlot, TakesTheOneIdleInstanceOnce)
{
    ExclusiveResourceSlot<std::string> slot;
    EXPECT_EQ(slot.take(), std::nullopt);
    slot.giveBack("A");
    EXPECT_EQ(slot.take(), "A");
    EXPECT_EQ(slot.take(), std::nullopt);
}

TEST(ExclusiveResourceSlot, TheFirstInstanceGivenBackWins)
{
    ExclusiveResourceSlot<std::shared_ptr<std::string>> slot;
    auto a = std::make_shared<std::string>("A");
    auto b = std::make_shared<std::string>("B");
    slot.giveBack(a);
    slot.giveBack(b);
    EXPECT_EQ(b.use_count(), 1);  // dropped, not kept
    EXPECT_EQ(slot.take(), a);
}

// A resource whose release uses the slot again, as a session closing itself might.
struct Reentrant {
    ExclusiveResourceSlot<Reentrant>* slot = nullptr;
    bool* released = nullptr;
    Reentrant(ExclusiveResourceSlot<Reentrant>* slot, bool* released) : slot(slot), released(released) { }
    Reentrant(Reentrant&& other) noexcept : slot(std::exchange(other.slot, nullptr)), released(other.released) { }
    Reentrant& operator=(Reentrant&&) = delete;
    ~Reentrant()
    {
        if (slot) {
            slot->take();  // deadlocks if the slot drops instances under its lock
            *released = true;
        }
    }
};

TEST(ExclusiveResourceSlot, DropsASecondInstanceOutsideItsLock)
{
    ExclusiveResourceSlot<Reentrant> slot;
    bool firstReleased = false;
    bool secondReleased = false;
    slot.giveBack(Reentrant(nullptr, &firstReleased));
    slot.giveBack(Reentrant(&slot, &secondReleased));
    EXPECT_TRUE(secondReleased);
}

}  // namespace
}  // namespace velmora::core
