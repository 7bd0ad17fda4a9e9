// The one input of every engine factory: what one stage of a session was resolved to, the
// stage's credential lease and consent egress gate (cloud stages), where the engine reports its
// usage, and the session's direction.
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
#include "runtime/cancellation.hpp"
#include "usage/records/provider_usage_sink.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The consent record a stage assignment may hold: an active one or none. Every construction and
// every assignment drops a validation-scoped record, so no assignment ever carries one; the record
// is otherwise kept whole. Read-only once held: a change goes through a new record.
class ActiveConsentRecord {
public:
    ActiveConsentRecord() = default;
    ActiveConsentRecord(std::nullopt_t) { }
    ActiveConsentRecord(const consent::CloudProcessingConsent& record);
    ActiveConsentRecord(std::optional<consent::CloudProcessingConsent> record);

    bool has_value() const { return record_.has_value(); }
    explicit operator bool() const { return record_.has_value(); }
    const consent::CloudProcessingConsent& operator*() const { return *record_; }
    const consent::CloudProcessingConsent* operator->() const { return &*record_; }
    const consent::CloudProcessingConsent& value() const { return record_.value(); }
    const std::optional<consent::CloudProcessingConsent>& optional() const { return record_; }
    void reset() { record_.reset(); }

    friend bool operator==(const ActiveConsentRecord&, const ActiveConsentRecord&) = default;

private:
    std::optional<consent::CloudProcessingConsent> record_;
};

// What one stage of a session was resolved to: exactly which profile revision, provider, model,
// place, route, consent and stored credential it uses for the whole session. Identifiers and
// descriptive values only, never a secret. Equal values hash equally; a route's validatedAt and
// every field of the consent record count.
struct SessionStageAssignment {
    // New for every resolution of a stage; kept when the lease identifier is added.
    platform::Uuid assignmentID{};
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    ProviderID providerID;
    std::string modelID;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::appleOnDevice;
    std::optional<ValidatedProviderRoute> validatedRoute;
    std::string capabilityFingerprint;
    // The stored consent a cloud stage runs under; its egress gate is built from it.
    ActiveConsentRecord consentRecord;
    std::optional<models::CredentialID> credentialID;
    // The lease taken on credentialID for this session, for this stage.
    std::optional<platform::Uuid> credentialLeaseID;

    friend bool operator==(const SessionStageAssignment&, const SessionStageAssignment&) = default;
};

// A resolved stage with the label it is shown under: the profile's display name when the stage
// was resolved, kept when the profile is renamed later.
struct ResolvedStageSnapshot {
    SessionStageAssignment assignment;
    std::string safeDisplayName;

    // The same stage and label (the same assignmentID) with the identifier of the lease just
    // taken on the stage's credential.
    ResolvedStageSnapshot withCredentialLease(const platform::Uuid& leaseID) const;

    friend bool operator==(const ResolvedStageSnapshot&, const ResolvedStageSnapshot&) = default;
};

// The callback through which an engine hands on each usage record it makes.
using ProviderUsageCallback = std::function<runtime::Awaitable<void>(usage::ProviderUsageRecord record)>;

// A callback that awaits the sink's record with each record; a null sink drops them. May be called
// from any task.
ProviderUsageCallback forwardUsageRecord(std::shared_ptr<usage::ProviderUsageSink> sink);

// Lives for one factory call. Neither comparable nor stored.
struct ResolvedProviderContext {
    ResolvedStageSnapshot snapshot;
    // Present only when the resolver leased the stage's credential; the resolver owns the lease.
    std::shared_ptr<const ModelCredentialLease> authorization;
    // Present only for a cloud stage with a valid consent.
    std::shared_ptr<const ProviderConsentEgressGate> consentGate;
    // The session's usage collector, or a sink that keeps nothing (screen translation).
    std::shared_ptr<usage::ProviderUsageSink> usageSink;
    // Transcription engines use its source, translation engines the whole direction.
    core::LanguageDirection direction;

    const SessionStageAssignment& assignment() const { return snapshot.assignment; }
};

}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::SessionStageAssignment> {
    std::size_t operator()(const velmora::providers::SessionStageAssignment& assignment) const noexcept;
};

template <>
struct std::hash<velmora::providers::ResolvedStageSnapshot> {
    std::size_t operator()(const velmora::providers::ResolvedStageSnapshot& snapshot) const noexcept;
};
