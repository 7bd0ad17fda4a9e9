#include "consent/records/cloud_processing_consent.hpp"
#include "consent/records/draft_consent.hpp"
#include "models/profile_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::consent {
namespace {

using models::ModelProfile;
using models::ModelStage;

platform::Uuid uuid(unsigned char tag)
{
    platform::Uuid id{};
    id.data[0] = 0x20;
    id.data[15] = tag;
    return id;
}

const platform::Uuid intentID = uuid(2);
const platform::Uuid probeID = uuid(3);

// A validation-scoped translation consent of the fixture cloud profile, written at t=200.
CloudProcessingConsent validationConsent(const ModelProfile& profile)
{
    CloudProcessingConsent record;
    record.id = uuid(1);
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = ModelStage::translation;
    const auto& configuration = *profile.stageConfiguration(ModelStage::translation);
    record.modelID = configuration.modelID;
    record.configurationFingerprint = CloudStageConfigurationFingerprint::of(configuration);
    record.dataClasses = {CloudDataClass::finalTranscript};
    record.disclosureVersion = "v1";
    record.scope = CloudConsentScope::validationScoped;
    record.decision = ConsentDecision::accepted;
    record.acceptedAt = Date{100};
    record.validationConsentCommittedAt = Date{200};
    record.consentCommittedAt = Date{200};
    record.validationIntentID = intentID;
    record.semanticProbeOperationID = probeID;
    return record;
}

struct ValidationCase {
    const char* name;
    std::function<void(CloudProcessingConsent&, ModelProfile&)> change;
    bool semanticValidation;  // authorizesSemanticValidation
    bool validatedCommit;  // coversValidatedCommit
    Date at = Date{200};
    platform::Uuid runningIntent = intentID;
    platform::Uuid runningProbe = probeID;
};

using C = CloudProcessingConsent;
using P = ModelProfile;

// The probe needs the exact stage configuration that was disclosed; the commit only a record that
// still describes the same stage, since the availability check may have confirmed a new capability.
TEST(ValidationConsentChecks, ProbeAndCommitEachDemandTheirOwnMatch)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    const ValidationCase cases[] = {
        {"unchanged, judged at the validation commit", [](C&, P&) {}, true, true},
        {"judged one second before the validation commit", [](C&, P&) {}, false, false, Date{199}},
        {"capability fingerprint changed by the check",
         [](C&, P& p) { p.stageConfigurations.at(ModelStage::translation).capabilityFingerprint = "fp-confirmed"; },
         false, true},
        {"model changed", [](C&, P& p) { p.stageConfigurations.at(ModelStage::translation).modelID = "other"; }, false,
         false},
        {"stored fingerprint without language capability",
         [](C& c, P&) { c.configurationFingerprint->languageCapability.reset(); }, false, false},
        {"active scope", [](C& c, P&) { c.scope = CloudConsentScope::active; }, false, false},
        {"revoked", [](C& c, P&) { c.decision = ConsentDecision::revoked; }, false, false},
        {"accepted after the validation commit", [](C& c, P&) { c.acceptedAt = Date{201}; }, false, false, Date{300}},
        {"no validation commit time", [](C& c, P&) { c.validationConsentCommittedAt.reset(); }, false, false},
        {"nil identifier", [](C& c, P&) { c.id = platform::nilUuid; }, false, false},
        {"other intent running", [](C&, P&) {}, false, false, Date{200}, uuid(9)},
        {"other probe running", [](C&, P&) {}, false, false, Date{200}, intentID, uuid(9)},
        {"nil intent on both sides", [](C& c, P&) { c.validationIntentID = platform::nilUuid; }, false, false,
         Date{200}, platform::nilUuid},
        {"profile without origin", [](C&, P& p) { p.endpointOrigin.reset(); }, false, false},
        {"origin differs only in port",
         [](C&, P& p) { p.endpointOrigin = models::fixtures::origin("https://api.example.com:444"); }, false, false},
        {"next revision", [](C&, P& p) { p.revision = 2; }, false, false},
        {"partial transcripts", [](C& c, P&) { c.dataClasses = {CloudDataClass::partialTranscript}; }, false, false},
        {"blank disclosure version", [](C& c, P&) { c.disclosureVersion = " \n"; }, false, false},
    };
    for (const auto& c : cases) {
        auto record = validationConsent(profile);
        auto judged = profile;
        c.change(record, judged);
        EXPECT_EQ(record.authorizesSemanticValidation(judged, ModelStage::translation,
                                                      {CloudDataClass::finalTranscript}, "v1", c.runningIntent,
                                                      c.runningProbe, c.at),
                  c.semanticValidation)
            << c.name;
        EXPECT_EQ(record.coversValidatedCommit(judged, c.runningIntent, c.runningProbe, c.at), c.validatedCommit)
            << c.name;
    }
}

TEST(ValidationConsentChecks, ProbeNeedsTheRequiredVersionAndContentExactly)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    const auto record = validationConsent(profile);
    EXPECT_FALSE(record.authorizesSemanticValidation(
        profile, ModelStage::translation, {CloudDataClass::finalTranscript}, "v1 ", intentID, probeID, Date{200}));
    EXPECT_FALSE(record.authorizesSemanticValidation(
        profile, ModelStage::transcription, {CloudDataClass::finalTranscript}, "v1", intentID, probeID, Date{200}));
    EXPECT_FALSE(record.authorizesSemanticValidation(profile, ModelStage::translation,
                                                     {CloudDataClass::finalTranscript, CloudDataClass::audio}, "v1",
                                                     intentID, probeID, Date{200}));
}

