// The one checker of every profile stage that uses a local or cloud service: the direction, the
// profile, its stored origin and configuration, for a cloud stage the credential and the consent
// consumed for this check, then the service's capabilities within the deadline. It answers a
// completion and never throws. The newest attempt per profile stage (revision, generation and a
// random token) decides whose completion counts; an older check that ends later is answered as
// cancelled and recorded nowhere.
#pragma once

#include "consent/gate/provider_consent_egress_gate.hpp"
#include "providers/availability/availability_values.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace velmora::consent {
class CloudConsentLifecycleCoordinator;
}  // namespace velmora::consent

namespace velmora::providers {

// A fetched document and the classification it was fetched under.
struct CapabilityNegotiationEvidence {
    external::ProviderCapabilitiesResponse response;
    EndpointBoundaryClassification endpointClassification;

    friend bool operator==(const CapabilityNegotiationEvidence&, const CapabilityNegotiationEvidence&) = default;
};

// How a deadline-bounded fetch settled: the first of the fetch, the deadline and the caller's
// cancellation.
struct CapabilityFetchOutcome {
    struct TimedOut {
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    // In case order: response, failed, timedOut, cancelled.
    std::variant<CapabilityNegotiationEvidence, ModelProviderFailureCategory, TimedOut, Cancelled> value;

    friend bool operator==(const CapabilityFetchOutcome&, const CapabilityFetchOutcome&) = default;
};

// The category a fetch error settles with; nothing for a cancellation.
std::optional<ModelProviderFailureCategory> capabilityFetchErrorCategory(std::exception_ptr error);
// The category of an operation failure's code.
ModelProviderFailureCategory capabilityFetchCategory(ModelProviderFailureCode code);
// The operation failure a fetch error becomes inside the executor: the fetcher's own failures by
// their case, anything else (but an external-compatible transport failure) an unknown outcome.
ProviderOperationFailure capabilityFetchOperationFailure(std::exception_ptr error);

// What the judgement of a document reads of the check.
struct CapabilityStatusRequest {
    ValidatedProviderOrigin origin;
    models::StageConfiguration configuration;
    models::ModelProfile profile;
    models::ModelStage stage = models::ModelStage::transcription;
    core::LanguageDirection direction;
};

// `available` with the route the document gives the configured model for the stage and direction;
// otherwise `unavailable`: the capability-mismatch failure when the model's languages do not serve
// the direction, the protocol-violation failure for anything else.
ProviderAvailabilityStatus makeAvailabilityStatus(const CapabilityNegotiationEvidence& evidence,
                                                  const CapabilityStatusRequest& request, Date now);
// What the document's entry for the configured model serves instead (offeredDirections of
// capability_fetch); nothing when the document holds no such entry.
std::vector<core::LanguageDirection> offeredDirections(const CapabilityNegotiationEvidence& evidence,
                                                       const CapabilityStatusRequest& request);

// A model whose languages do not serve the direction: a fault of the choice, not of the service.
ModelProviderFailure capabilityMismatchFailure(models::ModelStage stage, const models::ModelProfileID& profileID,
                                               const ProviderID& providerID);

// The failure the checker builds for a category at the stage, naming the profile and provider.
ModelProviderFailure availabilityFailure(ModelProviderFailureCategory category, models::ModelStage stage,
                                         const models::ModelProfileID& profileID, const ProviderID& providerID);

struct ProviderAvailabilityCheckerSettings {
    // Where the fetch and deadline tasks and the per-fetch executors run.
    runtime::Executor executor;
    std::shared_ptr<ProviderCapabilityFetching> fetcher;
    std::shared_ptr<const ProviderEndpointValidating> endpointValidator = std::make_shared<ProviderEndpointValidator>();
    // Resolves local-service HTTPS names while the endpoint is classified.
    std::shared_ptr<CloudHostAddressLookup> hostLookup;
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    // The boot clock in the application; deadlines and the executors' attempts count on it.
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::function<Date()> wallClock = &Date::now;
    // Main-thread object; the checker touches it only by hopping there.
    consent::CloudConsentLifecycleCoordinator* consentCoordinator = nullptr;
};

class ProviderAvailabilityChecker final : public ModelProviderAvailabilityChecking, public runtime::Actor {
public:
    explicit ProviderAvailabilityChecker(ProviderAvailabilityCheckerSettings settings);

    runtime::Awaitable<void> setConsentCoordinator(consent::CloudConsentLifecycleCoordinator* coordinator);

    runtime::Awaitable<AvailabilityCheckCompletion>
    checkAvailability(models::ModelProfile profile, models::ModelStage stage, std::int64_t generation,
                      std::optional<consent::DraftConsentAcceptance> draftConsent,
                      AvailabilityAuthorizationLease authorization, core::LanguageDirection direction) override;

    // The completion recorded for the newest attempt of the profile stage.
    runtime::Awaitable<std::optional<AvailabilityCheckCompletion>> latestCompletion(models::ModelProfileID profileID,
                                                                                    models::ModelStage stage);

    // The fetch raced against the deadline and the caller's cancellation. Never throws.
    runtime::Awaitable<CapabilityFetchOutcome>
    fetchCapabilityEvidence(ProviderCapabilityRequest request, ProviderOperationEnvelope envelope,
                            std::shared_ptr<const consent::ProviderConsentEgressGate> egressGate);

private:
    struct Attempt {
        std::int64_t profileRevision = 0;
        std::int64_t generation = 0;
        platform::Uuid token{};
        // Kept for the superseded answer.
        ProviderID providerID;

        friend bool operator==(const Attempt&, const Attempt&) = default;
    };
    using Key = std::pair<models::ModelProfileID, models::ModelStage>;

    runtime::Awaitable<AvailabilityCheckCompletion> check(models::ModelProfile profile, models::ModelStage stage,
                                                          std::int64_t generation,
                                                          std::optional<consent::DraftConsentAcceptance> draftConsent,
                                                          AvailabilityAuthorizationLease authorization,
                                                          core::LanguageDirection direction);
    AvailabilityCheckCompletion recordCompletion(AvailabilityCheckCompletion completion, const Key& key,
                                                 const Attempt& attempt);

    ProviderAvailabilityCheckerSettings settings_;
    std::map<Key, Attempt> latestAttemptByKey_;
    std::map<Key, AvailabilityCheckCompletion> latestCompletionByKey_;
};

}  // namespace velmora::providers
