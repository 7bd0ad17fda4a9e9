// Stage resolution decides from the document alone whether the selected profile may serve a stage.
#include "models/session/session_fixtures.hpp"
#include "models/session/stage_resolution.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::models {
namespace {

using namespace testing;
using C = SessionEngineResolverError::Case;
using S = ModelStage;

struct Inputs {
    ModelProfileDocument document = serviceDocument();
    ProfilesByID profiles = selectableProfiles(serviceDocument());
    core::LanguageDirection direction = core::LanguageDirection::defaultDirection();
    providers::ProviderRegistry registry = providers::ProviderRegistry::builtIn();

    // Changes a document profile in both the document and the table.
    void changeProfile(const char* id, const std::function<void(ModelProfile&)>& change)
    {
        for (auto& profile : document.profiles)
            if (profile.id.rawValue == id)
                change(profile);
        change(profiles.at(ModelProfileID{id}));
    }
    std::vector<AvailabilityRecord>& records() { return document.availabilityRecords; }
    void dropRecords(const char* id, S stage)
    {
        std::erase_if(records(),
                      [&](const AvailabilityRecord& r) { return r.profileID.rawValue == id && r.stage == stage; });
    }
};

StageResolution resolve(const Inputs& in, S stage, const char* profileID)
{
    return resolveStage(stage, ModelProfileID{profileID}, in.profiles, in.document, Date{5000}, in.direction,
                        in.registry);
}

std::optional<C> refusalOf(const Inputs& in, S stage, const char* profileID)
{
    try {
        resolve(in, stage, profileID);
    } catch (const SessionEngineResolverError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Every refusal in its order, and the records that decide which route counts.
TEST(StageResolution, RefusesEachWayAProfileCannotServeItsStage)
{
    const struct Case {
        const char* name;
        S stage;
        const char* profile;
        std::function<void(Inputs&)> change;
        std::optional<C> expected;
    } cases[] = {
        {"unknown profile", S::translation, "missing", {}, C::selectionInvalid},
        {"speech profile for translation", S::translation, "builtin.apple.speech-analyzer.v1", {}, C::selectionInvalid},
        {"no configuration, before the location is looked at", S::translation, "local",
         [](Inputs& in) {
             in.changeProfile("local", [](ModelProfile& p) {
                 p.stageConfigurations.erase(S::translation);
                 p.executionLocation = ExecutionLocation::appleOnDevice;
             });
         },
         C::selectionInvalid},
        {"a user profile on the device", S::translation, "local",
         [](Inputs& in) {
             in.changeProfile("local", [](ModelProfile& p) { p.executionLocation = ExecutionLocation::appleOnDevice; });
         },
         C::profileUnavailable},
        {"a built-in profile of the other stage's provider", S::translation, "builtin.apple.speech-analyzer.v1",
         [](Inputs& in) {
             auto& speech = in.profiles.at(ModelProfileID{"builtin.apple.speech-analyzer.v1"});
             speech.stageConfigurations[S::translation] =
                 ModelProfile::builtInTranslationSession().stageConfigurations.at(S::translation);
         },
         C::profileUnavailable},
        {"a built-in service profile", S::translation, "local",
         [](Inputs& in) { in.changeProfile("local", [](ModelProfile& p) { p.isBuiltIn = true; }); },
         C::profileUnavailable},
        {"a provider without the stage", S::transcription, "local",
         [](Inputs& in) {
             in.changeProfile("local",
                              [](ModelProfile& p) { p.providerID = providers::ProviderID{"ollama.native.v1"}; });
         },
         C::profileUnavailable},
        {"a provider not at the profile's location", S::translation, "local",
         [](Inputs& in) {
             in.changeProfile("local",
                              [](ModelProfile& p) { p.providerID = providers::ProviderID{"openai.official.v1"}; });
         },
         C::profileUnavailable},
        {"never checked", S::translation, "local", [](Inputs& in) { in.dropRecords("local", S::translation); },
         C::profileUnavailable},
        {"available, then timed out", S::translation, "local",
         [](Inputs& in) {
             auto later = availability(fixtures::localProfile("local"), S::translation, AvailabilityStatus::timedOut);
             later.checkedAt = Date{1};
             in.records().push_back(later);
         },
         C::profileUnavailable},
        {"timed out, then available", S::translation, "local",
         [](Inputs& in) {
             in.dropRecords("local", S::translation);
             in.records().push_back(
                 availability(fixtures::localProfile("local"), S::translation, AvailabilityStatus::timedOut));
             in.records().push_back(availability(fixtures::localProfile("local"), S::translation));
         },
         std::nullopt},
        {"a later check still running is skipped", S::translation, "local",
         [](Inputs& in) {
             in.records().push_back(
                 availability(fixtures::localProfile("local"), S::translation, AvailabilityStatus::checking));
             auto unfinished =
                 availability(fixtures::localProfile("local"), S::translation, AvailabilityStatus::unavailable);
             unfinished.checkedAt.reset();
             in.records().push_back(unfinished);
         },
         std::nullopt},
        {"checked for another direction", S::translation, "local",
         [](Inputs& in) {
             in.direction = {{"ja"}, {"zh-Hant"}};
         },
         C::profileUnavailable},
        {"a record without direction counts for en to zh-Hant written otherwise", S::translation, "local",
         [](Inputs& in) {
             for (auto& r : in.records())
                 r.validatedDirection.reset();
             in.direction = {{"en-US"}, {"zh-TW"}};
         },
         std::nullopt},
        {"a record without direction does not count for ja", S::translation, "local",
         [](Inputs& in) {
             for (auto& r : in.records())
                 r.validatedDirection.reset();
             in.direction = {{"ja"}, {"zh-Hant"}};
         },
         C::profileUnavailable},
        {"saved as a new revision", S::translation, "local",
         [](Inputs& in) { in.changeProfile("local", [](ModelProfile& p) { p.revision = 2; }); }, C::profileUnavailable},
        {"another port than the route's", S::translation, "local",
         [](Inputs& in) {
             in.changeProfile("local",
                              [](ModelProfile& p) { p.endpointOrigin = fixtures::origin("http://127.0.0.1:8081"); });
         },
         C::profileUnavailable},
        {"another model than the route's", S::translation, "local",
         [](Inputs& in) {
             in.changeProfile("local",
                              [](ModelProfile& p) { p.stageConfigurations.at(S::translation).modelID = "mt-2"; });
         },
         C::profileUnavailable},
        {"a local endpoint found on the public internet", S::translation, "local",
         [](Inputs& in) {
             in.records().back().validatedRoute->boundary = providers::ProcessingBoundary::publicCloud;
             for (auto& r : in.records())
                 if (r.profileID.rawValue == "local" && r.stage == S::translation)
                     r.validatedRoute->boundary = providers::ProcessingBoundary::publicCloud;
         },
         C::consentRequired},
        {"cloud without a route", S::transcription, "cloud",
         [](Inputs& in) { in.dropRecords("cloud", S::transcription); }, C::profileUnavailable},
        {"cloud provider without a disclosure version", S::transcription, "cloud",
         [](Inputs& in) {
             auto descriptors = providers::ModelProviderDescriptor::builtIn();
             for (auto& d : descriptors)
                 d.privacyDisclosureVersion.reset();
             in.registry = providers::ProviderRegistry::make(descriptors);
         },
         C::consentRequired},
        {"cloud consent with data classes audio and partial transcript", S::transcription, "cloud",
         [](Inputs& in) {
             for (auto& r : in.document.consentRecords)
                 r.dataClasses.insert(consent::CloudDataClass::partialTranscript);
         },
         C::consentRequired},
        {"cloud consent only scoped to a validation", S::transcription, "cloud",
         [](Inputs& in) {
             for (auto& r : in.document.consentRecords)
                 r.scope = consent::CloudConsentScope::validationScoped;
         },
         C::consentRequired},
        {"cloud key not stored", S::transcription, "cloud",
         [](Inputs& in) {
             in.changeProfile(
                 "cloud", [](ModelProfile& p) { p.credentialReferences.at(S::transcription).hasCredential = false; });
         },
         C::credentialUnavailable},
        {"cloud without a credential for the stage", S::transcription, "cloud",
         [](Inputs& in) {
             in.changeProfile("cloud", [](ModelProfile& p) { p.credentialReferences.erase(S::transcription); });
         },
         C::credentialUnavailable},
    };
    for (const auto& c : cases) {
        Inputs in;
        if (c.change)
            c.change(in);
        EXPECT_EQ(refusalOf(in, c.stage, c.profile), c.expected) << c.name;
    }
}

TEST(StageResolution, AnOnDeviceStageCarriesNoRouteConsentOrCredential)
{
    Inputs in;
    // Records that would matter to a service profile do not touch a built-in one.
    in.document.consentRecords.push_back(activeConsent(ModelProfile::builtInTranslationSession(), S::translation));
    const auto r = resolve(in, S::translation, "builtin.apple.translation-session.v1");
    const auto& a = r.snapshot.assignment;
    EXPECT_EQ(a.stage, S::translation);
    EXPECT_EQ(a.providerID.rawValue, "apple.translation-session.v1");
    EXPECT_EQ(a.executionLocation, ExecutionLocation::appleOnDevice);
    EXPECT_FALSE(a.validatedRoute);
    EXPECT_FALSE(a.consentRecord);
    EXPECT_FALSE(a.credentialID);
    EXPECT_FALSE(a.credentialLeaseID);
    EXPECT_FALSE(r.cloudCredential);
    EXPECT_FALSE(r.cloudOrigin);
    EXPECT_EQ(r.snapshot.safeDisplayName, ModelProfile::builtInTranslationSession().displayName);
}

TEST(StageResolution, ALocalStageTakesTheRouteOfItsLatestCheck)
{
    Inputs in;
    auto newer = availability(fixtures::localProfile("local"), S::translation);
    newer.validatedRoute->validatedAt = Date{3000};
    in.records().push_back(newer);
    const auto r = resolve(in, S::translation, "local");
    EXPECT_EQ(r.snapshot.assignment.validatedRoute, newer.validatedRoute);
    EXPECT_EQ(r.snapshot.assignment.executionLocation, ExecutionLocation::localService);
    EXPECT_FALSE(r.snapshot.assignment.consentRecord);
    EXPECT_FALSE(r.snapshot.assignment.credentialID);
    EXPECT_FALSE(r.cloudCredential);
    EXPECT_FALSE(r.cloudOrigin);
}

TEST(StageResolution, ACloudStageTakesTheFirstAuthorizingConsentAndItsCredential)
{
    Inputs in;
    const auto cloud = fixtures::cloudProfile("cloud");
    auto first = activeConsent(cloud, S::transcription, 7);
    first.consentCommittedAt = Date{299};
    in.document.consentRecords.insert(in.document.consentRecords.begin(), first);
    const auto r = resolve(in, S::transcription, "cloud");
    const auto& a = r.snapshot.assignment;
    ASSERT_TRUE(a.consentRecord);
    EXPECT_EQ(*a.consentRecord, first) << "stored first";
    EXPECT_EQ(a.credentialID, cloud.credentialReferences.at(S::transcription).credentialID);
    EXPECT_FALSE(a.credentialLeaseID) << "the build leases";
    EXPECT_EQ(r.cloudCredential, cloud.credentialReferences.at(S::transcription));
    EXPECT_EQ(r.cloudOrigin, cloud.endpointOrigin);
    EXPECT_EQ(a.validatedRoute, routeFor(cloud, S::transcription));

    const auto again = resolve(in, S::transcription, "cloud");
    EXPECT_NE(again.snapshot.assignment.assignmentID, a.assignmentID);
    auto same = again.snapshot;
    same.assignment.assignmentID = a.assignmentID;
    EXPECT_EQ(same, r.snapshot) << "only the assignment identifier differs";
}

}  // namespace
}  // namespace velmora::models
