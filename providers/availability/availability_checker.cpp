#include "providers/availability/availability_checker.hpp"

#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "core/language/language_keys.hpp"
#include "core/language/language_tag.hpp"
#include "platform/net/address.hpp"
#include "platform/text/unicode_text.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/availability/capability_fetch.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/operation/operation_executor.hpp"
#include "runtime/event.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <span>

namespace velmora::providers {

namespace {

using Category = ModelProviderFailureCategory;
using Code = ModelProviderFailureCode;
using models::ExecutionLocation;
using models::ModelStage;

// A classification the fetch refused.
struct ClassificationRefused : std::exception {
    explicit ClassificationRefused(EndpointBoundaryClassificationFailure failure) : failure(failure) { }
    const char* what() const noexcept override { return "endpoint classification refused"; }
    EndpointBoundaryClassificationFailure failure;
};

EndpointBoundaryClassification classified(const EndpointBoundaryClassification::Result& result)
{
    if (!result)
        throw ClassificationRefused(result.error());
    return *result;
}

// Cloud origins are judged on their text alone: the transports vet and dial their names.
runtime::Awaitable<EndpointBoundaryClassification> classifyEndpoint(ValidatedProviderOrigin origin,
                                                                    ExecutionLocation location,
                                                                    std::shared_ptr<CloudHostAddressLookup> lookup)
{
    using Failure = EndpointBoundaryClassificationFailure;
    switch (location) {
    case ExecutionLocation::appleOnDevice: throw ClassificationRefused(Failure::endpointUnavailableForApple);
    case ExecutionLocation::cloudService: {
        if (origin.scheme != "https")
            throw ClassificationRefused(Failure::cloudRequiresHTTPS);
        const auto& host = origin.host;  // stored canonical, lower case
        const auto octets = platform::net::parseIPv4DottedQuad(host);
        if (platform::net::isSpecialPurposeIPv6Literal(host) ||
            (octets && platform::net::isSpecialPurposeIPv4(*octets)))
            throw ClassificationRefused(Failure::cloudAddressRejected);
        co_return EndpointBoundaryClassification{ProcessingBoundary::publicCloud, EndpointSecurityClass::cloudHTTPS};
    }
    case ExecutionLocation::localService: break;
    }
    // A local service stays on this computer or the local network: a host that is, or resolves to,
    // a public address is refused here, before the fetch sends it anything, not taken for a cloud.
    const auto local = [](const EndpointBoundaryClassification::Result& result) {
        const auto classification = classified(result);
        if (classification.boundary == ProcessingBoundary::publicCloud)
            throw ClassificationRefused(Failure::endpointAddressRejected);
        return classification;
    };
    if (origin.scheme == "https" && !platform::net::canonicalIPLiteral(origin.host) && lookup) {
        auto resolving = lookup->addresses(origin.host);
        const auto addresses = co_await std::move(resolving);
        co_return local(EndpointBoundaryClassification::classify(origin.scheme, origin.host,
                                                                 ExecutionLocation::localService,
                                                                 std::span<const ResolvedIPAddress>(addresses)));
    }
    co_return local(EndpointBoundaryClassification::classifyLocalService(origin.scheme, origin.host));
}

bool hasRequiredFlags(const external::ExternalProviderModelCapabilities& flags, ModelStage stage)
{
    if (stage == ModelStage::transcription)
        return flags.volatileResults && flags.finalResults && flags.sequenceAcknowledgement && flags.snapshotFinalize &&
            flags.finalizeThroughSequence && flags.cancellation;
    return flags.batch && flags.segmentIdentity && flags.idempotency && flags.cancellation;
}

// Runs `body` on the main thread and comes back to the caller's executor.
template <class T>
runtime::Awaitable<T> onMain(std::function<T()> body)
{
    auto work = [body = std::move(body)]() -> runtime::Awaitable<T> { co_return body(); };
    co_return co_await boost::asio::co_spawn(runtime::MainThread::executor(), std::move(work),
                                             boost::asio::use_awaitable);
}

struct ConsentStep {
    bool cleanupCompleted = false;
    std::shared_ptr<consent::ProviderConsentEgressAuthorityFence> fence;
};

using Outcome = CapabilityFetchOutcome;

}  // namespace

ModelProviderFailure availabilityFailure(Category category, ModelStage stage, const models::ModelProfileID& profileID,
                                         const ProviderID& providerID)
{
    return ModelProviderFailure::fromTemplate(category, stage, profileID, providerID);
}

ModelProviderFailureCategory capabilityFetchCategory(ModelProviderFailureCode code)
{
    switch (code) {
    case Code::authentication: return Category::authentication;
    case Code::connectionFailure:
    case Code::temporarilyUnavailable:
    case Code::outcomeUnknown: return Category::network;
    case Code::modelUnavailable:
    case Code::capabilityMismatch:
    case Code::protocolViolation: return Category::protocolViolation;
    case Code::rateLimited:
    case Code::quotaExceeded: return Category::quota;
    case Code::timedOut: return Category::timeout;
    case Code::cancelled: return Category::cancelled;
    default: return Category::unavailable;
    }
}

std::optional<ModelProviderFailureCategory> capabilityFetchErrorCategory(std::exception_ptr error)
{
    if (runtime::isCancellation(error))
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ClassificationRefused&) {
        return Category::endpoint;
    } catch (const CloudHostResolutionError& failure) {
        return failure.failure() == CloudHostResolutionFailure::lookupFailed ? Category::network : Category::endpoint;
    } catch (const ProviderOperationFailure& failure) {
        return capabilityFetchCategory(failure.code);
    } catch (const ProviderCapabilityFetchFailure& failure) {
        return failureCategory(failure.value());
    } catch (const ExternalProviderTransportFailure& failure) {
        return failure.failureCategory();
    } catch (...) {
        return Category::network;
    }
}

