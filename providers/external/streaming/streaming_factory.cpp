#include "providers/external/streaming/streaming_factory.hpp"

#include "platform/uuid/uuid_text.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::external {

runtime::Awaitable<std::shared_ptr<ExternalStreamingTranscriptionEngine>>
makeExternalStreamingTranscriptionEngine(ResolvedProviderContext context,
                                         std::shared_ptr<ExternalProviderTransport> transport,
                                         ProviderEnvironment environment)
{
    using models::ExecutionLocation;
    using models::ModelStage;
    const auto& assignment = context.assignment();
    const ProviderID providerID{std::string(externalProviderID)};
    if (assignment.stage != ModelStage::transcription || assignment.providerID != providerID ||
        assignment.executionLocation == ExecutionLocation::appleOnDevice || !assignment.validatedRoute)
        throw providerFailure(ModelProviderFailureCategory::serviceUnavailable, ModelStage::transcription, context);
    const auto gate = requireConsentGate(context);
    std::shared_ptr<const consent::ModelCredentialLease> lease;
    if (context.authorization) {
        lease = std::dynamic_pointer_cast<const consent::ModelCredentialLease>(context.authorization);
        if (!lease)
            throw providerFailure(ModelProviderFailureCategory::credentialMissing, ModelStage::transcription, context);
    }
    const auto& route = *assignment.validatedRoute;
    const ASRStreamConfiguration configuration{platform::randomUuid(), 0, assignment.modelID, context.direction.source,
                                               ExternalASRAudioFormat{}};

    ProviderOperationEnvelope envelope;
    envelope.providerID = assignment.providerID;
    envelope.stage = ModelStage::transcription;
    envelope.operationKind = ProviderOperationKind::startPreflight;
    envelope.operationID = platform::randomUuid();
    envelope.logicalRequestID = platform::randomUuid();
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    if (gate)
        envelope.sessionID = gate->sessionID();
    envelope.assignmentID = assignment.assignmentID;
    envelope.profileID = assignment.profileID;
    envelope.profileRevision = assignment.profileRevision;
    envelope.modelID = assignment.modelID;
    envelope.routeFingerprint = route.capabilityFingerprint;
    envelope.rootAbsolutePath = route.rootAbsolutePath;
    envelope.absoluteDeadline = environment.clock->now() + runOperationDeadline;
    envelope.operationGeneration = 0;

    using Connection = std::shared_ptr<ExternalASRConnection>;
    AuthorizationLease authorization = lease;
    // What the transport throws becomes the attempt's failure here, by the general classification,
    // so a refused upgrade reads as its status says rather than by the executor's table.
    auto preflight = [transport, configuration, route, authorization](
                         ProviderOperationEnvelope) -> runtime::Awaitable<ProviderOperationAttemptResult<Connection>> {
        std::exception_ptr error;
        try {
            auto opening = transport->openASRConnection(configuration, route, authorization, nullptr);
            co_return co_await std::move(opening);
        } catch (...) {
            error = std::current_exception();
        }
        co_return failedAttempt<Connection>(
            ProviderOperationFailure::fromError(error).value_or(ProviderOperationExecutor::unclassifiedFailure()));
    };
    Connection connection;
    try {
        ProviderOperationExecutor executor(environment.executor, environment.clock, environment.wallClock);
        std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate = gate;
        auto executing = executor.executeWithFreshGate(envelope, nullptr, std::move(consentGate), preflight);
        connection = (co_await std::move(executing)).value;
    } catch (const ModelProviderFailure&) {
        throw;
    } catch (...) {
        throw ModelProviderFailure::fromError(std::current_exception(), ModelStage::transcription, assignment.profileID,
                                              providerID);
    }

    ExternalStreamingEngineFields fields;
    fields.transport = std::move(transport);
    fields.route = route;
    fields.configuration = configuration;
    fields.authorization = std::move(authorization);
    fields.preflightConnection = std::move(connection);
    fields.assignmentID = assignment.assignmentID;
    fields.consentGate = gate;
    fields.requiresCloudConsent = assignment.executionLocation == ExecutionLocation::cloudService;
    fields.profileID = assignment.profileID;
    fields.profileRevision = std::max<std::int64_t>(assignment.profileRevision, 0);
    fields.providerID = assignment.providerID;
    fields.executor = environment.executor;
    fields.clock = environment.clock;
    fields.wallClock = environment.wallClock;
    co_return std::make_shared<ExternalStreamingTranscriptionEngine>(std::move(fields));
}

TranscriptionEngineFactories externalTranscriptionFactories(std::shared_ptr<ExternalProviderTransport> transport,
                                                            ProviderEnvironment environment)
{
    TranscriptionEngineFactories factories;
    factories.emplace(
        ProviderID{std::string(externalProviderID)},
        [transport, environment](
            ResolvedProviderContext context) -> runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
            auto making = makeExternalStreamingTranscriptionEngine(std::move(context), transport, environment);
            co_return co_await std::move(making);
        });
    return factories;
}

}  // namespace velmora::providers::external
