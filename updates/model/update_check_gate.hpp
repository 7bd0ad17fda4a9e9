// One update check is current at a time: each begin hands out a new generation, events of any
// other generation are ignored, and a check left unresolved past its deadline is reported once.
// Main thread only.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "updates/model/update_values.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::updates {

// Made with make_shared: its deadline holds it weakly.
class UpdateCheckGate : public std::enable_shared_from_this<UpdateCheckGate> {
public:
    static constexpr std::chrono::seconds defaultDeadline{10};

    // The deadline runs on `clock`, ringing on `main`.
    UpdateCheckGate(runtime::Executor main, std::shared_ptr<runtime::Clock> clock,
                    runtime::BootClock::duration deadline = defaultDeadline);
    ~UpdateCheckGate();
    UpdateCheckGate(const UpdateCheckGate&) = delete;
    UpdateCheckGate& operator=(const UpdateCheckGate&) = delete;

    // Set once at start-up; called with the generation of a check still pending at its deadline.
    // The check stays pending.
    std::function<void(UpdateCheckGeneration)> onDeadlineExpired;

    UpdateCheckGeneration beginCheck(UpdateCheckKind kind);
    // Only the current generation resolves; resolving twice is harmless.
    void resolve(UpdateCheckGeneration generation);
    bool isPending(UpdateCheckGeneration generation) const;
    // Stops the deadline without resolving: the user's time on an offer does not count against it.
    void cancelDeadline();

    UpdateCheckGeneration currentGeneration() const { return current_; }
    std::int64_t beginCheckCount() const { return beginCheckCount_; }
    std::optional<UpdateCheckKind> kindOfCurrent() const { return kind_; }
    bool isCurrentResolved() const { return resolved_; }
    bool hasDeadlineTask() const { return alarm_ != nullptr; }
    runtime::BootClock::duration deadline() const { return deadline_; }

private:
    void deadlineRang(UpdateCheckGeneration generation);

    runtime::Executor main_;
    std::shared_ptr<runtime::Clock> clock_;
    runtime::BootClock::duration deadline_;
    UpdateCheckGeneration current_;
    std::int64_t beginCheckCount_ = 0;
    std::optional<UpdateCheckKind> kind_;
    bool resolved_ = false;
    std::shared_ptr<runtime::Alarm> alarm_;
};

}  // namespace velmora::updates
