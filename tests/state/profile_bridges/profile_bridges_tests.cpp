#include "state/availability_checks/availability_fixture.hpp"
#include "state/summaries/summaries_fixture.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

namespace velmora::state::testing {
namespace {

const core::LanguageDirection enEs{{"en"}, {"es"}};
const models::ModelProfileID speechID{std::string(models::builtInSpeechAnalyzerID)};
const models::ModelProfileID textID{std::string(models::builtInTranslationSessionID)};

class ProfileBridgesTest : public AvailabilityFixture {
protected:
    ProfileBridges& bridges() { return state->profileBridges(); }
};

TEST_F(ProfileBridgesTest, OnlyCredentialsTheNewReferencesNoLongerNameAreReleased)
{
    using models::fixtures::credential;
    const models::CredentialReferences before{{ModelStage::transcription, credential(1)},
                                              {ModelStage::translation, credential(2)}};
    struct Case {
        const char* name;
        models::CredentialReferences after;
        std::vector<models::CredentialReference> released;
    } cases[] = {
        {"keeps both", before, {}},
        {"drops translation's", {{ModelStage::transcription, credential(1)}}, {credential(2)}},
        {"moved stage, named without a stored key",
         {{ModelStage::transcription, credential(2)}, {ModelStage::translation, credential(1, false)}},
         {}},
    };
    buildState(document(enEs));
    for (const auto& c : cases) {
        coordinator->released.clear();
        bridges().releaseUnusedCredentials(before, c.after);
        settle();
        if (c.released.empty()) {
            EXPECT_TRUE(coordinator->released.empty()) << c.name;
        } else {
            EXPECT_EQ(coordinator->released, std::vector<std::vector<models::CredentialReference>>{c.released})
                << c.name;
        }
    }
}

TEST_F(ProfileBridgesTest, ACommittedDraftCountsAndRetiresTheStatusLine)
{
    buildState(document(enEs));
    stateModel().setStatusMessage("older");
    auto draft = *bridges().editableDraft({localID});
    draft.displayName = "改名";
    const auto revision = stateModel().modelSelectionRevision();
    const auto committed = bridges().commitProfileDraft(draft);
    EXPECT_EQ(committed.displayName, "改名");
    EXPECT_EQ(stateModel().modelSelectionRevision(), revision + 1);
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_FALSE(bridges().editableDraft({models::builtInSpeechAnalyzerID.data()}));
}

TEST_F(ProfileBridgesTest, LANConsentIsRecordedOnlyForPlainHTTPToAPrivateAddress)
{
    buildState(document(enEs));
    struct Case {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://192.168.1.20", false}, {"http://127.0.0.1:8080", false},    {"http://[::1]:8080", false},
        {"http://8.8.8.8:8080", false},  {"http://192.168.1.20:11434", true}, {"http://[fe80::1]:8080", true},
    };
    for (const auto& c : cases) {
        const auto origin = providers::ValidatedProviderOrigin::fromURL(c.url);
        ASSERT_TRUE(origin) << c.url;
        try {
            const auto consent = bridges().recordLANHTTPConsent(*origin, "1");
            EXPECT_TRUE(c.accepted) << c.url;
            EXPECT_EQ(consent.endpointIdentity, *origin);
        } catch (const consent::LANHTTPConsentStoreError& error) {
            EXPECT_FALSE(c.accepted) << c.url;
            EXPECT_EQ(error.code(), consent::LANHTTPConsentStoreErrorCode::invalidEndpoint) << c.url;
        }
    }
    // An ambiguous literal is not a private address.
    if (const auto octal = providers::ValidatedProviderOrigin::fromURL("http://010.0.0.5:8080")) {
        EXPECT_THROW(bridges().recordLANHTTPConsent(*octal, "1"), consent::LANHTTPConsentStoreError);
    }
}

TEST_F(ProfileBridgesTest, ValidationIntentsNeedTheAuthorityAndStagesAndMakeBothStagesStale)
{
    buildState(document(enEs));
    EXPECT_FALSE(bridges().beginCloudValidationIntent({cloudID}, {}));
    EXPECT_TRUE(stateModel().cloudValidationConsentIDs().empty());

    const auto intent = bridges().beginCloudValidationIntent({cloudID}, {ModelStage::translation});
    ASSERT_TRUE(intent);
    EXPECT_EQ(stateModel().availabilityWorkGeneration({{cloudID}, ModelStage::transcription}), 1u);
    EXPECT_EQ(stateModel().availabilityWorkGeneration({{cloudID}, ModelStage::translation}), 1u);
    EXPECT_TRUE(stateModel().cloudValidationConsentIDs().contains(*intent));
    bridges().releaseCloudValidationConsents(*intent);
    bridges().releaseCloudValidationConsents(*intent);  // the save's closing step: a no-op
    EXPECT_TRUE(stateModel().cloudValidationConsentIDs().empty());

    stateModel().setCloudRequestAuthorityReady(false);
    EXPECT_FALSE(bridges().beginCloudValidationIntent({cloudID}, {ModelStage::translation}));
}

TEST_F(ProfileBridgesTest, DeletingAProfileRemovesItsIntentsAndReleasesItsCredentials)
{
    buildState(document(enEs, speechID.rawValue.c_str(), textID.rawValue.c_str()));
    stateModel().setModelSelectionIntent(ModelStage::transcription, ModelSelectionIntent{{cloudID}, 1, enEs, 7});
    stateModel().setModelSelectionIntent(ModelStage::translation, ModelSelectionIntent{{localID}, 1, enEs, 8});
    bridges().deleteProfile({cloudID}, {});
    settle();
    EXPECT_FALSE(store->profile({cloudID}));
    EXPECT_FALSE(stateModel().modelSelectionIntentByStage().contains(ModelStage::transcription));
    EXPECT_TRUE(stateModel().modelSelectionIntentByStage().contains(ModelStage::translation));
    ASSERT_EQ(coordinator->released.size(), 1u);
    EXPECT_EQ(coordinator->released[0],
              (std::vector{cloud.credentialReferences.at(ModelStage::transcription),
                           cloud.credentialReferences.at(ModelStage::translation)}));
}

TEST_F(ProfileBridgesTest, RevokingAStageStopsTheSessionOnlyWhenTheSessionUsesIt)
{
    struct Case {
        const char* name;
        bool running;
        ConsentRevocationOutcome outcome;
    } cases[] = {
        {"the running session uses it", true, ConsentRevocationOutcome::revokedAfterStop},
        {"only selected", false, ConsentRevocationOutcome::revoked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = document(enEs, cloudID, textID.rawValue.c_str());
        doc.consentRecords.push_back(models::testing::activeConsent(cloud, ModelStage::transcription, 40));
        buildState(doc);
        stateModel().setUserWantsCapture(true);
        if (c.running) {
            stateModel().setActiveModelSnapshot(summaries_testing::runningSession(
                summaries_testing::runningStage(ModelStage::transcription, cloud, 1),
                summaries_testing::runningStage(ModelStage::translation,
                                                models::ModelProfile::builtInTranslationSession(), 2)));
            stateModel().setIsCapturing(true);
            stateModel().showOverlay();
        }
        ASSERT_EQ(bridges().isActiveCloudStage({cloudID}, ModelStage::transcription), c.running);
        ASSERT_TRUE(bridges().isSelectedCloudProfile({cloudID}, ModelStage::transcription));
        ASSERT_TRUE(bridges().hasActiveCloudConsent({cloudID}, ModelStage::transcription));
        const auto stops = std::ranges::count(pipeline->calls, std::string("stop"));

        EXPECT_EQ(main.run(bridges().revokeCloudConsent({cloudID}, ModelStage::transcription)), c.outcome);
        EXPECT_EQ(std::ranges::count(pipeline->calls, std::string("stop")), stops + (c.running ? 1 : 0));
        EXPECT_FALSE(stateModel().isCapturing());
        EXPECT_FALSE(overlay->visible);
        EXPECT_FALSE(stateModel().userWantsCapture());
        EXPECT_FALSE(bridges().hasActiveCloudConsent({cloudID}, ModelStage::transcription));
    }
    EXPECT_EQ(main.run(bridges().revokeCloudConsent({"gone"}, ModelStage::transcription)),
              ConsentRevocationOutcome::profileNotFound);
}

TEST_F(ProfileBridgesTest, ARevocationTheStoreCannotSaveFailsAndKeepsTheWishToCaptureCleared)
{
    auto doc = document(enEs, cloudID, textID.rawValue.c_str());
    doc.consentRecords.push_back(models::testing::activeConsent(cloud, ModelStage::transcription, 40));
    buildState(doc);
    stateModel().setUserWantsCapture(true);
    const auto revision = stateModel().modelSelectionRevision();
    failWrites = true;
    EXPECT_EQ(main.run(bridges().revokeCloudConsent({cloudID}, ModelStage::transcription)),
              ConsentRevocationOutcome::failed);
    failWrites = false;
    EXPECT_FALSE(stateModel().userWantsCapture());
    EXPECT_EQ(stateModel().modelSelectionRevision(), revision);
    EXPECT_TRUE(bridges().hasActiveCloudConsent({cloudID}, ModelStage::transcription)) << "nothing was saved";
}

TEST_F(ProfileBridgesTest, ACloudCommitWaitsForTheStartupCleanup)
{
    buildState(document(enEs), {.holdCleanup = true});
    ASSERT_FALSE(stateModel().cloudRequestAuthorityReady());
    coordinator->cloudOutcome = models::CloudProfileCommitOutcome::committed(cloud);
    auto draft = *bridges().editableDraft({cloudID});
    auto weak = std::weak_ptr(state);
    auto commit = runtime::Task<models::CloudProfileCommitOutcome>::spawn(main.executor(), [weak, draft]() {
        return weak.lock()->profileBridges().commitCloudProfile(draft, {}, platform::randomUuid());
    });
    settle();
    EXPECT_FALSE(commit.isDone());
    EXPECT_TRUE(coordinator->cloudCommits.empty());

    cleanup->hold = false;
    cleanup->released.complete();
    EXPECT_EQ(main.run(commit.value()).kind, models::CloudProfileCommitOutcome::Case::committed);
    EXPECT_EQ(coordinator->cloudCommits.size(), 1u);
    EXPECT_TRUE(stateModel().cloudRequestAuthorityReady());
}

}  // namespace
}  // namespace velmora::state::testing
