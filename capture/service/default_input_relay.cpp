#include "capture/service/default_input_relay.hpp"

namespace velmora::capture {

void DefaultInputListenerRelay::arm(Uuid assignmentID, std::int64_t generation, Handler onChange)
{
    std::lock_guard guard(lock_);
    active_ = true;
    assignmentID_ = assignmentID;
    generationSnapshot_ = generation;
    sequence_ = 0;
    onChange_ = std::move(onChange);
}

void DefaultInputListenerRelay::disarm()
{
    std::lock_guard guard(lock_);
    active_ = false;
    onChange_ = nullptr;
}

void DefaultInputListenerRelay::fire()
{
    Handler handler;
    std::int64_t generation = 0;
    std::int64_t sequence = 0;
    Uuid assignment{};
    {
        std::lock_guard guard(lock_);
        if (!active_ || !onChange_)
            return;
        sequence = ++sequence_;
        generation = generationSnapshot_;
        assignment = assignmentID_;
        handler = onChange_;
    }
    handler(generation, assignment, sequence);
}

}  // namespace velmora::capture
