// The serial actor that carries one realtime transcription run: its connection, the outbound
// serializer of that connection, the item and commit ledgers, the epochs and counters, the drain in
// progress, and the one producer of the run's event stream. One class per provider, told apart by
// its policy; the operations live in one file per group (state, start, events, finals, shutdown).
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "core/session/audio.hpp"
#include "core/session/transcription_event.hpp"
#include "core/transcription/producer_fence.hpp"
#include "providers/asr_stream/asr_stream_configuration.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/envelope/consent_egress.hpp"
#include "providers/openai/realtime/commit_ledger.hpp"
#include "providers/openai/realtime/first_result.hpp"
#include "providers/openai/realtime/item_ledger.hpp"
#include "providers/openai/realtime/outbound_serializer.hpp"
#include "providers/openai/realtime/realtime_failure.hpp"
#include "providers/openai/transport/openai_transport.hpp"
#include "providers/openai/transport/realtime_connection.hpp"
#include "providers/openai/wire/realtime_messages.hpp"
#include "providers/operation/generation_gate.hpp"
#include "providers/operation/operation_executor.hpp"
#include "providers/wire/wire_contract.hpp"
#include "runtime/async_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers::openai {

// The run's time limits, on the injected clock; tests shorten them, the engine takes the defaults.
struct RealtimeRunTimings {
    // How long the start waits for the session confirmation; absent: the provider's own (2 s
    // compatible, 5 s official).
    std::optional<runtime::BootClock::duration> initialReadinessTimeout;
    runtime::BootClock::duration connectTimeout = std::chrono::seconds(10);
    runtime::BootClock::duration reconnectTimeout = std::chrono::seconds(2);
    // How long an append or a commit may wait in the serializer before it must begin to leave.
    runtime::BootClock::duration appendDeadline = std::chrono::seconds(10);
    runtime::BootClock::duration commitDeadline = std::chrono::seconds(10);
    runtime::BootClock::duration drainDeadline = std::chrono::milliseconds(1500);
    // How long a drain request waits for its drain's outcome before it returns anyway.
    runtime::BootClock::duration drainWait = std::chrono::seconds(2);
    // The base envelope's deadline after the run start.
    runtime::BootClock::duration baseEnvelopeLifetime = std::chrono::seconds(3600);
};

struct OpenAIRealtimeCoordinatorPolicy {
    using Tag = OpenAIRealtimeTag;
    using Transport = OpenAITransport;
    static constexpr bool compatible = false;
    static constexpr auto initialReadinessTimeout = std::chrono::seconds(5);
    static OpenAIRealtimeServerEvent decode(std::string_view message, const ProviderWireResponseContext& context)
    {
        return decodeRealtimeServerEvent(message, context);
    }
    static constexpr std::string_view shutdownLine = "openai realtime shutdown case={}";
    static constexpr std::string_view decodeViolationLine = "openai realtime decode violation";
    static constexpr std::string_view applyViolationLine = "openai realtime apply violation event={}";
    static constexpr std::string_view commitEmptyLine = "openai realtime commit-empty error tolerated";
    static constexpr std::string_view staleCommitEmptyLine =
        "realtime commit-empty error ignored: stale client event id";
    static constexpr std::string_view unknownEventLine = "openai realtime unknown server event ignored";
};

struct OpenAICompatibleRealtimeCoordinatorPolicy {
    using Tag = OpenAICompatibleRealtimeTag;
    using Transport = OpenAICompatibleTransport;
    static constexpr bool compatible = true;
    static constexpr auto initialReadinessTimeout = std::chrono::seconds(2);
    static OpenAIRealtimeServerEvent decode(std::string_view message, const ProviderWireResponseContext& context)
    {
        return decodeCompatibleRealtimeServerEvent(message, context);
    }
    static constexpr std::string_view shutdownLine = "compatible realtime shutdown case={}";
    static constexpr std::string_view decodeViolationLine = "compatible realtime decode violation";
    static constexpr std::string_view applyViolationLine = "compatible realtime apply violation event={}";
    static constexpr std::string_view commitEmptyLine = "compatible realtime commit-empty error tolerated";
    static constexpr std::string_view staleCommitEmptyLine =
        "compatible commit-empty error ignored: stale client event id";
    static constexpr std::string_view unknownEventLine = "compatible realtime unknown server event ignored";
};

