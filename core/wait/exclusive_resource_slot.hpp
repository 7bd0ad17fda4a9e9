// Keeps at most one idle instance of an expensive resource for reuse, so that no instance is
// ever used by two callers at once: take it out (or make a new one), use it alone, give it back.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace velmora::core {

template <class T>
class ExclusiveResourceSlot {
public:
    ExclusiveResourceSlot() = default;
    ExclusiveResourceSlot(const ExclusiveResourceSlot&) = delete;
    ExclusiveResourceSlot& operator=(const ExclusiveResourceSlot&) = delete;

    // The idle instance, now removed from the slot, or nothing.
    std::optional<T> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(idle_, std::nullopt);
    }

    // Keeps the instance when the slot is empty; otherwise the instance already kept wins and
    // this one is dropped, after the lock is released.
    void giveBack(T resource)
    {
        std::lock_guard lock(mutex_);
        if (!idle_)
            idle_.emplace(std::move(resource));
        // `resource` (given back second, or moved from) is destroyed by the caller after the call.
    }

private:
    std::mutex mutex_;
    std::optional<T> idle_;
};

}  // namespace velmora::core
