#pragma once
// The gates between a producer's I/O threads and the streams the service hands out: the simple
// path's on/off gate and the two-phase path's activation gate, which holds a prepared producer's
// audio back until activation and shuts it out for good at a switch, an abandon or a stop.

#include "capture/source_control/source_control_gate.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::capture {

// Lets a simple-path producer's chunks and device events through while active. The delivery runs
// under the gate's lock, so nothing passes once setInactive() has returned.
class ProducerGate {
public:
    template <class Deliver>
    void deliverWhileActive(Deliver&& deliver)
    {
        std::lock_guard guard(lock_);
        if (active_)
            deliver();
    }

    void setInactive()
    {
        std::lock_guard guard(lock_);
        active_ = false;
    }

private:
    std::mutex lock_;
    bool active_ = true;
};

class ProducerActivationGate {
public:
    struct Activation {
        Uuid assignmentID;
        std::int64_t generation = 0;
        friend bool operator==(const Activation&, const Activation&) = default;
    };

    explicit ProducerActivationGate(std::shared_ptr<SourceControlGenerationGate> controlGate)
        : controlGate_(std::move(controlGate))
    {
    }

    // Nothing when invalidated or not yet activated.
    std::optional<Activation> currentActivation() const;

    // Takes the source-control gate's lock (never while holding this gate's lock).
    bool isReportable(const std::optional<Activation>& activation) const;

    // Shuts the producer out for good: once this returns, no chunk or event of it is delivered.
    void invalidate();
    bool isInvalidated() const;

    // Keeps the first interruption reported before activation, unless the gate is invalidated.
    void recordPreActivationInterruption(std::string reason);

    // Called inside the source-control gate's activation guard. Answers the recorded
    // pre-activation interruption (and stays unactivated), or stores the activation and answers
    // nothing.
    std::optional<std::string> activate(Uuid assignmentID, std::int64_t generation);

    // Delivers a chunk when the producer is active and source control still reports its
    // assignment. The push itself runs under this gate's lock after re-checking that the gate was
    // not invalidated meanwhile, so a chunk whose checks raced a switch cannot land after the
    // switch's boundary marker.
    template <class Deliver>
    bool deliverChunk(Deliver&& deliver)
    {
        return deliverChecked(currentActivation(), std::forward<Deliver>(deliver));
    }

    // Same for a device event; an interruption before activation is recorded instead (and still
    // not delivered, as nothing is reportable before activation).
    template <class Deliver>
    bool deliverDeviceEvent(std::optional<std::string> interruptionReason, Deliver&& deliver)
    {
        std::optional<Activation> activation;
        {
            std::lock_guard guard(lock_);
            activation = currentActivationLocked();
            if (!activation && interruptionReason)
                recordLocked(std::move(*interruptionReason));
        }
        return deliverChecked(activation, std::forward<Deliver>(deliver));
    }

private:
    std::optional<Activation> currentActivationLocked() const;
    void recordLocked(std::string reason);

    template <class Deliver>
    bool deliverChecked(const std::optional<Activation>& activation, Deliver&& deliver)
    {
        if (!isReportable(activation))
            return false;
        std::lock_guard guard(lock_);
        if (currentActivationLocked() != activation)
            return false;
        deliver();
        return true;
    }

    std::shared_ptr<SourceControlGenerationGate> controlGate_;
    mutable std::mutex lock_;
    std::optional<Uuid> assignmentID_;
    std::optional<std::int64_t> interruptionGenerationSnapshot_;
    bool invalidated_ = false;
    std::optional<std::string> preActivationInterruption_;
};

}  // namespace velmora::capture