ProviderOperationFailure capabilityFetchOperationFailure(std::exception_ptr error)
{
    using Fetch = ProviderCapabilityFetchFailure::Case;
    constexpr auto permanent = ProviderRetryDisposition::permanent;
    constexpr auto known = ProviderOutcomeCertainty::knownFailure;
    try {
        std::rethrow_exception(error);
    } catch (const ProviderCapabilityFetchFailure& failure) {
        switch (failure.value()) {
        case Fetch::authentication: return {Code::authentication, permanent, known};
        case Fetch::quota: return {Code::quotaExceeded, permanent, known};
        case Fetch::network: return {Code::connectionFailure, permanent, known};
        case Fetch::protocolViolation: break;
        }
        return {Code::protocolViolation, permanent, known};
    } catch (...) {
        return {Code::outcomeUnknown, ProviderRetryDisposition::manualOnly,
                ProviderOutcomeCertainty::unknownAcceptance};
    }
}

ModelProviderFailure capabilityMismatchFailure(ModelStage stage, const models::ModelProfileID& profileID,
                                               const ProviderID& providerID)
{
    auto failure = ModelProviderFailure::fromTemplate(Category::protocolViolation, stage, profileID, providerID);
    failure.code = Code::capabilityMismatch;
    failure.userMessage = std::string(models::stageWord(stage)) +
        (stage == ModelStage::translation ? "服務不提供所選的語言方向，請改用服務提供的方向或改選其他模型。"
                                          : "服務不提供所選的語言，請改用服務提供的語言或改選其他模型。");
    failure.safeDiagnostics.code = failure.code;
    return failure;
}

namespace {

const external::ExternalProviderCapabilityModel* configuredModel(const external::ProviderCapabilitiesResponse& document,
                                                                 const CapabilityStatusRequest& request)
{
    const auto ofStage = [&](const external::ExternalProviderCapabilityStage& entry) {
        return entry.stage == request.stage;
    };
    if (std::ranges::count_if(document.stages, ofStage) != 1)
        return nullptr;
    const auto& entry = *std::ranges::find_if(document.stages, ofStage);
    const auto model = std::ranges::find_if(entry.models, [&](const external::ExternalProviderCapabilityModel& m) {
        return m.modelID == request.configuration.modelID;
    });
    return model == entry.models.end() ? nullptr : &*model;
}

// The language fit failed for the languages themselves, not for a direction the check refuses
// anyway or an audio format the protocol cannot send.
bool languagesMismatch(const external::ExternalProviderCapabilityModel& model, const CapabilityStatusRequest& request)
{
    const auto& direction = request.direction;
    if (!core::LanguageTag::isWellFormed(direction.source.rawValue) ||
        !core::LanguageTag::isWellFormed(direction.target.rawValue) ||
        core::languageIdentityKey(direction.source.rawValue) == core::languageIdentityKey(direction.target.rawValue))
        return false;
    return request.stage != ModelStage::transcription || model.audio == ExternalASRAudioFormat{16000, 1, "f32le"};
}

}  // namespace

