// Lets a realtime run's client messages leave one at a time in ticket order, although each send is
// an asynchronous provider operation that may be retried, cancelled or abandoned; and an egress
// gate that keeps a cancelled send whose socket write is under way from overlapping the next one.
// One serializer per connection generation.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>

namespace velmora::providers::openai {

struct OpenAIRealtimeOutboundTicket {
    std::int64_t generation = 0;
    std::uint64_t sequence = 0;

    friend auto operator<=>(const OpenAIRealtimeOutboundTicket&, const OpenAIRealtimeOutboundTicket&) = default;
};

// Callable from any thread; the sending operation claims its send right before the socket call.
class OpenAIRealtimeOutboundEgressGate {
public:
    OpenAIRealtimeOutboundEgressGate(std::int64_t generation, std::shared_ptr<runtime::Clock> clock)
        : generation_(generation), clock_(std::move(clock))
    {
    }

    // True once per active ticket, before `deadline` and while the gate is valid.
    bool beginEgress(OpenAIRealtimeOutboundTicket ticket, runtime::BootClock::time_point deadline);
    // True when this was the last send in flight and nothing is active: the serializer may have
    // been held back by it and must be prompted.
    bool endEgress(OpenAIRealtimeOutboundTicket ticket);
    void invalidate();

private:
    friend class OpenAIRealtimeOutboundSerializer;
    bool idle() const;
    void setActive(OpenAIRealtimeOutboundTicket ticket);
    void clearActive(OpenAIRealtimeOutboundTicket ticket);

    mutable std::mutex mutex_;
    const std::int64_t generation_;
    const std::shared_ptr<runtime::Clock> clock_;
    bool invalidated_ = false;
    std::optional<OpenAIRealtimeOutboundTicket> activeTicket_;
    bool egressBegun_ = false;
    std::set<OpenAIRealtimeOutboundTicket> inFlightEgress_;
};

class OpenAIRealtimeOutboundSerializer : public runtime::Actor,
                                         public std::enable_shared_from_this<OpenAIRealtimeOutboundSerializer> {
public:
    using Operation = std::function<runtime::Awaitable<void>()>;

    static constexpr std::size_t maxPending = 256;

    static std::shared_ptr<OpenAIRealtimeOutboundSerializer> make(runtime::Executor executor, std::int64_t generation,
                                                                  std::shared_ptr<runtime::Clock> clock);

    std::int64_t generation() const { return generation_; }
    const runtime::Executor& executor() const { return executor_; }
    const std::shared_ptr<OpenAIRealtimeOutboundEgressGate>& egressGate() const { return egressGate_; }

    // Runs `operation` in its ticket's turn and returns or throws what it did. Refusals throw
    // ProviderOperationExecutorError `abandoned`; a full backlog `backlogExceeded`; a submitter
    // cancelled before registering CancellationError, after registering `abandoned`.
    runtime::Awaitable<void> submit(OpenAIRealtimeOutboundTicket ticket, Operation operation);
    // Gives up a ticket: running, waiting or not yet submitted.
    runtime::Awaitable<void> cancel(OpenAIRealtimeOutboundTicket ticket);
    // Ends the serializer for good: every waiting and running submitter gets `abandoned`.
    runtime::Awaitable<void> invalidate();
    // The owner calls it after `endEgress` answered true.
    runtime::Awaitable<void> startNextIfIdle();

private:
    struct Registration;

    OpenAIRealtimeOutboundSerializer(runtime::Executor executor, std::int64_t generation,
                                     std::shared_ptr<runtime::Clock> clock);

    std::shared_ptr<Registration> registerLocked(OpenAIRealtimeOutboundTicket ticket, Operation operation);
    void startNext();
    void skipSkipped();
    void cancelOnStrand(OpenAIRealtimeOutboundTicket ticket);
    void finish(const std::shared_ptr<Registration>& registration, std::exception_ptr error);
    static runtime::Awaitable<void> run(std::weak_ptr<OpenAIRealtimeOutboundSerializer> weak,
                                        std::shared_ptr<Registration> registration);

    const runtime::Executor executor_;
    const std::int64_t generation_;
    const std::shared_ptr<OpenAIRealtimeOutboundEgressGate> egressGate_;
    bool invalidated_ = false;
    std::uint64_t nextSequence_ = 0;
    std::unordered_set<std::uint64_t> skippedSequences_;
    std::map<std::uint64_t, std::shared_ptr<Registration>> pending_;
    std::shared_ptr<Registration> active_;
};

}  // namespace velmora::providers::openai