// The commit path end to end: the check confirms a new capability, the record still covers the
// commit, and its active form authorizes the committed profile from the commit time on.
TEST(ValidationConsentChecks, ActivatedRecordCarriesTheConfirmedConfigurationAndAuthorizesFromItsCommit)
{
    auto committed = models::fixtures::cloudProfile("c1");
    const auto record = validationConsent(committed);
    committed.stageConfigurations.at(ModelStage::translation).capabilityFingerprint = "fp-confirmed";
    ASSERT_TRUE(record.coversValidatedCommit(committed, intentID, probeID, Date{250}));

    const auto active = record.activated(committed.stageConfiguration(ModelStage::translation), Date{300});
    EXPECT_EQ(active.id, record.id);
    EXPECT_EQ(active.scope, CloudConsentScope::active);
    EXPECT_EQ(active.configurationFingerprint->capabilityFingerprint, "fp-confirmed");
    EXPECT_EQ(active.validationConsentCommittedAt, record.validationConsentCommittedAt);
    EXPECT_TRUE(active.hasOrderedValidationDates());
    EXPECT_TRUE(
        active.authorizes(committed, ModelStage::translation, {CloudDataClass::finalTranscript}, "v1", Date{300}));
    EXPECT_FALSE(
        active.authorizes(committed, ModelStage::translation, {CloudDataClass::finalTranscript}, "v1", Date{299}));

    const auto keptAsIs = record.activated(nullptr, Date{300});
    EXPECT_EQ(keptAsIs.modelID, record.modelID);
    EXPECT_EQ(keptAsIs.configurationFingerprint, record.configurationFingerprint);
    EXPECT_FALSE(
        keptAsIs.authorizes(committed, ModelStage::translation, {CloudDataClass::finalTranscript}, "v1", Date{300}))
        << "the record still names the unconfirmed capability";
}

TEST(ValidationConsentChecks, ValidationDatesMustBeOrderedWhenPresent)
{
    auto record = validationConsent(models::fixtures::cloudProfile("c1"));
    record.validationConsentCommittedAt.reset();
    EXPECT_TRUE(record.hasOrderedValidationDates());
    record.validationConsentCommittedAt = Date{201};
    EXPECT_FALSE(record.hasOrderedValidationDates());
}

// An acceptance of the fixture profile's transcription stage, proposed as its revision 1.
DraftConsentAcceptance draftAcceptance(const ModelProfile& profile)
{
    DraftConsentAcceptance acceptance;
    acceptance.draftID = uuid(4);
    acceptance.profileID = profile.id;
    acceptance.proposedRevision = profile.revision;
    acceptance.providerID = profile.providerID;
    acceptance.endpointOrigin = *profile.endpointOrigin;
    acceptance.stage = ModelStage::transcription;
    const auto& configuration = *profile.stageConfiguration(ModelStage::transcription);
    acceptance.modelID = configuration.modelID;
    acceptance.configurationFingerprint = CloudStageConfigurationFingerprint::of(configuration);
    acceptance.metadataClasses = allMetadataClasses();
    acceptance.contentDataClasses = {CloudDataClass::audio};
    acceptance.disclosureVersion = "v1";
    acceptance.draftConsentAcceptedAt = Date{100};
    return acceptance;
}

TEST(DraftConsentAcceptance, IsConsumedOnceAndKeepsItsFirstConsumption)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    auto acceptance = draftAcceptance(profile);
    EXPECT_TRUE(acceptance.consume(profile, ModelStage::transcription, 7, Date{100}));
    EXPECT_FALSE(acceptance.consume(profile, ModelStage::transcription, 8, Date{150}));
    EXPECT_EQ(acceptance.consumedByCheckGeneration, 7);
    EXPECT_EQ(acceptance.consumedAt, Date{100});
}

TEST(DraftConsentAcceptance, RefusesAnAcceptanceThatNoLongerCoversTheStageAndChangesNothing)
{
    using D = DraftConsentAcceptance;
    const struct {
        const char* name;
        std::function<void(D&, P&)> change;
        Date at = Date{100};
        ModelStage stage = ModelStage::transcription;
    } refused[] = {
        {"judged before the acceptance", [](D&, P&) {}, Date{99}},
        {"other stage", [](D&, P&) {}, Date{100}, ModelStage::translation},
        {"nil draft", [](D& d, P&) { d.draftID = platform::nilUuid; }},
        {"no account authentication metadata",
         [](D& d, P&) { d.metadataClasses.erase(MetadataClass::accountAuthentication); }},
        {"more content than the stage sends",
         [](D& d, P&) { d.contentDataClasses.insert(CloudDataClass::finalTranscript); }},
        {"no model", [](D& d, P&) { d.modelID.reset(); }},
        {"stage no longer configured",
         [](D& d, P& p) {
             p.stageConfigurations.erase(ModelStage::transcription);
             d.modelID.reset();
             d.configurationFingerprint.reset();
         }},
        {"language changed",
         [](D&, P& p) { p.stageConfigurations.at(ModelStage::transcription).sourceLanguage = {"ja"}; }},
        {"profile without origin", [](D&, P& p) { p.endpointOrigin.reset(); }},
        {"other proposed revision", [](D& d, P&) { d.proposedRevision = 2; }},
        {"blank disclosure version", [](D& d, P&) { d.disclosureVersion = "\t"; }},
    };
    for (const auto& c : refused) {
        auto acceptance = draftAcceptance(models::fixtures::cloudProfile("c1"));
        auto profile = models::fixtures::cloudProfile("c1");
        c.change(acceptance, profile);
        const auto before = acceptance;
        EXPECT_FALSE(acceptance.consume(profile, c.stage, 1, c.at)) << c.name;
        EXPECT_EQ(acceptance, before) << c.name;
    }
}

}  // namespace
}  // namespace velmora::consent