std::vector<core::LanguageDirection> offeredDirections(const CapabilityNegotiationEvidence& evidence,
                                                       const CapabilityStatusRequest& request)
{
    const auto* model = configuredModel(evidence.response, request);
    if (model == nullptr)
        return {};
    return offeredDirections(*model, request.profile, request.direction.target, request.stage);
}

ProviderAvailabilityStatus makeAvailabilityStatus(const CapabilityNegotiationEvidence& evidence,
                                                  const CapabilityStatusRequest& request, Date now)
{
    const auto violation = ProviderAvailabilityStatus::unavailable(availabilityFailure(
        Category::protocolViolation, request.stage, request.profile.id, request.profile.providerID));
    const auto& document = evidence.response;
    // Each provider's own label only: a document in another protocol's words is not this service.
    const auto accepted = acceptedProtocolVersions(request.profile.providerID);
    if (std::ranges::find(accepted, std::string_view(document.protocolVersion)) == accepted.end())
        return violation;
    if (!document.serviceID || platform::text::isBlank(*document.serviceID))
        return violation;
    // One entry for the stage, holding the configured model.
    const auto* model = configuredModel(document, request);
    if (model == nullptr)
        return violation;
    const auto& entry = *std::ranges::find_if(
        document.stages, [&](const external::ExternalProviderCapabilityStage& e) { return e.stage == request.stage; });
    if (!hasRequiredFlags(model->capabilities, request.stage))
        return violation;
    if (!languageFit(*model, request.profile, request.direction.source, request.direction.target, request.stage))
        return languagesMismatch(*model, request) ? ProviderAvailabilityStatus::unavailable(capabilityMismatchFailure(
                                                        request.stage, request.profile.id, request.profile.providerID))
                                                  : violation;
    if (model->limits && (model->limits->maxSegmentsPerRequest <= 0 || model->limits->maxUTF8BytesPerRequest <= 0))
        return violation;
    const auto fingerprint = document.capabilityFingerprint(request.stage, model->modelID);
    if (!fingerprint)
        return violation;

    ValidatedProviderRoute route;
    route.origin = request.origin;
    route.rootAbsolutePath = entry.path;
    route.stage = request.stage;
    route.modelID = model->modelID;
    route.protocolVersion = document.protocolVersion;
    route.capabilityFingerprint = *fingerprint;
    route.providerID = request.profile.providerID;
    route.executionLocation = request.profile.executionLocation;
    route.boundary = evidence.endpointClassification.boundary;
    route.securityClass = evidence.endpointClassification.securityClass;
    route.validatedAt = now;
    if (!validateRoute(route))
        return violation;
    return ProviderAvailabilityStatus::available(std::move(route));
}

ProviderAvailabilityChecker::ProviderAvailabilityChecker(ProviderAvailabilityCheckerSettings settings)
    : runtime::Actor(settings.executor), settings_(std::move(settings))
{
}

runtime::Awaitable<void>
ProviderAvailabilityChecker::setConsentCoordinator(consent::CloudConsentLifecycleCoordinator* coordinator)
{
    auto setting = onStrand([this, coordinator]() -> runtime::Awaitable<void> {
        settings_.consentCoordinator = coordinator;
        co_return;
    });
    co_await std::move(setting);
}

runtime::Awaitable<std::optional<AvailabilityCheckCompletion>>
ProviderAvailabilityChecker::latestCompletion(models::ModelProfileID profileID, ModelStage stage)
{
    auto reading = onStrand(
        [this,
         key = Key{std::move(profileID), stage}]() -> runtime::Awaitable<std::optional<AvailabilityCheckCompletion>> {
            const auto found = latestCompletionByKey_.find(key);
            if (found == latestCompletionByKey_.end())
                co_return std::nullopt;
            co_return found->second;
        });
    co_return co_await std::move(reading);
}

runtime::Awaitable<AvailabilityCheckCompletion>
ProviderAvailabilityChecker::checkAvailability(models::ModelProfile profile, ModelStage stage, std::int64_t generation,
                                               std::optional<consent::DraftConsentAcceptance> draftConsent,
                                               AvailabilityAuthorizationLease authorization,
                                               core::LanguageDirection direction)
{
    // Named before the wait: GCC 12 destroys a capturing lambda inside a co_await expression twice.
    auto checking =
        onStrand([this, profile = std::move(profile), stage, generation, draftConsent = std::move(draftConsent),
                  authorization = std::move(authorization), direction = std::move(direction)]() mutable {
            return check(std::move(profile), stage, generation, std::move(draftConsent), std::move(authorization),
                         std::move(direction));
        });
    co_return co_await std::move(checking);
}

