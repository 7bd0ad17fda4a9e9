#include "consent/gate/provider_consent_egress_gate.hpp"

#include "platform/hash/member_hash.hpp"
#include "platform/text/unicode_text.hpp"

namespace velmora::consent {

using EvidencePhase = CapabilityConsentEvidence::Phase;
using providers::ProviderOperationEnvelope;
using providers::ProviderOperationKind;

namespace {

bool isAssigned(const std::optional<platform::Uuid>& id) { return id && *id != platform::nilUuid; }

bool notLaterThan(const std::optional<Date>& earlier, const std::optional<Date>& later)
{
    return earlier && later && *earlier <= *later;
}

bool isActiveRuntimeKind(ProviderOperationKind kind)
{
    return kind == ProviderOperationKind::realtimeAppend || kind == ProviderOperationKind::finalize ||
        kind == ProviderOperationKind::translationBatch || kind == ProviderOperationKind::startPreflight;
}

}  // namespace

bool ProviderConsentEgressAuthorityFence::isCurrent() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

void ProviderConsentEgressAuthorityFence::retire()
{
    std::lock_guard lock(mutex_);
    current_ = false;
}

ProviderConsentEgressGate::ProviderConsentEgressGate(Parameters p)
    : phase_(p.phase), evidence_(std::move(p.evidence)), profileID_(std::move(p.profileID)),
      profileRevision_(p.profileRevision), providerID_(std::move(p.providerID)),
      endpointOrigin_(p.endpointOrigin ? std::move(*p.endpointOrigin) : evidence_.endpointOrigin), stage_(p.stage),
      modelID_(std::move(p.modelID)), routeFingerprint_(std::move(p.routeFingerprint)), assignmentID_(p.assignmentID),
      sessionID_(p.sessionID), expectedOperationID_(p.expectedOperationID),
      expectedLogicalRequestID_(p.expectedLogicalRequestID), authorityFence_(std::move(p.authorityFence))
{
    if (!expectedOperationID_) {
        if (phase_ == Phase::metadataAvailability && evidence_.phase == EvidencePhase::metadataAvailability)
            expectedOperationID_ = evidence_.consentID;
        else if (phase_ == Phase::semanticContent)
            expectedOperationID_ = evidence_.semanticProbeOperationID;
    }
    if (!expectedLogicalRequestID_ && phase_ == Phase::semanticContent)
        expectedLogicalRequestID_ = evidence_.validationIntentID;
}

std::optional<ProviderConsentEgressGate> ProviderConsentEgressGate::activeRuntime(
    const providers::ResolvedStageSnapshot& snapshot, std::optional<platform::Uuid> sessionID, Phase phase,
    std::optional<platform::Uuid> expectedOperationID, std::optional<platform::Uuid> expectedLogicalRequestID)
{
    const auto& assignment = snapshot.assignment;
    if (assignment.executionLocation != models::ExecutionLocation::cloudService || !assignment.consentRecord ||
        !assignment.validatedRoute)
        return std::nullopt;
    return ProviderConsentEgressGate({
        .phase = phase,
        .evidence = CapabilityConsentEvidence::fromActiveConsent(*assignment.consentRecord),
        .profileID = assignment.profileID,
        .profileRevision = assignment.profileRevision,
        .providerID = assignment.providerID,
        .endpointOrigin = assignment.validatedRoute->origin,
        .stage = assignment.stage,
        .modelID = assignment.modelID,
        .routeFingerprint = assignment.validatedRoute->capabilityFingerprint,
        .assignmentID = assignment.assignmentID,
        .sessionID = sessionID,
        .expectedOperationID = expectedOperationID,
        .expectedLogicalRequestID = expectedLogicalRequestID,
        .authorityFence = nullptr,
    });
}

// Validation traffic is always fenced by its intent: without a fence only live traffic passes.
bool ProviderConsentEgressGate::authorityIsCurrent() const
{
    if (authorityFence_)
        return authorityFence_->isCurrent();
    return phase_ == Phase::activeRuntime;
}

bool ProviderConsentEgressGate::evidenceMatches() const
{
    const auto& e = evidence_;
    if (e.profileID != profileID_ || e.profileRevision != profileRevision_ || e.providerID != providerID_ ||
        e.endpointOrigin != endpointOrigin_ || e.stage != stage_)
        return false;
    if (platform::text::isBlank(e.disclosureVersion))
        return false;
    return e.metadataClasses == allMetadataClasses() && e.contentDataClasses == requiredDataClasses(stage_);
}

bool ProviderConsentEgressGate::routeIdentityIsPresent() const
{
    return !platform::text::isBlank(modelID_) && !platform::text::isBlank(routeFingerprint_);
}

bool ProviderConsentEgressGate::isValid(Date now) const
{
    if (phase_ != Phase::activeRuntime || !authorityIsCurrent())
        return false;
    const auto& e = evidence_;
    if (e.phase != EvidencePhase::activeRuntime || !evidenceMatches() || e.decision != ConsentDecision::accepted ||
        !isAssigned(e.consentID))
        return false;
    // A record accepted after it was committed, or committed after now, proves nothing yet.
    if (!notLaterThan(e.acceptedAt, e.consentCommittedAt) || !notLaterThan(e.consentCommittedAt, now))
        return false;
    return routeIdentityIsPresent();
}

bool ProviderConsentEgressGate::admits(const ProviderOperationEnvelope& envelope, Date now) const
{
    if (!envelope.isValid() || !authorityIsCurrent() || !evidenceMatches() || !routeIdentityIsPresent())
        return false;
    if (envelope.providerID != providerID_ || envelope.stage != stage_ || envelope.profileID != profileID_ ||
        envelope.profileRevision != profileRevision_ || envelope.modelID != modelID_ ||
        envelope.routeFingerprint != routeFingerprint_)
        return false;
    if (envelope.operationID == platform::nilUuid || envelope.logicalRequestID == platform::nilUuid ||
        envelope.attemptID == platform::nilUuid || envelope.attemptNumber > 2)
        return false;
    // An envelope without the session or assignment that the gate is bound to fails.
    if ((assignmentID_ && envelope.assignmentID != assignmentID_) || (sessionID_ && envelope.sessionID != sessionID_))
        return false;
    if ((expectedOperationID_ && *expectedOperationID_ != envelope.operationID) ||
        (expectedLogicalRequestID_ && *expectedLogicalRequestID_ != envelope.logicalRequestID))
        return false;
    return admitsPhase(envelope, now);
}

bool ProviderConsentEgressGate::admitsPhase(const ProviderOperationEnvelope& envelope, Date now) const
{
    const auto& e = evidence_;
    switch (phase_) {
    case Phase::metadataAvailability:
        return e.phase == EvidencePhase::metadataAvailability &&
            envelope.operationKind == ProviderOperationKind::metadataAvailability && isAssigned(e.consentID) &&
            notLaterThan(e.acceptedAt, e.consumedAt) && notLaterThan(e.consumedAt, now);
    case Phase::semanticContent: {
        const auto committedAt = e.validationConsentCommittedAt ? e.validationConsentCommittedAt : e.consentCommittedAt;
        return e.phase == EvidencePhase::semanticContent && e.decision == ConsentDecision::accepted &&
            envelope.operationKind == ProviderOperationKind::semanticProbe && isAssigned(e.consentID) &&
            e.semanticProbeOperationID == envelope.operationID && e.validationIntentID == envelope.logicalRequestID &&
            notLaterThan(committedAt, now);
    }
    case Phase::activeRuntime:
        // The fence, when there is one, is read again here: a retirement in between refuses.
        return isValid(now) && isActiveRuntimeKind(envelope.operationKind);
    }
    return false;
}

std::optional<platform::Uuid> ProviderConsentEgressGate::authorityFenceIdentity() const
{
    return authorityFence_ ? std::optional(authorityFence_->identity()) : std::nullopt;
}

std::string_view toString(ProviderConsentEgressGate::Phase phase) { return json::enumToString(phase); }

std::optional<ProviderConsentEgressGate::Phase> gatePhaseFromString(std::string_view text)
{
    return json::enumFromString<ProviderConsentEgressGate::Phase>(text);
}

}  // namespace velmora::consent

std::size_t std::hash<velmora::consent::ProviderConsentEgressGate>::operator()(
    const velmora::consent::ProviderConsentEgressGate& gate) const noexcept
{
    return velmora::platform::hashMembers(gate.tie());
}
