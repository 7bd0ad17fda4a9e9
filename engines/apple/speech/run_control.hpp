// The finalize and drain requests of one speech run: merged while one waits, carried out one at a
// time by finalizing the run's analyzer, reported to the run's producer fence, and each completed
// through a ticket its callers wait on. Retiring the control completes everything outstanding.
#pragma once

#include "core/transcription/producer_fence.hpp"
#include "engines/apple/speech/source_timeline.hpp"
#include "platform/speech/audio_time.hpp"
#include "runtime/event.hpp"
#include "runtime/executors.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::engines::apple {

// The one-shot completion of a request. Any number of callers wait; cancelling a caller does not
// end its wait, which always ends when the ticket is finished.
class ControlTicket {
public:
    // Finishes once; later calls do nothing.
    void finish() { finished_.set(); }
    bool isFinished() const { return finished_.isSet(); }
    runtime::Awaitable<void> wait() { return finished_.waitUncancellable(); }

private:
    runtime::Event<void> finished_;
};

// What a control finalizes: the analyzer of its run, while that run is the newest one.
class RunControlTarget {
public:
    virtual ~RunControlTarget() = default;
    // True unless the analyzer reported an error.
    virtual runtime::Awaitable<bool> finalize(std::int64_t generation,
                                              std::optional<platform::speech::AudioTime> through) = 0;
};

class RunControl : public runtime::Actor, public std::enable_shared_from_this<RunControl> {
public:
    enum class Kind { finalize, drain };

    // Beyond this many distinct drain operations a merged request records no more (their callers
    // still wait for it, but the fence hears nothing of them).
    static constexpr std::size_t maxDrainOperations = 32;

    struct Request {
        Kind kind = Kind::finalize;
        std::vector<std::int64_t> drainOperationIDs;  // arrival order, no duplicates
        std::optional<platform::speech::AudioTime> through;  // absent: no limit
        std::shared_ptr<ControlTicket> ticket;
    };

    RunControl(runtime::Executor executor, std::int64_t generation,
               std::function<std::optional<platform::speech::AudioTime>()> watermarkSnapshot,
               std::function<bool()> hasPendingHypothesis,
               std::shared_ptr<core::TranscriptionProducerFence> producerFence);

    std::int64_t generation() const { return generation_; }

    // A finalize joins the request in flight; anything else waits as the one pending request,
    // merging with what already waits there. After retirement: a ticket finished at birth, and a
    // drain's fence drain retired.
    runtime::Awaitable<std::shared_ptr<ControlTicket>> request(Kind kind, std::optional<std::int64_t> drainOperationID);
    // Lets requests start; a retired control ignores it.
    runtime::Awaitable<void> attach(std::shared_ptr<RunControlTarget> target);
    // For good: pending and in-flight drains are retired on the fence and every ticket finishes.
    runtime::Awaitable<void> retire();

private:
    void startNextIfIdle();
    static runtime::Awaitable<void> performInFlight(std::shared_ptr<RunControl> self, Request request,
                                                    std::shared_ptr<RunControlTarget> target);
    void completeDrainControl(const std::shared_ptr<ControlTicket>& ticket, bool clean);
    void finishInFlight(const std::shared_ptr<ControlTicket>& ticket);
    void retireRequest(std::optional<Request>& request);

    const std::int64_t generation_;
    const std::function<std::optional<platform::speech::AudioTime>()> watermarkSnapshot_;
    const std::function<bool()> hasPendingHypothesis_;
    const std::shared_ptr<core::TranscriptionProducerFence> producerFence_;
    // Strand state.
    std::shared_ptr<RunControlTarget> target_;
    std::optional<Request> inFlight_;
    std::optional<Request> pending_;
    bool retired_ = false;
};

// Numbers an engine's runs and keeps the newest run's watermark and control alive until the next
// run replaces them.
class RunSequence {
public:
    struct NextRun {
        std::int64_t generation = 0;
        std::shared_ptr<FedWatermark> watermark;
        std::shared_ptr<RunControl> control;
    };

    explicit RunSequence(runtime::Executor executor) : executor_(std::move(executor)) { }

    // Generations are unique and increase in call order.
    NextRun nextRun(std::shared_ptr<core::TranscriptionProducerFence> producerFence,
                    std::function<bool()> hasPendingHypothesis);

private:
    runtime::Executor executor_;
    std::mutex mutex_;
    std::int64_t value_ = 0;
    std::optional<std::pair<std::shared_ptr<FedWatermark>, std::shared_ptr<RunControl>>> latest_;
};

}  // namespace velmora::engines::apple