runtime::Awaitable<AvailabilityCheckCompletion>
ProviderAvailabilityChecker::check(models::ModelProfile profile, ModelStage stage, std::int64_t generation,
                                   std::optional<consent::DraftConsentAcceptance> draftConsent,
                                   AvailabilityAuthorizationLease authorization, core::LanguageDirection direction)
{
    // The caller's cancellation is read where the check decides; it never surfaces as an error.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const Key key{profile.id, stage};
    const auto completion = [&](ProviderAvailabilityStatus status) {
        return AvailabilityCheckCompletion{profile.id,        profile.revision, stage,       generation,
                                           std::move(status), std::nullopt,     std::nullopt};
    };
    const auto failure = [&](Category category) {
        return completion(ProviderAvailabilityStatus::unavailable(
            availabilityFailure(category, stage, profile.id, profile.providerID)));
    };

    // 1-2: a stale start contacts nothing and records nothing; any other start supersedes.
    if (const auto newest = latestAttemptByKey_.find(key);
        newest != latestAttemptByKey_.end() && newest->second.generation > generation)
        co_return failure(Category::cancelled);
    const Attempt attempt{profile.revision, generation, platform::randomUuid(), profile.providerID};
    latestAttemptByKey_[key] = attempt;
    const auto finish = [&](AvailabilityCheckCompletion done) {
        return recordCompletion(std::move(done), key, attempt);
    };

    // 3: the direction.
    if (!core::LanguageTag::isWellFormed(direction.source.rawValue) ||
        !core::LanguageTag::isWellFormed(direction.target.rawValue) ||
        core::languageIdentityKey(direction.source.rawValue) == core::languageIdentityKey(direction.target.rawValue))
        co_return finish(failure(Category::protocolViolation));

    // 4: the profile.
    const auto* configuration = profile.stageConfiguration(stage);
    if (profile.isBuiltIn || !supportsCapabilityFetch(profile.providerID) || !profile.endpointOrigin ||
        configuration == nullptr)
        co_return finish(failure(Category::unavailable));
    const auto origin = *profile.endpointOrigin;

    // 5: the stored origin still passes the rules, to the same text.
    const auto revalidated = settings_.endpointValidator->validate(origin.url(), profile.executionLocation);
    if (!revalidated || *revalidated != origin)
        co_return finish(failure(Category::endpoint));

    // 6: the configuration.
    if (configuration->stage != stage || !configuration->hasUsableLanguageDeclaration(profile.providerID) ||
        platform::text::isBlank(configuration->modelID))
        co_return finish(failure(Category::protocolViolation));
    const auto config = *configuration;

    // 7: a cloud stage's credential, then its consent, consumed for this check on the main thread.
    const bool cloud = profile.executionLocation == ExecutionLocation::cloudService;
    std::optional<consent::DraftConsentAcceptance> consumed;
    std::shared_ptr<consent::ProviderConsentEgressAuthorityFence> fence;
    if (cloud) {
        if (!authorization)
            co_return finish(failure(Category::credentialMissing));
        auto* coordinator = settings_.consentCoordinator;
        if (coordinator == nullptr || !draftConsent)
            co_return finish(failure(Category::consentMissing));
        const auto draftID = draftConsent->draftID;
        ConsentStep step;
        try {
            auto reading = onMain<ConsentStep>([coordinator, draftID] {
                ConsentStep read;
                read.cleanupCompleted = coordinator->startupCleanupCompleted();
                if (const auto intent = coordinator->validationIntentForDraft(draftID))
                    read.fence = coordinator->currentEgressFence(*intent);
                return read;
            });
            step = co_await std::move(reading);
        } catch (...) {
            co_return finish(failure(Category::cancelled));
        }
        if (!step.cleanupCompleted)
            co_return finish(failure(Category::consentMissing));
        fence = std::move(step.fence);
        const auto now = settings_.wallClock();
        std::optional<consent::DraftConsentAcceptance> taken;
        try {
            auto consuming = onMain<std::optional<consent::DraftConsentAcceptance>>(
                [coordinator, acceptance = *draftConsent, profile, stage, generation,
                 now]() -> std::optional<consent::DraftConsentAcceptance> {
                    auto result =
                        coordinator->consumeDraftForMetadataCheck(acceptance, profile, stage, generation, now);
                    if (!result)
                        return std::nullopt;
                    return *result;
                });
            taken = co_await std::move(consuming);
        } catch (...) {
            co_return finish(failure(Category::cancelled));
        }
        if (!taken)
            co_return finish(failure(Category::consentMissing));
        consumed = std::move(taken);
    }

    // 8: the metadata request's envelope.
    ProviderOperationEnvelope envelope;
    envelope.providerID = profile.providerID;
    envelope.stage = stage;
    envelope.operationKind = ProviderOperationKind::metadataAvailability;
    envelope.operationID = consumed ? consumed->draftID : platform::randomUuid();
    envelope.logicalRequestID = platform::randomUuid();
    envelope.attemptID = platform::randomUuid();
    envelope.attemptNumber = 1;
    envelope.profileID = profile.id;
    envelope.profileRevision = profile.revision;
    envelope.modelID = config.modelID;
    envelope.routeFingerprint =
        config.capabilityFingerprint.empty() ? std::string(metadataPendingFingerprint) : config.capabilityFingerprint;
    envelope.rootAbsolutePath = std::string(metadataProbePath(profile.providerID));
    envelope.absoluteDeadline = settings_.clock->now() + settings_.timeout;
    envelope.operationGeneration = 0;

    // 9: the egress gate of a cloud check.
    std::shared_ptr<const consent::ProviderConsentEgressGate> gate;
    if (consumed) {
        consent::ProviderConsentEgressGate::Parameters parameters;
        parameters.phase = consent::ProviderConsentEgressGate::Phase::metadataAvailability;
        parameters.evidence = consent::CapabilityConsentEvidence::fromDraftAcceptance(*consumed);
        parameters.profileID = profile.id;
        parameters.profileRevision = profile.revision;
        parameters.providerID = profile.providerID;
        parameters.endpointOrigin = origin;
        parameters.stage = stage;
        parameters.modelID = envelope.modelID;
        parameters.routeFingerprint = envelope.routeFingerprint;
        parameters.expectedOperationID = consumed->draftID;
        parameters.authorityFence = fence;
        gate = std::make_shared<consent::ProviderConsentEgressGate>(std::move(parameters));
    }

    // 10-11: the request, fetched against the deadline.
    ProviderCapabilityRequest request{
        profile.providerID,        profile.id, profile.revision, stage,    config.modelID, origin,
        profile.executionLocation, config,     std::nullopt,     envelope, authorization};
    auto fetching = fetchCapabilityEvidence(std::move(request), envelope, gate);
    const auto outcome = co_await std::move(fetching);

    // 12: the status.
    ProviderAvailabilityStatus status = ProviderAvailabilityStatus::timedOut();
    std::vector<core::LanguageDirection> offered;
    if (const auto* evidence = std::get_if<CapabilityNegotiationEvidence>(&outcome.value)) {
        const CapabilityStatusRequest judged{origin, config, profile, stage, direction};
        status = makeAvailabilityStatus(*evidence, judged, settings_.wallClock());
        if (status.failureCode() == Code::capabilityMismatch)
            offered = offeredDirections(*evidence, judged);
    } else if (const auto* category = std::get_if<Category>(&outcome.value))
        status = ProviderAvailabilityStatus::unavailable(
            availabilityFailure(*category, stage, profile.id, profile.providerID));
    else if (std::holds_alternative<CapabilityFetchOutcome::Cancelled>(outcome.value))
        status = ProviderAvailabilityStatus::unavailable(
            availabilityFailure(Category::cancelled, stage, profile.id, profile.providerID));

    // 13: a cloud success is reported back; without a receipt it does not count.
    std::optional<consent::CloudMetadataValidationReceipt> receipt;
    if (status.isAvailable() && consumed) {
        auto* coordinator = settings_.consentCoordinator;
        if (coordinator != nullptr) {
            const auto now = settings_.wallClock();
            try {
                auto recording = onMain<std::optional<consent::CloudMetadataValidationReceipt>>(
                    [coordinator, acceptance = *consumed, profile, stage, now] {
                        return coordinator->recordMetadataSucceeded(acceptance, profile, stage, now);
                    });
                receipt = co_await std::move(recording);
            } catch (...) {
                receipt.reset();
            }
        }
        if (!receipt)
            status = ProviderAvailabilityStatus::unavailable(
                availabilityFailure(Category::cancelled, stage, profile.id, profile.providerID));
    }

    // 14: the completion.
    auto done = completion(std::move(status));
    if (done.status.isAvailable())
        done.validatedDirection = direction;
    done.metadataValidationReceipt = receipt;
    done.offeredDirections = std::move(offered);
    co_return finish(std::move(done));
}

