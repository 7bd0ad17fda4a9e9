#include "consent/records/cloud_processing_consent.hpp"
#include "consent/records/draft_consent.hpp"
#include "models/profile_fixtures.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace velmora::consent {
namespace {

using models::ModelStage;

platform::Uuid uuid(unsigned char tag)
{
    platform::Uuid id{};
    id.data[0] = 0x10;
    id.data[15] = tag;
    return id;
}

// An active, accepted transcription consent that authorizes the fixture cloud profile from t=300.
CloudProcessingConsent activeConsent(const models::ModelProfile& profile)
{
    CloudProcessingConsent record;
    record.id = uuid(1);
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = ModelStage::transcription;
    const auto& configuration = *profile.stageConfiguration(ModelStage::transcription);
    record.modelID = configuration.modelID;
    record.configurationFingerprint = CloudStageConfigurationFingerprint::of(configuration);
    record.dataClasses = {CloudDataClass::audio};
    record.disclosureVersion = "v1";
    record.scope = CloudConsentScope::active;
    record.decision = ConsentDecision::accepted;
    record.acceptedAt = Date{100};
    record.validationConsentCommittedAt = Date{200};
    record.consentCommittedAt = Date{300};
    record.validationIntentID = uuid(2);
    record.semanticProbeOperationID = uuid(3);
    return record;
}

struct AuthorizationCase {
    const char* name;
    std::function<void(CloudProcessingConsent&, models::ModelProfile&)> change;
    Date at = Date{300};
    const char* version = "v1";
};

TEST(CloudProcessingConsent, AuthorizesOnlyAnActiveRecordThatCoversEveryPartOfTheStage)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    ASSERT_TRUE(activeConsent(profile).authorizes(profile, ModelStage::transcription, {CloudDataClass::audio}, "v1",
                                                  Date{300}));

    using C = CloudProcessingConsent;
    using P = models::ModelProfile;
    const AuthorizationCase refused[] = {
        {"revoked", [](C& c, P&) { c.decision = ConsentDecision::revoked; }},
        {"validation scoped", [](C& c, P&) { c.scope = CloudConsentScope::validationScoped; }},
        {"no acceptance time", [](C& c, P&) { c.acceptedAt.reset(); }},
        {"no probe", [](C& c, P&) { c.semanticProbeOperationID.reset(); }},
        {"nil intent", [](C& c, P&) { c.validationIntentID = platform::nilUuid; }},
        {"validation committed after the record", [](C& c, P&) { c.validationConsentCommittedAt = Date{301}; }},
        {"judged one second early", [](C&, P&) {}, Date{299}},
        {"nil identifier", [](C& c, P&) { c.id = platform::nilUuid; }},
        {"other revision", [](C&, P& p) { p.revision = 2; }},
        {"origin differs in port",
         [](C&, P& p) { p.endpointOrigin = models::fixtures::origin("https://api.example.com:8443"); }},
        {"profile without origin", [](C&, P& p) { p.endpointOrigin.reset(); }},
        {"capability fingerprint changed",
         [](C&, P& p) { p.stageConfigurations.at(ModelStage::transcription).capabilityFingerprint = "fp-new"; }},
        {"no stored fingerprint", [](C& c, P&) { c.configurationFingerprint.reset(); }},
        {"more content than the stage sends", [](C& c, P&) { c.dataClasses.insert(CloudDataClass::finalTranscript); }},
        {"partial transcripts", [](C& c, P&) { c.dataClasses = {CloudDataClass::partialTranscript}; }},
        {"version with a trailing space required", [](C&, P&) {}, Date{300}, "v1 "},
        {"blank version", [](C& c, P&) { c.disclosureVersion = " "; }, Date{300}, " "},
    };
    for (const auto& c : refused) {
        auto record = activeConsent(profile);
        auto judged = profile;
        c.change(record, judged);
        EXPECT_FALSE(record.authorizes(judged, ModelStage::transcription, record.dataClasses, c.version, c.at))
            << c.name;
    }
}

TEST(CloudStageConfigurationFingerprint, FillsAnAbsentCapabilityFromTheLanguages)
{
    auto translation = models::fixtures::translationStage("m", std::nullopt);
    translation.targetLanguage.reset();
    EXPECT_EQ(CloudStageConfigurationFingerprint::of(translation).languageCapability,
              models::ModelLanguageCapability::enumeratedPairs({}));

    // A stored fingerprint without a capability never matches a present configuration.
    auto stored = CloudStageConfigurationFingerprint::of(translation);
    stored.languageCapability.reset();
    EXPECT_FALSE(fingerprintMatches(stored, &translation));
    EXPECT_TRUE(fingerprintMatches(std::nullopt, nullptr));
}

