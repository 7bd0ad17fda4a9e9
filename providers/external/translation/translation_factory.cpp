#include "providers/external/translation/translation_factory.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::external {

namespace {

using models::ExecutionLocation;
using models::ModelStage;

}  // namespace

runtime::Awaitable<std::shared_ptr<ExternalTranslationEngine>>
makeExternalTranslationEngine(ResolvedProviderContext context, std::shared_ptr<ExternalProviderTransport> transport,
                              ProviderEnvironment environment)
{
    const auto& assignment = context.assignment();
    const ProviderID providerID{std::string(externalProviderID)};
    if (assignment.stage != ModelStage::translation || assignment.providerID != providerID ||
        assignment.executionLocation == ExecutionLocation::appleOnDevice || !assignment.validatedRoute)
        throw providerFailure(ModelProviderFailureCategory::serviceUnavailable, ModelStage::translation, context);
    const auto gate = requireConsentGate(context);
    std::shared_ptr<const consent::ModelCredentialLease> lease;
    if (context.authorization) {
        lease = std::dynamic_pointer_cast<const consent::ModelCredentialLease>(context.authorization);
        if (!lease)
            throw providerFailure(ModelProviderFailureCategory::credentialMissing, ModelStage::translation, context);
    }
    const auto& route = *assignment.validatedRoute;
    const auto mismatch = [&] {
        return providerFailure(ModelProviderFailureCategory::protocolViolation, ModelStage::translation, context);
    };
    const auto converted = [&](std::exception_ptr error) {
        return ModelProviderFailure::fromError(error, ModelStage::translation, assignment.profileID, providerID);
    };

    ProviderOperationEnvelope envelope;
    envelope.providerID = assignment.providerID;
    envelope.stage = ModelStage::translation;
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
    envelope.absoluteDeadline = environment.clock->now() + runtime::durationFromSeconds(preflightDeadlineSeconds);
    envelope.operationGeneration = 0;

    // What the transport throws becomes the attempt's failure here, by the general classification:
    // a capabilities 404 is a missing model, not a protocol violation.
    auto preflight = [transport, route, lease](ProviderOperationEnvelope)
        -> runtime::Awaitable<ProviderOperationAttemptResult<ProviderCapabilitiesResponse>> {
        std::exception_ptr error;
        try {
            auto validating = transport->validateRoute(route.origin, route.securityClass);
            co_await std::move(validating);
            auto fetching = transport->fetchCapabilities(route.origin, route.securityClass, lease);
            co_return co_await std::move(fetching);
        } catch (...) {
            error = std::current_exception();
        }
        co_return failedAttempt<ProviderCapabilitiesResponse>(
            ProviderOperationFailure::fromError(error).value_or(ProviderOperationExecutor::unclassifiedFailure()));
    };
    std::optional<ProviderCapabilitiesResponse> document;
    try {
        ProviderOperationExecutor executor(environment.executor, environment.clock, environment.wallClock);
        std::shared_ptr<const ProviderConsentEgressAdmitting> consentGate = gate;
        auto executing = executor.executeWithFreshGate(envelope, nullptr, std::move(consentGate), preflight);
        document.emplace((co_await std::move(executing)).value);
    } catch (const ModelProviderFailure&) {
        throw;
    } catch (...) {
        throw converted(std::current_exception());
    }

    const auto fingerprint = document->capabilityFingerprint(ModelStage::translation, assignment.modelID);
    if (!fingerprint || *fingerprint != route.capabilityFingerprint)
        throw mismatch();
    std::optional<ValidatedProviderRoute> derived;
    try {
        derived = document->validatedRoute(ModelStage::translation, assignment.modelID, route.origin, *fingerprint,
                                           assignment.executionLocation,
                                           EndpointBoundaryClassification{route.boundary, route.securityClass});
    } catch (...) {
        throw converted(std::current_exception());
    }
    if (!derived->isSameRoute(route))
        throw mismatch();

    std::optional<ExternalProviderRequestLimits> limits;
    if (const auto* entry = document->stageEntry(ModelStage::translation)) {
        const auto model =
            std::ranges::find(entry->models, assignment.modelID, &ExternalProviderCapabilityModel::modelID);
        if (model != entry->models.end())
            limits = model->limits;
    }
    if (limits && (limits->maxSegmentsPerRequest < 1 || limits->maxUTF8BytesPerRequest < 1))
        throw mismatch();

    ExternalTranslationEngineFields fields;
    fields.transport = std::move(transport);
    fields.route = route;
    fields.modelID = assignment.modelID;
    fields.authorization = lease;
    fields.batchDeadline = ExternalTranslationEngine::batchDeadlineSeconds;
    fields.requestLimits = limits;
    fields.profileID = assignment.profileID;
    fields.profileRevision = std::max<std::int64_t>(assignment.profileRevision, 0);
    fields.providerID = assignment.providerID;
    fields.consentGate = context.consentGate;
    fields.requiresCloudConsent = assignment.executionLocation == ExecutionLocation::cloudService;
    fields.direction = context.direction;
    fields.operationExecutor =
        std::make_shared<ProviderOperationExecutor>(environment.executor, environment.clock, environment.wallClock);
    fields.clock = environment.clock;
    co_return std::make_shared<ExternalTranslationEngine>(std::move(fields));
}

TranslationEngineFactories externalTranslationFactories(std::shared_ptr<ExternalProviderTransport> transport,
                                                        ProviderEnvironment environment)
{
    TranslationEngineFactories factories;
    factories.emplace(ProviderID{std::string(externalProviderID)},
                      [transport, environment](ResolvedProviderContext context)
                          -> runtime::Awaitable<std::shared_ptr<core::TranslationEngine>> {
                          auto making = makeExternalTranslationEngine(std::move(context), transport, environment);
                          co_return co_await std::move(making);
                      });
    return factories;
}

}  // namespace velmora::providers::external
