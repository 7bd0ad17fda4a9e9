#pragma once
// Carries a change of the default input device from the audio server's notification thread to
// the source control chain, stamped with the assignment and generation it was armed for and a
// sequence number counted from the last arm.

#include "capture/source_control/source_control_types.hpp"

#include <cstdint>
#include <functional>
#include <mutex>

namespace velmora::capture {

class DefaultInputListenerRelay {
public:
    using Handler = std::function<void(std::int64_t generation, Uuid assignmentID, std::int64_t sequence)>;

    // Replaces the handler and restarts the sequence.
    void arm(Uuid assignmentID, std::int64_t generation, Handler onChange);
    // After a failed registration, or when nothing should follow the default input any more:
    // nothing is relayed until the next arm.
    void disarm();
    // Called on the notification thread; the handler runs there, outside the relay's lock.
    void fire();

private:
    std::mutex lock_;
    bool active_ = false;
    Uuid assignmentID_ = platform::randomUuid();
    std::int64_t generationSnapshot_ = 0;
    std::int64_t sequence_ = 0;
    Handler onChange_;
};

}  // namespace velmora::capture