TEST(CloudProcessingConsentJson, ReadsOlderAndLooserFormsAndWritesOptionalMembersOnlyWhenPresent)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    const auto record = activeConsent(profile);
    EXPECT_EQ(boost::json::value_to<CloudProcessingConsent>(boost::json::value_from(record)), record);

    auto minimal = boost::json::value_from(record).as_object();
    for (const char* key : {"scope", "modelID", "configurationFingerprint", "acceptedAt", "validationIntentID",
                            "semanticProbeOperationID", "validationConsentCommittedAt"})
        minimal.erase(key);
    minimal["dataClasses"] = boost::json::array{"audio", "audio"};
    minimal["modelID"] = nullptr;
    const auto read = boost::json::value_to<CloudProcessingConsent>(boost::json::value(minimal));
    EXPECT_EQ(read.scope, CloudConsentScope::active);
    EXPECT_EQ(read.dataClasses, (std::set{CloudDataClass::audio}));
    EXPECT_FALSE(read.modelID || read.acceptedAt || read.validationIntentID);
    const auto written = boost::json::value_from(read).as_object();
    EXPECT_EQ(written.at("scope"), "active");
    EXPECT_FALSE(written.contains("modelID") || written.contains("acceptedAt") ||
                 written.contains("validationIntentID"));

    for (const auto& [key, value] :
         std::initializer_list<std::pair<const char*, boost::json::value>>{{"scope", "pending"},
                                                                           {"decision", "maybe"},
                                                                           {"dataClasses", boost::json::array{"video"}},
                                                                           {"id", "not-a-uuid"}}) {
        auto broken = boost::json::value_from(record).as_object();
        broken[key] = value;
        EXPECT_THROW(boost::json::value_to<CloudProcessingConsent>(boost::json::value(broken)), json::DecodeError)
            << key;
    }
}

TEST(CloudDisclosureIdentityJson, RoundTripsAndRequiresEveryMember)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    CloudDisclosureIdentity identity;
    identity.profileID = profile.id;
    identity.proposedRevision = 2;
    identity.providerID = profile.providerID;
    identity.endpointOrigin = *profile.endpointOrigin;
    identity.stage = ModelStage::translation;
    identity.configurationFingerprint =
        CloudStageConfigurationFingerprint::of(*profile.stageConfiguration(ModelStage::translation));
    identity.disclosureVersion = "v1";
    identity.metadataClasses = allMetadataClasses();
    identity.contentDataClasses = {CloudDataClass::finalTranscript};

    const auto written = boost::json::value_from(identity);
    EXPECT_EQ(written.at("proposedRevision"), 2);
    EXPECT_EQ(written.at("stage"), "translation");
    EXPECT_EQ(written.at("contentDataClasses"), (boost::json::array{"finalTranscript"}));
    EXPECT_EQ(boost::json::value_to<CloudDisclosureIdentity>(written), identity);

    auto doubled = written.as_object();
    doubled["contentDataClasses"] = boost::json::array{"finalTranscript", "finalTranscript"};
    EXPECT_EQ(boost::json::value_to<CloudDisclosureIdentity>(boost::json::value(doubled)), identity);

    for (const char* key : {"profileID", "proposedRevision", "providerID", "endpointOrigin", "stage",
                            "configurationFingerprint", "disclosureVersion", "metadataClasses", "contentDataClasses"}) {
        for (const bool asNull : {false, true}) {
            auto broken = written.as_object();
            if (asNull)
                broken[key] = nullptr;
            else
                broken.erase(key);
            try {
                boost::json::value_to<CloudDisclosureIdentity>(boost::json::value(broken));
                ADD_FAILURE() << key << " read without it";
            } catch (const json::DecodeError& error) {
                EXPECT_EQ(error.kind(), json::DecodeErrorKind::missingMember) << key;
                EXPECT_EQ(error.member(), key);
            }
        }
    }
    auto unknownClass = written.as_object();
    unknownClass["metadataClasses"] = boost::json::array{"provider", "location"};
    EXPECT_THROW(boost::json::value_to<CloudDisclosureIdentity>(boost::json::value(unknownClass)), json::DecodeError);
}

}  // namespace
}  // namespace velmora::consent