using RealtimeConnectionFactory =
    std::function<runtime::Awaitable<std::shared_ptr<OpenAIRealtimeConnectionProtocol>>(runtime::BootClock::duration)>;

// What one run is made with.
template <class Policy>
struct RealtimeRunCoordinatorConfiguration {
    core::TranscriptionRunID runID;
    Uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    std::int64_t initialSourceEpoch = 0;
    std::shared_ptr<const typename Policy::Transport> transport;
    ValidatedProviderRoute route;
    ASRStreamConfiguration configuration;
    std::shared_ptr<const consent::ModelCredentialLease> authorization;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    std::optional<Uuid> assignmentID;
    std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate;
    // The compatible engine's choice; the official run always requires cloud consent.
    bool requiresCloudConsent = true;
    // Replaces the transport's connect; set only by tests.
    RealtimeConnectionFactory connectionFactory;
    RealtimeRunTimings timings;
    // The worker pool: the coordinator's strand, its executor's attempts and its tasks.
    runtime::Executor executor;
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::function<Date()> wallClock = &Date::now;
};

template <class Policy>
class RealtimeRunCoordinator : public runtime::Actor,
                               public std::enable_shared_from_this<RealtimeRunCoordinator<Policy>> {
public:
    using Failure = RealtimeTranscriptionFailureOf<typename Policy::Tag>;
    using FirstResult = RealtimeFirstResult<Failure, bool>;
    using Events = runtime::AsyncThrowingStream<core::TranscriptionEvent>;
    using Configuration = RealtimeRunCoordinatorConfiguration<Policy>;

    static constexpr std::size_t maxEventBacklog = 256;
    static constexpr std::size_t maxItemList = 256;
    static constexpr std::size_t maxTranscriptBytes = 65536;

    // The coordinator and the consumer's side of its event stream.
    static std::pair<std::shared_ptr<RealtimeRunCoordinator>, Events> make(Configuration configuration);

    const core::TranscriptionRunID& runID() const { return runID_; }
    // Called once when the event stream ends, whether the consumer stopped or the run finished it.
    void onEventsTermination(std::function<void(runtime::StreamTermination)> handler) const
    {
        continuation_.onTermination(std::move(handler));
    }
    const std::shared_ptr<core::TranscriptionProducerFence>& producerFence() const { return producerFence_; }

    // Connects, installs the connection and waits for the session confirmation; never throws:
    // failures end the run.
    runtime::Awaitable<void> start();
    // Sends one chunk of the run's audio as a 24 kHz append, in chunk order; never throws: a
    // failure of the current connection ends the run. Counted in `pulledChunks` once done with.
    runtime::Awaitable<void> appendAudio(core::AudioChunk chunk);
    // Sends a commit for a token reserved in the commit ledger under a ticket taken on the current
    // connection; a deadline absent means the default. Throws the run's failure for a commit that
    // cannot leave, or the send's error while the connection is unchanged; returns quietly when
    // the connection was replaced meanwhile.
    runtime::Awaitable<void> sendCommit(OpenAIRealtimeCommitLedger::Token token, OpenAIRealtimeOutboundTicket ticket,
                                        std::optional<runtime::BootClock::time_point> deadline);
    // Commits the audio appended since the last commit, unless a drain owns the commit; never
    // throws: a failed commit ends the run. A run between connections is not ready: nothing happens.
    runtime::Awaitable<void> finalizeCommit();
    // Answers a producer drain (operation 0: the end of the audio or the run's drain action):
    // settles the fence at once, or installs or joins the pending drain and waits for it at most
    // `drainWait`. Never throws. A run between connections retires the fence drain.
    runtime::Awaitable<void> drain(std::int64_t operationID);
    // Drops everything of the current connection, records the new epochs (negative ones as 0) and,
    // once the run has connected, reconnects within `reconnectTimeout`; never throws: a failure of
    // the new connection ends the run, a call overtaken by another restart or a shutdown stops
    // silently.
    runtime::Awaitable<void> restartForSourceEpoch(std::int64_t sourceEpoch, std::int64_t fragmentEpoch);
    // Ends the run once: the first caller's error reaches the consumer.
    runtime::Awaitable<void> shutdown(std::exception_ptr error);
    // One received message of the connection of `connectionEpoch`; never throws.
    runtime::Awaitable<void> handleServerMessage(std::string message, std::int64_t connectionEpoch);

    // A drain in progress (filled by the drain request).
    struct DrainState {
        Uuid id{};
        std::shared_ptr<FirstResult> waiter;
        std::int64_t throughChunk = 0;
        runtime::BootClock::time_point deadline{};
        OpenAIRealtimeCommitLedger::Token commitToken;
        std::optional<OpenAIRealtimeOutboundTicket> outboundTicket;
        bool commitAcknowledged = false;
        std::optional<std::string> committedItemID;
        std::set<std::string> awaitingItemIDs;
        bool emittedFinal = false;
        std::vector<std::int64_t> producerOperationIDs;
    };

    // Runs `body` on the coordinator's strand with the coordinator; for the synchronous operations
    // below, which must run there, and for tests that look at or arrange its state.
    template <class Body>
    runtime::Awaitable<void> onCoordinator(Body body)
    {
        auto self = this->shared_from_this();
        auto running = this->onStrand([self, body = std::move(body)]() mutable -> runtime::Awaitable<void> {
            body(*self);
            co_return;
        });
        co_await std::move(running);
    }

    // Applies one decoded event; throws the run's failure only. No suspension inside.
    void applyServerEvent(const OpenAIRealtimeServerEvent& event);

    // Drains: installing one (with its watchdog), the end of a drain commit task, and expiry.
    static constexpr std::size_t maxDrainProducerOperations = 32;
    void installPendingDrain(DrainState drain);
    void clearDrainProducer(const Uuid& ownerID);
    runtime::Awaitable<void> expirePendingDrain(Uuid id);

    // Item lists.
    void addPendingServerVADItem(const std::string& itemID);
    bool removePendingServerVADItem(const std::string& itemID);
    bool addAwaitingFinal(const std::string& itemID);
    void removeAwaitingFinal(const std::string& itemID);

    // Finals and drain completion.
    core::TranscriptionEventIdentity makeIdentity(const std::string& itemID, std::int64_t revision) const;
    void emitFinal(const std::string& itemID, const std::string& transcript);
    void emitEvictedFinal(const OpenAIRealtimeItemLedger::EvictedItem& item);
    void discardItem(const std::string& itemID);
    void settleDrainItem(const std::string& itemID, bool emittedFinal);
    void completeDrainIfSettled();

    // State, read and arranged on the strand.
    bool terminated() const { return terminated_; }
    bool started() const { return started_; }
    bool sessionReady() const { return sessionReady_; }
    bool hasConnection() const { return connection_ != nullptr; }
    // The subprotocol the current connection's service chose, empty without one.
    std::string connectionSubprotocol() const { return connection_ ? connection_->subprotocol() : std::string(); }
    // The latest session configuration the service echoed, matching or not.
    const std::optional<OpenAIRealtimeEffectiveSessionConfiguration>& echoedSession() const { return echoedSession_; }
    bool hasReceiver() const { return receiverTask_.has_value(); }
    std::int64_t connectionEpoch() const { return connectionEpoch_; }
    std::int64_t sourceEpoch() const { return sourceEpoch_; }
    std::int64_t fragmentEpoch() const { return fragmentEpoch_; }
    std::int64_t eventSequence() const { return eventSequence_; }
    std::int64_t pulledChunks() const { return pulledChunks_; }
    std::uint64_t nextOutboundTicket() const { return nextOutboundTicket_; }
    // Takes the next outbound ticket of the current connection.
    OpenAIRealtimeOutboundTicket takeOutboundTicket() { return {connectionEpoch_, nextOutboundTicket_++}; }
    const std::map<std::uint64_t, OpenAIRealtimeOutboundTicket>& commitOutboundTickets() const
    {
        return commitOutboundTickets_;
    }
    bool hasUncommittedAudio() const { return hasUncommittedAudio_; }
    std::optional<std::string> activeItemID() const { return activeItemID_; }
    const std::vector<std::string>& pendingServerVADItemIDs() const { return pendingServerVADItemIDs_; }
    const std::vector<std::string>& awaitingFinalItemIDs() const { return awaitingFinalItemIDs_; }
    OpenAIRealtimeItemLedger& ledger() { return ledger_; }
    OpenAIRealtimeCommitLedger& commitLedger() { return commitLedger_; }
    std::optional<DrainState>& pendingDrain() { return pendingDrain_; }
    std::shared_ptr<FirstResult>& sessionReadyWaiter() { return sessionReadyWaiter_; }
    std::optional<Date>& latestInputAt() { return latestInputAt_; }
    // A box for a drain or a readiness wait of this run.
    std::shared_ptr<FirstResult> makeBox() const { return FirstResult::make(executor_, clock_); }

private:
    RealtimeRunCoordinator(Configuration configuration, typename Events::Continuation continuation);

    runtime::Awaitable<void> startOnStrand();
    runtime::Awaitable<std::shared_ptr<OpenAIRealtimeConnectionProtocol>>
    openConnection(runtime::BootClock::duration timeout);
    runtime::Awaitable<void> shutdownOnStrand(std::exception_ptr error);
    runtime::Awaitable<void> restartOnStrand(std::int64_t sourceEpoch, std::int64_t fragmentEpoch);
    // Drops the current epoch's bookkeeping (no suspension).
    void resetForRestart();
    runtime::Awaitable<void> appendOnStrand(core::AudioChunk chunk);
    runtime::Awaitable<void> finalizeOnStrand();
    // The waiter to wait on, or none when the request was settled at once.
    runtime::Awaitable<std::shared_ptr<FirstResult>> drainOnStrand(std::int64_t operationID);
    runtime::Awaitable<void> runDrainCommit(Uuid drainID, OpenAIRealtimeCommitLedger::Token token,
                                            OpenAIRealtimeOutboundTicket ticket,
                                            runtime::BootClock::time_point deadline);
    runtime::Awaitable<void> expireOnStrand(Uuid id);
    void retireFenceDrains(const std::vector<std::int64_t>& operationIDs);
    static runtime::Awaitable<void> drainWatchdog(std::weak_ptr<RealtimeRunCoordinator> weak,
                                                  std::shared_ptr<runtime::Clock> clock, Uuid id,
                                                  runtime::BootClock::time_point deadline);
    static runtime::Awaitable<void> drainCommitTask(std::weak_ptr<RealtimeRunCoordinator> weak, Uuid id,
                                                    OpenAIRealtimeCommitLedger::Token token,
                                                    OpenAIRealtimeOutboundTicket ticket,
                                                    runtime::BootClock::time_point deadline);
    runtime::Awaitable<void> sendCommitOnStrand(OpenAIRealtimeCommitLedger::Token token,
                                                OpenAIRealtimeOutboundTicket ticket,
                                                std::optional<runtime::BootClock::time_point> deadline);
    // The envelope of one operation of this run on its current connection.
    ProviderOperationEnvelope operationEnvelope(ProviderOperationKind kind,
                                                runtime::BootClock::time_point deadline) const;
    runtime::Awaitable<void> handleOnStrand(std::string message, std::int64_t connectionEpoch);
    static runtime::Awaitable<void> receive(std::weak_ptr<RealtimeRunCoordinator> weak,
                                            std::shared_ptr<OpenAIRealtimeConnectionProtocol> connection,
                                            std::int64_t epoch);
    // The start's route and model checks (compatible only); false ends the start.
    bool compatibleStartChecksPass() const;
    bool generationGateCurrent() const { return generationGate_->isCurrent(0); }
    void applySessionUpdated(const OpenAIRealtimeEffectiveSessionConfiguration& echoed);
    void applyDelta(const realtime_event::Delta& delta);
    void applyCommitted(const realtime_event::Committed& committed);
    void applyProviderError(const realtime_event::ProviderError& error);
    void retireItem(const std::string& itemID);
    // Yields on the stream; backlogExceeded unless it was enqueued.
    void yieldEvent(core::TranscriptionEvent event);
    void recordFinalWithFence(const core::TranscriptionEventIdentity& identity, const std::string& itemID);
    [[noreturn]] static void fail(typename Failure::Case failure) { throw Failure(failure); }

    // Fixed.
    const core::TranscriptionRunID runID_;
    const Uuid sessionID_;
    const std::int64_t sessionEpoch_;
    const std::shared_ptr<const typename Policy::Transport> transport_;
    const ValidatedProviderRoute route_;
    const ASRStreamConfiguration configuration_;
    const std::shared_ptr<const consent::ModelCredentialLease> authorization_;
    const models::ModelProfileID profileID_;
    const std::int64_t profileRevision_;
    const std::optional<Uuid> assignmentID_;
    const std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate_;
    const bool requiresCloudConsent_;
    const runtime::Executor executor_;
    const std::shared_ptr<runtime::Clock> clock_;
    const std::function<Date()> wallClock_;
    const std::shared_ptr<ProviderOperationExecutor> operationExecutor_;
    const std::shared_ptr<core::TranscriptionProducerFence> producerFence_;
    const typename Events::Continuation continuation_;
    const RealtimeConnectionFactory connectionFactory_;
    const RealtimeRunTimings timings_;
    const std::shared_ptr<ProviderOperationGenerationGate> generationGate_;
    const ProviderWireResponseContext responseContext_;

    // Mutable, on the strand only.
    std::shared_ptr<OpenAIRealtimeConnectionProtocol> connection_;
    std::shared_ptr<OpenAIRealtimeOutboundSerializer> outboundSerializer_;
    std::uint64_t nextOutboundTicket_ = 0;
    std::optional<runtime::Task<void>> receiverTask_;
    std::shared_ptr<FirstResult> sessionReadyWaiter_;
    bool sessionReady_ = false;
    std::optional<OpenAIRealtimeEffectiveSessionConfiguration> echoedSession_;
    bool terminated_ = false;
    bool started_ = false;
    std::int64_t connectionEpoch_ = 0;
    std::int64_t sourceEpoch_ = 0;
    std::int64_t fragmentEpoch_ = 0;
    std::int64_t nextSequence_ = 0;
    bool hasUncommittedAudio_ = false;
    std::int64_t pulledChunks_ = 0;
    std::int64_t eventSequence_ = 0;
    std::optional<Date> latestInputAt_;
    std::optional<std::string> activeItemID_;
    OpenAIRealtimeItemLedger ledger_;
    OpenAIRealtimeCommitLedger commitLedger_;
    std::vector<std::string> pendingServerVADItemIDs_;
    std::vector<std::string> awaitingFinalItemIDs_;
    std::map<std::uint64_t, OpenAIRealtimeOutboundTicket> commitOutboundTickets_;
    std::optional<DrainState> pendingDrain_;
    std::optional<runtime::Task<void>> drainWatchdogTask_;
    std::optional<runtime::Task<void>> drainProducerTask_;
    std::optional<Uuid> drainProducerOwnerID_;
};

using OpenAIRealtimeRunCoordinator = RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
using OpenAICompatibleRealtimeRunCoordinator = RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

extern template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
extern template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
