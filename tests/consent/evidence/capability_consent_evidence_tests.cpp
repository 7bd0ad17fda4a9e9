#include "consent/evidence/capability_consent_evidence.hpp"
#include "models/profile_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::consent {
namespace {

using models::ModelStage;
using Phase = CapabilityConsentEvidence::Phase;

platform::Uuid uuid(unsigned char tag)
{
    platform::Uuid id{};
    id.data[0] = 0x30;
    id.data[15] = tag;
    return id;
}

// Every field distinct, so that a builder copying one field into another shows.
CloudProcessingConsent storedConsent(CloudConsentScope scope)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    CloudProcessingConsent record;
    record.id = uuid(1);
    record.profileID = profile.id;
    record.profileRevision = 4;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = ModelStage::translation;
    record.modelID = "mt-model";
    record.dataClasses = {CloudDataClass::finalTranscript};
    record.disclosureVersion = "v1";
    record.scope = scope;
    record.decision = ConsentDecision::revoked;
    record.acceptedAt = Date{10};
    record.validationConsentCommittedAt = Date{20};
    record.consentCommittedAt = Date{30};
    record.validationIntentID = uuid(2);
    record.semanticProbeOperationID = uuid(3);
    return record;
}

TEST(CapabilityConsentEvidence, FromAStoredConsentFollowsItsScope)
{
    const auto active = CapabilityConsentEvidence::fromActiveConsent(storedConsent(CloudConsentScope::active));
    EXPECT_EQ(active.phase, Phase::activeRuntime);
    EXPECT_EQ(active.consentID, uuid(1));
    EXPECT_EQ(active.profileRevision, 4);
    EXPECT_EQ(active.stage, ModelStage::translation);
    EXPECT_EQ(active.metadataClasses, allMetadataClasses()) << "records hold no metadata classes of their own";
    EXPECT_EQ(active.contentDataClasses, (std::set{CloudDataClass::finalTranscript}));
    EXPECT_EQ(active.decision, ConsentDecision::revoked);
    EXPECT_EQ(active.acceptedAt, Date{10});
    EXPECT_EQ(active.validationConsentCommittedAt, Date{20});
    EXPECT_EQ(active.consentCommittedAt, Date{30});
    EXPECT_EQ(active.validationIntentID, uuid(2));
    EXPECT_EQ(active.semanticProbeOperationID, uuid(3));
    EXPECT_FALSE(active.consumedAt || active.lanHTTPConsentID || active.lanHTTPConsentAcceptedAt ||
                 active.lanHTTPConsentPolicyVersion);

    const auto validation =
        CapabilityConsentEvidence::fromActiveConsent(storedConsent(CloudConsentScope::validationScoped));
    EXPECT_EQ(validation.phase, Phase::semanticContent);
    EXPECT_EQ(validation.consentCommittedAt, std::nullopt) << "a validation record was never committed as active";
    EXPECT_EQ(validation.validationConsentCommittedAt, Date{20});
}

TEST(CapabilityConsentEvidence, FromAValidationConsentIdentityIsAcceptedSemanticEvidence)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    const CloudValidationConsentIdentity identity{uuid(1),
                                                  profile.id,
                                                  4,
                                                  profile.providerID,
                                                  *profile.endpointOrigin,
                                                  ModelStage::transcription,
                                                  {CloudDataClass::audio},
                                                  "v1",
                                                  uuid(2),
                                                  uuid(3),
                                                  Date{10},
                                                  Date{20}};
    const auto evidence = CapabilityConsentEvidence::fromSemanticValidationConsent(identity);
    EXPECT_EQ(evidence.phase, Phase::semanticContent);
    EXPECT_EQ(evidence.consentID, uuid(1));
    EXPECT_EQ(evidence.decision, ConsentDecision::accepted);
    EXPECT_EQ(evidence.metadataClasses, allMetadataClasses());
    EXPECT_EQ(evidence.contentDataClasses, (std::set{CloudDataClass::audio}));
    EXPECT_EQ(evidence.validationIntentID, uuid(2));
    EXPECT_EQ(evidence.semanticProbeOperationID, uuid(3));
    EXPECT_EQ(evidence.acceptedAt, Date{10});
    EXPECT_EQ(evidence.validationConsentCommittedAt, Date{20});
    EXPECT_FALSE(evidence.consumedAt || evidence.consentCommittedAt);
}

TEST(CapabilityConsentEvidence, FromADraftAcceptanceKeepsTheDraftsOwnClassesAndDates)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    DraftConsentAcceptance draft;
    draft.draftID = uuid(5);
    draft.profileID = profile.id;
    draft.proposedRevision = 2;
    draft.providerID = profile.providerID;
    draft.endpointOrigin = *profile.endpointOrigin;
    draft.stage = ModelStage::transcription;
    draft.metadataClasses = {MetadataClass::provider, MetadataClass::model};
    draft.contentDataClasses = {CloudDataClass::audio};
    draft.disclosureVersion = "v1";
    draft.draftConsentAcceptedAt = Date{10};
    draft.consumedAt = Date{11};

    const auto evidence = CapabilityConsentEvidence::fromDraftAcceptance(draft);
    EXPECT_EQ(evidence.phase, Phase::metadataAvailability);
    EXPECT_EQ(evidence.consentID, uuid(5));
    EXPECT_EQ(evidence.profileRevision, 2);
    EXPECT_EQ(evidence.metadataClasses, draft.metadataClasses);
    EXPECT_EQ(evidence.acceptedAt, Date{10});
    EXPECT_EQ(evidence.consumedAt, Date{11});
    EXPECT_FALSE(evidence.decision || evidence.validationIntentID || evidence.semanticProbeOperationID ||
                 evidence.validationConsentCommittedAt || evidence.consentCommittedAt);
}

TEST(CapabilityConsentEvidence, LocalNetworkFieldsTakePartInEqualityAndHashing)
{
    const auto plain = CapabilityConsentEvidence::fromActiveConsent(storedConsent(CloudConsentScope::active));
    auto withLAN = plain;
    withLAN.lanHTTPConsentPolicyVersion = "1";
    EXPECT_NE(plain, withLAN);
    EXPECT_NE(std::hash<CapabilityConsentEvidence>{}(plain), std::hash<CapabilityConsentEvidence>{}(withLAN));
}

TEST(CapabilityConsentEvidence, PhaseReadsOnlyItsExactRawText)
{
    EXPECT_EQ(evidencePhaseFromString("activeRuntime"), Phase::activeRuntime);
    EXPECT_EQ(evidencePhaseFromString("semanticContent"), Phase::semanticContent);
    EXPECT_EQ(evidencePhaseFromString("ActiveRuntime"), std::nullopt);
    EXPECT_EQ(evidencePhaseFromString("metadataavailability"), std::nullopt);
    EXPECT_EQ(toString(Phase::metadataAvailability), "metadataAvailability");
}

}  // namespace
}  // namespace velmora::consent
