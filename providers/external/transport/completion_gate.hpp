// A one-shot result with a deadline: the transcription connection waits on one for the service's
// ready frame and on one per control. The first result stays; the deadline is one more result
// (`timedOut`) that loses to anything stored before it.
#pragma once

#include "providers/failure/transport_failure.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"

#include <chrono>
#include <mutex>
#include <optional>

namespace velmora::providers::external {

class ExternalASRCompletionGate {
public:
    // Success without a failure; the first call wins and returns true.
    bool resolve(std::optional<ExternalProviderTransportFailure> failure = std::nullopt);
    bool isResolved() const;

    // Returns on success or throws the stored failure; a result stored before the wait answers at
    // once whatever the clock says. Without a result by the deadline the gate resolves `timedOut`.
    // Cancelling the waiting coroutine throws runtime::CancellationError and leaves the gate open.
    // The caller keeps the gate alive until the wait ends.
    runtime::Awaitable<void> wait(runtime::Executor executor, runtime::Clock& clock, std::chrono::milliseconds timeout);

private:
    // Throws the stored failure, if any.
    void deliverStored() const;

    mutable std::mutex mutex_;
    std::optional<std::optional<ExternalProviderTransportFailure>> stored_;
    runtime::OneShot<void> signal_;  // completed once a result is stored
};

}  // namespace velmora::providers::external
