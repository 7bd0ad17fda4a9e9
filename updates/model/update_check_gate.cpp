#include "updates/model/update_check_gate.hpp"

namespace velmora::updates {

UpdateCheckGate::UpdateCheckGate(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                                 runtime::BootClock::duration deadline)
    : main_(std::move(main)), clock_(std::move(clock)), deadline_(deadline)
{
}

UpdateCheckGate::~UpdateCheckGate() { cancelDeadline(); }

UpdateCheckGeneration UpdateCheckGate::beginCheck(UpdateCheckKind kind)
{
    cancelDeadline();
    ++beginCheckCount_;
    ++current_.value;
    kind_ = kind;
    resolved_ = false;
    const auto generation = current_;
    // The alarm holds the gate weakly: a released gate ends it quietly.
    alarm_ =
        clock_->setAlarm(main_, clock_->now() + deadline_, [weak = weak_from_this(), generation](std::exception_ptr) {
            // A wait ended by an error still checks whether the check is due.
            if (auto self = weak.lock())
                self->deadlineRang(generation);
        });
    return generation;
}

void UpdateCheckGate::deadlineRang(UpdateCheckGeneration generation)
{
    if (generation != current_ || resolved_)
        return;
    if (onDeadlineExpired)
        onDeadlineExpired(generation);
}

void UpdateCheckGate::resolve(UpdateCheckGeneration generation)
{
    if (generation != current_)
        return;
    resolved_ = true;
    cancelDeadline();
}

bool UpdateCheckGate::isPending(UpdateCheckGeneration generation) const { return generation == current_ && !resolved_; }

void UpdateCheckGate::cancelDeadline()
{
    if (auto alarm = std::exchange(alarm_, nullptr))
        alarm->cancel();
}

}  // namespace velmora::updates