AvailabilityCheckCompletion ProviderAvailabilityChecker::recordCompletion(AvailabilityCheckCompletion completion,
                                                                          const Key& key, const Attempt& attempt)
{
    assertOnStrand();
    if (const auto newest = latestAttemptByKey_.find(key);
        newest != latestAttemptByKey_.end() && newest->second == attempt) {
        latestCompletionByKey_[key] = completion;
        return completion;
    }
    // Superseded: the newer attempt's completion is the one that counts.
    return {completion.profileID,
            completion.profileRevision,
            completion.stage,
            completion.generation,
            ProviderAvailabilityStatus::unavailable(
                availabilityFailure(Category::cancelled, completion.stage, completion.profileID, attempt.providerID)),
            std::nullopt,
            std::nullopt};
}

runtime::Awaitable<CapabilityFetchOutcome> ProviderAvailabilityChecker::fetchCapabilityEvidence(
    ProviderCapabilityRequest request, ProviderOperationEnvelope envelope,
    std::shared_ptr<const consent::ProviderConsentEgressGate> egressGate)
{
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // 1: a caller already cancelled starts no task.
    if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return Outcome{Outcome::Cancelled{}};
    // 2: settled once; the first of fetch, deadline and cancellation wins.
    const runtime::Event<Outcome> gate;

    // 3: the fetch, in its own task.
    auto fetcher = settings_.fetcher;
    auto lookup = settings_.hostLookup;
    auto clock = settings_.clock;
    auto wallClock = settings_.wallClock;
    auto workers = settings_.executor;
    const auto fetch = runtime::Task<void>::spawn(
        workers,
        [gate, fetcher, lookup, clock, wallClock, workers, request = std::move(request), envelope = std::move(envelope),
         egressGate]() mutable -> runtime::Awaitable<void> {
            std::exception_ptr error;
            try {
                auto classifying = classifyEndpoint(request.origin, request.executionLocation, lookup);
                const auto classification = co_await std::move(classifying);
                if (runtime::isCancelled(co_await boost::asio::this_coro::cancellation_state))
                    throw runtime::CancellationError{};
                request.endpointClassification = classification;
                auto executor = std::make_shared<ProviderOperationExecutor>(workers, clock, wallClock);
                auto operation = [fetcher, request](ProviderOperationEnvelope)
                    -> runtime::Awaitable<ProviderOperationAttemptResult<external::ProviderCapabilitiesResponse>> {
                    std::exception_ptr failed;
                    try {
                        auto asking = fetcher->fetchCapabilities(request);
                        co_return co_await std::move(asking);
                    } catch (const ExternalProviderTransportFailure&) {
                        throw;
                    } catch (...) {
                        failed = std::current_exception();
                    }
                    if (runtime::isCancellation(failed))
                        std::rethrow_exception(failed);
                    co_return std::unexpected(capabilityFetchOperationFailure(failed));
                };
                auto running = executor->executeWithFreshGate(envelope, nullptr, egressGate, std::move(operation));
                auto execution = co_await std::move(running);
                gate.set(Outcome{CapabilityNegotiationEvidence{std::move(execution.value), classification}});
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                if (const auto category = capabilityFetchErrorCategory(error))
                    gate.set(Outcome{*category});
                else
                    gate.set(Outcome{Outcome::Cancelled{}});
            }
        });

    // 4: the deadline, started after the fetch.
    const auto timeout = settings_.timeout;
    const auto deadline = runtime::Task<void>::spawn(workers, [gate, clock, timeout]() -> runtime::Awaitable<void> {
        auto sleeping = clock->sleepFor(timeout);
        co_await std::move(sleeping);
        gate.set(Outcome{Outcome::TimedOut{}});
    });

    // 5: the caller's cancellation settles at once.
    Outcome outcome{Outcome::Cancelled{}};
    bool waited = false;
    try {
        auto waiting = gate.wait();
        outcome = co_await std::move(waiting);
        waited = true;
    } catch (...) {
        waited = false;
    }
    if (!waited) {
        gate.set(Outcome{Outcome::Cancelled{}});
        outcome = Outcome{Outcome::Cancelled{}};
    }
    // 6: neither task is awaited: a fetch that ignores cancellation does not hold the check.
    fetch.cancel();
    deadline.cancel();
    co_return outcome;
}

}  // namespace velmora::providers
