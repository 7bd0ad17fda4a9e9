#pragma once
// What source control asks of the rest of the system, as small seams bound in the composition root:
// the caption pipeline's start and switch under a source activation, the capture service's
// default-input listener, and the caption store's per-source intervals of the running session.

#include "capture/selection/audio_source_selection.hpp"
#include "capture/service/audio_capture_service.hpp"
#include "capture/source_control/source_control_types.hpp"
#include "core/session/audio.hpp"
#include "platform/json/date.hpp"
#include "runtime/cancellation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::capture {

// The chain's commit of a new assignment, called by the pipeline at its commit point from its own
// executor; nothing when the chain refused the commit.
using CommitLogicalAssignment = std::function<runtime::Awaitable<std::optional<ActiveSourceAssignment>>()>;

// What a start or switch under source control hands the pipeline.
struct SourceActivation {
    CaptureRecipe recipe;
    SourceControlCommitLease lease;
    CommitLogicalAssignment commitLogicalAssignment;
};

// The caption pipeline as the source capture coordinator drives it.
class SourceControlPipeline {
public:
    virtual ~SourceControlPipeline() = default;
    // Starts a session on the activation's source: prepares the producer under the lease, calls the
    // commit and checks the committed assignment, then activates the producer. Throws the start's
    // errors (capture, provider, resolver or any other).
    virtual runtime::Awaitable<void> startSession(core::AudioSource source, SourceActivation activation) = 0;
    // Moves the running session to the activation's source behind a drain boundary, with the same
    // commit and check. Throws the switch's errors.
    virtual runtime::Awaitable<void> switchSource(SourceActivation activation) = 0;
};

// The capture service's default-input listener.
class DefaultInputListenerControl {
public:
    using ChangeHandler =
        std::function<void(std::int64_t listenerGeneration, Uuid assignmentID, std::int64_t sequence)>;

    virtual ~DefaultInputListenerControl() = default;
    // Registers the handler for `assignmentID` under `generation`; the reports of one registration
    // carry sequences 1, 2, 3 ... True when the system listener is in place.
    virtual runtime::Awaitable<bool> installDefaultInputListener(Uuid assignmentID, std::int64_t generation,
                                                                 ChangeHandler onChange) = 0;
    // Drops the handler; the system listener stays installed. Never fails.
    virtual runtime::Awaitable<void> deactivateDefaultInputListener() = 0;
};

// The listener of a capture service.
class CaptureServiceDefaultInputListener final : public DefaultInputListenerControl {
public:
    explicit CaptureServiceDefaultInputListener(std::shared_ptr<AudioCaptureService> capture)
        : capture_(std::move(capture))
    {
    }
    runtime::Awaitable<bool> installDefaultInputListener(Uuid assignmentID, std::int64_t generation,
                                                         ChangeHandler onChange) override;
    runtime::Awaitable<void> deactivateDefaultInputListener() override;

private:
    std::shared_ptr<AudioCaptureService> capture_;
};

// The caption store's source intervals, as the interval recorder writes them (main thread).
class SourceIntervalStore {
public:
    virtual ~SourceIntervalStore() = default;
    virtual std::optional<Uuid> activeSessionID() const = 0;
    // The session's open interval ends at `at` and one for this assignment begins there.
    virtual void beginSourceInterval(Uuid sessionID, Uuid assignmentID, core::SafeSourceKind sourceKind,
                                     std::int64_t sourceEpoch, Date at) = 0;
    virtual void closeSourceInterval(Uuid sessionID, Date at) = 0;
};

}  // namespace velmora::capture
