// A generation fence shared between a provider operation and whoever may cancel or give it up: an
// operation issued under generation g is current while the gate is not abandoned and still at g.
#pragma once

#include <cstdint>
#include <mutex>

namespace velmora::providers {

class ProviderOperationGenerationGate {
public:
    explicit ProviderOperationGenerationGate(std::uint64_t generation = 0) : generation_(generation) { }
    ProviderOperationGenerationGate(const ProviderOperationGenerationGate&) = delete;
    ProviderOperationGenerationGate& operator=(const ProviderOperationGenerationGate&) = delete;

    bool isCurrent(std::uint64_t generation) const
    {
        std::lock_guard lock(mutex_);
        return !abandoned_ && generation_ == generation;
    }

    bool isAbandoned() const
    {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

    std::uint64_t generation() const
    {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    // Makes every operation of the current generation stale; the largest value wraps to 0.
    void advance()
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }

    // Makes every operation under the gate stale for good.
    void abandon()
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        abandoned_ = true;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_;
    bool abandoned_ = false;
};

}  // namespace velmora::providers
