// What travels through one availability check: the status it ends in, the completion the checker
// keeps and hands to its caller, the request a capability fetch takes and the failures a fetch
// speaks, and the two seams (the fetch and the check itself). Plain values, copied across the
// checker's strand, the fetch tasks and the main thread.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "consent/evidence/capability_consent_evidence.hpp"
#include "consent/records/draft_consent.hpp"
#include "core/language/language_direction.hpp"
#include "models/profiles/model_profile.hpp"
#include "models/profiles/stage_configuration.hpp"
#include "platform/hash/member_hash.hpp"
#include "providers/endpoint/endpoint_classes.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "runtime/cancellation.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace velmora::providers {

using AvailabilityAuthorizationLease = std::shared_ptr<const consent::ProviderAuthorizationLease>;

struct ProviderAvailabilityStatus {
    struct TimedOut {
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    // In case order: available, unavailable, timedOut.
    std::variant<ValidatedProviderRoute, ModelProviderFailure, TimedOut> value;

    static ProviderAvailabilityStatus available(ValidatedProviderRoute route) { return {std::move(route)}; }
    static ProviderAvailabilityStatus unavailable(ModelProviderFailure failure) { return {std::move(failure)}; }
    static ProviderAvailabilityStatus timedOut() { return {TimedOut{}}; }

    bool isAvailable() const { return value.index() == 0; }
    bool isTimedOut() const { return value.index() == 2; }
    const ValidatedProviderRoute* route() const { return std::get_if<ValidatedProviderRoute>(&value); }
    const ModelProviderFailure* failure() const { return std::get_if<ModelProviderFailure>(&value); }
    // The failure's code for `unavailable`; nothing otherwise.
    std::optional<ModelProviderFailureCode> failureCode() const;

    friend bool operator==(const ProviderAvailabilityStatus&, const ProviderAvailabilityStatus&) = default;
};

std::string_view statusName(const ProviderAvailabilityStatus& status);

struct AvailabilityCheckCompletion {
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    std::int64_t generation = 0;
    ProviderAvailabilityStatus status = ProviderAvailabilityStatus::timedOut();
    // Exactly when the status is available.
    std::optional<core::LanguageDirection> validatedDirection;
    // A cloud check that is available only.
    std::optional<consent::CloudMetadataValidationReceipt> metadataValidationReceipt;
    // For a capability mismatch: what the service serves instead (for transcription, its sources).
    std::vector<core::LanguageDirection> offeredDirections;

    auto tie() const
    {
        return std::tie(profileID, profileRevision, stage, generation, status, validatedDirection,
                        metadataValidationReceipt, offeredDirections);
    }
    friend bool operator==(const AvailabilityCheckCompletion& a, const AvailabilityCheckCompletion& b)
    {
        return a.tie() == b.tie();
    }
};

struct ProviderCapabilityRequest {
    ProviderID providerID;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    std::string modelID;
    ValidatedProviderOrigin origin;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::localService;
    models::StageConfiguration configuration;
    // Filled in by the fetch task once it has classified the origin.
    std::optional<EndpointBoundaryClassification> endpointClassification;
    ProviderOperationEnvelope operationEnvelope;
    AvailabilityAuthorizationLease authorization;
};

// The failures a capability fetch reports in its own words.
class ProviderCapabilityFetchFailure : public std::exception {
public:
    enum class Case { authentication, quota, network, protocolViolation };

    explicit ProviderCapabilityFetchFailure(Case value) : value_(value) { }
    Case value() const { return value_; }
    // The case name only.
    const char* what() const noexcept override;

    friend bool operator==(const ProviderCapabilityFetchFailure& a, const ProviderCapabilityFetchFailure& b)
    {
        return a.value_ == b.value_;
    }

private:
    Case value_;
};

// The category of the same name.
ModelProviderFailureCategory failureCategory(ProviderCapabilityFetchFailure::Case failure);

// The capabilities document of the service for the request's stage. Throws
// ProviderCapabilityFetchFailure, or the transports' and decoders' own errors unchanged.
class ProviderCapabilityFetching {
public:
    virtual ~ProviderCapabilityFetching() = default;
    virtual runtime::Awaitable<external::ProviderCapabilitiesResponse>
    fetchCapabilities(ProviderCapabilityRequest request) = 0;
};

// One stage of one profile checked against its service; never throws, every refusal is a
// completion.
class ModelProviderAvailabilityChecking {
public:
    virtual ~ModelProviderAvailabilityChecking() = default;
    virtual runtime::Awaitable<AvailabilityCheckCompletion>
    checkAvailability(models::ModelProfile profile, models::ModelStage stage, std::int64_t generation,
                      std::optional<consent::DraftConsentAcceptance> draftConsent,
                      AvailabilityAuthorizationLease authorization, core::LanguageDirection direction) = 0;
};

}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ProviderAvailabilityStatus> {
    std::size_t operator()(const velmora::providers::ProviderAvailabilityStatus& status) const noexcept;
};
VELMORA_HASH_BY_TIE(velmora::providers::AvailabilityCheckCompletion)
