#include "capture/service/producer_gates.hpp"

namespace velmora::capture {

std::optional<ProducerActivationGate::Activation> ProducerActivationGate::currentActivation() const
{
    std::lock_guard guard(lock_);
    return currentActivationLocked();
}

std::optional<ProducerActivationGate::Activation> ProducerActivationGate::currentActivationLocked() const
{
    if (invalidated_ || !assignmentID_ || !interruptionGenerationSnapshot_)
        return std::nullopt;
    return Activation{*assignmentID_, *interruptionGenerationSnapshot_};
}

bool ProducerActivationGate::isReportable(const std::optional<Activation>& activation) const
{
    if (!activation)
        return false;
    std::lock_guard guard(controlGate_->lock());
    return controlGate_->isCaptureInterruptionReportable(activation->generation, activation->assignmentID);
}

void ProducerActivationGate::invalidate()
{
    std::lock_guard guard(lock_);
    invalidated_ = true;
}

bool ProducerActivationGate::isInvalidated() const
{
    std::lock_guard guard(lock_);
    return invalidated_;
}

void ProducerActivationGate::recordPreActivationInterruption(std::string reason)
{
    std::lock_guard guard(lock_);
    recordLocked(std::move(reason));
}

void ProducerActivationGate::recordLocked(std::string reason)
{
    if (invalidated_ || assignmentID_ || preActivationInterruption_)
        return;
    preActivationInterruption_ = std::move(reason);
}

std::optional<std::string> ProducerActivationGate::activate(Uuid assignmentID, std::int64_t generation)
{
    std::lock_guard guard(lock_);
    if (preActivationInterruption_)
        return preActivationInterruption_;
    assignmentID_ = assignmentID;
    interruptionGenerationSnapshot_ = generation;
    return std::nullopt;
}

}  // namespace velmora::capture
