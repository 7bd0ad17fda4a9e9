// The check between a provider operation of a cloud stage and the network: consent evidence
// bound to one destination (profile revision, provider, origin, stage, model, route) and
// optionally to one session stage, one expected operation and one validation intent's fence. An
// attempt is sent only when the gate admits its envelope at that moment.
#pragma once

#include "consent/evidence/capability_consent_evidence.hpp"
#include "providers/envelope/consent_egress.hpp"
#include "providers/registry/resolved_provider_context.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace velmora::consent {

// The current flag of one validation intent, shared by the consent coordinator and every gate
// built for that intent: retiring the intent refuses every later admission of those gates at once,
// copies in flight included. Only the coordinator retires it.
class ProviderConsentEgressAuthorityFence {
public:
    explicit ProviderConsentEgressAuthorityFence(platform::Uuid identity = platform::randomUuid()) : identity_(identity)
    {
    }
    ProviderConsentEgressAuthorityFence(const ProviderConsentEgressAuthorityFence&) = delete;
    ProviderConsentEgressAuthorityFence& operator=(const ProviderConsentEgressAuthorityFence&) = delete;

    const platform::Uuid& identity() const { return identity_; }
    bool isCurrent() const;
    // Final: the fence never becomes current again.
    void retire();

private:
    const platform::Uuid identity_;
    mutable std::mutex mutex_;
    bool current_ = true;
};

// The executor asks it to admit each attempt; engine factories carry it unopened.
class ProviderConsentEgressGate final : public providers::ProviderConsentEgressGate {
public:
    // The traffic a gate is for.
    enum class Phase { metadataAvailability, semanticContent, activeRuntime };

    struct Parameters {
        Phase phase = Phase::activeRuntime;
        CapabilityConsentEvidence evidence;
        models::ModelProfileID profileID;
        std::int64_t profileRevision = 0;
        providers::ProviderID providerID;
        // Absent: the evidence's origin.
        std::optional<providers::ValidatedProviderOrigin> endpointOrigin;
        models::ModelStage stage = models::ModelStage::transcription;
        std::string modelID;
        std::string routeFingerprint;
        std::optional<platform::Uuid> assignmentID;
        std::optional<platform::Uuid> sessionID;
        // Absent: the draft identifier for a metadata gate over metadata evidence, the probe's
        // operation identifier for a semantic gate, else none.
        std::optional<platform::Uuid> expectedOperationID;
        // Absent: the validation intent for a semantic gate, else none.
        std::optional<platform::Uuid> expectedLogicalRequestID;
        std::shared_ptr<ProviderConsentEgressAuthorityFence> authorityFence;
    };

    explicit ProviderConsentEgressGate(Parameters parameters);

    // The gate of one resolved session stage: its active consent, route, assignment and the given
    // session, without a fence. Nothing unless the stage runs in the cloud with a consent record
    // and a validated route.
    static std::optional<ProviderConsentEgressGate>
    activeRuntime(const providers::ResolvedStageSnapshot& snapshot, std::optional<platform::Uuid> sessionID,
                  Phase phase = Phase::activeRuntime, std::optional<platform::Uuid> expectedOperationID = {},
                  std::optional<platform::Uuid> expectedLogicalRequestID = {});

    // Whether this is an active-runtime gate whose committed consent is valid at `now`.
    bool isValid(Date now) const;
    // Whether the attempt the envelope describes may be sent at `now`. Only ever answers: a
    // refusal carries no reason and is never logged here.
    bool admits(const providers::ProviderOperationEnvelope& envelope, Date now) const override;

    Phase phase() const { return phase_; }
    const CapabilityConsentEvidence& evidence() const { return evidence_; }
    const models::ModelProfileID& profileID() const { return profileID_; }
    std::int64_t profileRevision() const { return profileRevision_; }
    const providers::ProviderID& providerID() const { return providerID_; }
    const providers::ValidatedProviderOrigin& endpointOrigin() const { return endpointOrigin_; }
    models::ModelStage stage() const { return stage_; }
    const std::string& modelID() const { return modelID_; }
    const std::string& routeFingerprint() const { return routeFingerprint_; }
    const std::optional<platform::Uuid>& assignmentID() const { return assignmentID_; }
    std::optional<platform::Uuid> sessionID() const override { return sessionID_; }
    const std::optional<platform::Uuid>& expectedOperationID() const { return expectedOperationID_; }
    const std::optional<platform::Uuid>& expectedLogicalRequestID() const { return expectedLogicalRequestID_; }
    const std::shared_ptr<ProviderConsentEgressAuthorityFence>& authorityFence() const { return authorityFence_; }

    // What equality and hashing read: all fields, the fence by its identity only, whether it is
    // still current or not.
    auto tie() const
    {
        return std::tuple_cat(std::tie(phase_, evidence_, profileID_, profileRevision_, providerID_, endpointOrigin_,
                                       stage_, modelID_, routeFingerprint_, assignmentID_, sessionID_,
                                       expectedOperationID_, expectedLogicalRequestID_),
                              std::make_tuple(authorityFenceIdentity()));
    }
    friend bool operator==(const ProviderConsentEgressGate& a, const ProviderConsentEgressGate& b)
    {
        return a.tie() == b.tie();
    }

private:
    std::optional<platform::Uuid> authorityFenceIdentity() const;
    bool authorityIsCurrent() const;
    bool evidenceMatches() const;
    bool routeIdentityIsPresent() const;
    bool admitsPhase(const providers::ProviderOperationEnvelope& envelope, Date now) const;

    Phase phase_;
    CapabilityConsentEvidence evidence_;
    models::ModelProfileID profileID_;
    std::int64_t profileRevision_;
    providers::ProviderID providerID_;
    providers::ValidatedProviderOrigin endpointOrigin_;
    models::ModelStage stage_;
    std::string modelID_;
    std::string routeFingerprint_;
    std::optional<platform::Uuid> assignmentID_;
    std::optional<platform::Uuid> sessionID_;
    std::optional<platform::Uuid> expectedOperationID_;
    std::optional<platform::Uuid> expectedLogicalRequestID_;
    std::shared_ptr<ProviderConsentEgressAuthorityFence> authorityFence_;
};

std::string_view toString(ProviderConsentEgressGate::Phase phase);
// The raw text exactly; nothing for any other text.
std::optional<ProviderConsentEgressGate::Phase> gatePhaseFromString(std::string_view text);

}  // namespace velmora::consent

template <>
struct velmora::json::EnumStrings<velmora::consent::ProviderConsentEgressGate::Phase> {
    using P = velmora::consent::ProviderConsentEgressGate::Phase;
    static constexpr std::array values{
        std::pair{P::metadataAvailability, std::string_view{"metadataAvailability"}},
        std::pair{P::semanticContent, std::string_view{"semanticContent"}},
        std::pair{P::activeRuntime, std::string_view{"activeRuntime"}},
    };
};

template <>
struct std::hash<velmora::consent::ProviderConsentEgressGate> {
    std::size_t operator()(const velmora::consent::ProviderConsentEgressGate& gate) const noexcept;
};
