// The one input of every engine factory: what one stage of a session was resolved to, the
// stage's credential lease and consent egress gate (cloud stages), and the session's direction.
#pragma once

#include "consent/records/cloud_processing_consent.hpp"
#include "core/language/language_direction.hpp"
#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "models/profiles/credential_reference.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/envelope/consent_egress.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::providers {

// What a factory reads of the lease on a stage's stored credential. The credential store's
// leases implement it; factories compare it with the assignment and hand the lease object on to
// the engine unchanged, never opening or releasing it.
class ModelCredentialLease {
public:
    virtual ~ModelCredentialLease() = default;
    virtual models::CredentialID credentialID() const = 0;
    virtual platform::Uuid leaseID() const = 0;
    virtual models::ModelStage stage() const = 0;
};

// The egress gate of a cloud stage's consent as a factory sees it: carried unopened to the engine
// and handed to its operation executor, which asks it to admit each attempt; a factory reads only
// its session, for a preflight envelope. The consent gate implements it.
class ProviderConsentEgressGate : public ProviderConsentEgressAdmitting {
public:
    virtual std::optional<platform::Uuid> sessionID() const = 0;
};

// What one stage of a session uses.
struct SessionStageAssignment {
    platform::Uuid assignmentID{};
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::string modelID;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::appleOnDevice;
    std::optional<ValidatedProviderRoute> validatedRoute;
    std::string capabilityFingerprint;
    std::optional<models::CredentialID> credentialID;
    std::optional<platform::Uuid> credentialLeaseID;
    // The stored consent a cloud stage runs under; its egress gate is built from it.
    std::optional<consent::CloudProcessingConsent> consentRecord;

    friend bool operator==(const SessionStageAssignment&, const SessionStageAssignment&) = default;
};

struct ResolvedStageSnapshot {
    SessionStageAssignment assignment;
    std::string safeDisplayName;

    friend bool operator==(const ResolvedStageSnapshot&, const ResolvedStageSnapshot&) = default;
};

struct ResolvedProviderContext {
    ResolvedStageSnapshot snapshot;
    // Present only when the resolver leased the stage's credential; the resolver owns the lease.
    std::shared_ptr<const ModelCredentialLease> authorization;
    // Present only for a cloud stage with a valid consent.
    std::shared_ptr<const ProviderConsentEgressGate> consentGate;
    // Transcription engines use its source, translation engines the whole direction.
    core::LanguageDirection direction;

    const SessionStageAssignment& assignment() const { return snapshot.assignment; }
};

} // namespace velmora::providers
