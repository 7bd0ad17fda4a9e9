// The coordinator's construction, its fixed values and event identities.
#include "providers/openai/realtime/run_coordinator.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <algorithm>

namespace velmora::providers::openai {

namespace {

// The context against which received messages are decoded: the run's base envelope under the
// run's gate.
ProviderOperationEnvelope baseEnvelope(std::string_view providerID, const auto& configuration,
                                       runtime::BootClock::time_point deadline)
{
    ProviderOperationEnvelope envelope;
    envelope.providerID = ProviderID{std::string(providerID)};
    envelope.stage = models::ModelStage::transcription;
    envelope.operationKind = ProviderOperationKind::realtimeAppend;
    envelope.operationID = platform::randomUuid();
    envelope.logicalRequestID = platform::randomUuid();
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    envelope.sessionID = configuration.sessionID;
    envelope.sessionEpoch = configuration.sessionEpoch;
    envelope.connectionEpoch = 0;
    envelope.profileID = configuration.profileID;
    envelope.profileRevision = configuration.profileRevision;
    envelope.modelID = configuration.configuration.modelID;
    envelope.routeFingerprint = configuration.route.capabilityFingerprint;
    envelope.rootAbsolutePath = configuration.route.rootAbsolutePath;
    envelope.absoluteDeadline = deadline;
    envelope.operationGeneration = 0;
    return envelope;
}

}  // namespace

template <class Policy>
RealtimeRunCoordinator<Policy>::RealtimeRunCoordinator(Configuration c, typename Events::Continuation continuation)
    : Actor(c.executor), runID_(c.runID), sessionID_(c.sessionID), sessionEpoch_(c.sessionEpoch),
      transport_(std::move(c.transport)), route_(c.route), configuration_(c.configuration),
      authorization_(std::move(c.authorization)), profileID_(c.profileID), profileRevision_(c.profileRevision),
      assignmentID_(c.assignmentID), consentGate_(std::move(c.consentGate)),
      requiresCloudConsent_(Policy::compatible ? c.requiresCloudConsent : true), executor_(c.executor), clock_(c.clock),
      wallClock_(c.wallClock),
      operationExecutor_(std::make_shared<ProviderOperationExecutor>(c.executor, c.clock, c.wallClock)),
      producerFence_(std::make_shared<core::TranscriptionProducerFence>(c.runID)),
      continuation_(std::move(continuation)), connectionFactory_(std::move(c.connectionFactory)), timings_(c.timings),
      generationGate_(std::make_shared<ProviderOperationGenerationGate>(0)),
      responseContext_{baseEnvelope(Policy::Tag::providerID, c, c.clock->now() + c.timings.baseEnvelopeLifetime),
                       generationGate_},
      sourceEpoch_(std::max<std::int64_t>(c.initialSourceEpoch, 0))
{
}

template <class Policy>
std::pair<std::shared_ptr<RealtimeRunCoordinator<Policy>>, typename RealtimeRunCoordinator<Policy>::Events>
RealtimeRunCoordinator<Policy>::make(Configuration configuration)
{
    auto [events, continuation] = Events::make(runtime::BufferingPolicy::newest(maxEventBacklog));
    std::shared_ptr<RealtimeRunCoordinator> coordinator(
        new RealtimeRunCoordinator(std::move(configuration), std::move(continuation)));
    return {std::move(coordinator), std::move(events)};
}

template <class Policy>
core::TranscriptionEventIdentity RealtimeRunCoordinator<Policy>::makeIdentity(const std::string& itemID,
                                                                              std::int64_t revision) const
{
    return {runID_,
            sessionID_,
            sessionEpoch_,
            connectionEpoch_,
            sourceEpoch_,
            fragmentEpoch_,
            itemID,
            std::max<std::int64_t>(revision, 0),
            std::max<std::int64_t>(eventSequence_, 1)};
}

template <class Policy>
void RealtimeRunCoordinator<Policy>::yieldEvent(core::TranscriptionEvent event)
{
    if (continuation_.yield(std::move(event)) != runtime::YieldResult::enqueued)
        fail(Failure::Case::backlogExceeded);
}

template class RealtimeRunCoordinator<OpenAIRealtimeCoordinatorPolicy>;
template class RealtimeRunCoordinator<OpenAICompatibleRealtimeCoordinatorPolicy>;

}  // namespace velmora::providers::openai
