#include "models/store/store_fixture.hpp"

namespace velmora::models::testing {
namespace {

using consent::CloudConsentScope;
using consent::ConsentDecision;
using core::LanguageDirection;

class CloudRecordsTest : public StoreTest {
protected:
    // A cloud profile at revision 2 with an available check and active consents for both stages.
    void SetUp() override
    {
        cloud.revision = 2;
        auto document = documentWith({cloud});
        for (const auto stage : allModelStages)
            document.availabilityRecords.push_back(checkedRecord(cloud, stage, AvailabilityStatus::available));
        document.consentRecords = {activeConsent(cloud, ModelStage::transcription, 1),
                                   activeConsent(cloud, ModelStage::translation, 2)};
        loadWith(document);
    }

    ModelProfile cloud = fixtures::cloudProfile("c1");
};

TEST_F(CloudRecordsTest, RevokingAStageStopsItAndLeavesTheOtherAlone)
{
    ASSERT_TRUE(store->isSelectable(cloud.id, ModelStage::translation, readyDocument()));
    now = Date{6000};
    store->revokeCloudConsent(cloud.id, ModelStage::translation);
    EXPECT_FALSE(store->hasValidCloudConsent(cloud.id, ModelStage::translation, now));
    EXPECT_FALSE(store->isSelectable(cloud.id, ModelStage::translation, readyDocument()));
    EXPECT_TRUE(store->hasValidCloudConsent(cloud.id, ModelStage::transcription, now));
    const auto& revoked = readyDocument().consentRecords[1];
    EXPECT_EQ(revoked.decision, ConsentDecision::revoked);
    EXPECT_EQ(revoked.consentCommittedAt, Date{6000});
    EXPECT_EQ(revoked.id, uuid(2));
    expectStoreError(ModelProfileStoreError::profileNotFound,
                     [&] { store->revokeCloudConsent(cloud.id, ModelStage::translation); });
    expectStoreError(ModelProfileStoreError::profileNotFound, [&] {
        store->revokeCloudConsent(ModelProfile::builtInSpeechAnalyzer().id, ModelStage::transcription);
    });
}

TEST_F(CloudRecordsTest, ValidationConsentsAreCheckedSupersededAndRemoved)
{
    auto nextRevision = validationConsent(cloud, ModelStage::translation, 10);
    nextRevision.profileRevision = 3;
    nextRevision.endpointOrigin = fixtures::origin("https://next.example.com");
    EXPECT_EQ(store->recordValidationConsent(nextRevision), nextRevision);

    auto older = validationConsent(cloud, ModelStage::translation, 11);
    older.profileRevision = 1;
    expectStoreError(ModelProfileStoreError::profileRevisionConflict, [&] { store->recordValidationConsent(older); });
    auto otherOrigin = validationConsent(cloud, ModelStage::translation, 12);
    otherOrigin.endpointOrigin = fixtures::origin("https://other.example.com");
    expectStoreError(ModelProfileStoreError::profileRevisionConflict,
                     [&] { store->recordValidationConsent(otherOrigin); });

    // Same revision, intent and probe under a new identifier: the earlier record gives way.
    auto again = nextRevision;
    again.id = uuid(13);
    store->recordValidationConsent(again);
    EXPECT_FALSE(store->validationConsentRecord(nextRevision.id).has_value());
    EXPECT_EQ(store->validationConsentRecord(again.id), again);
    EXPECT_FALSE(store->validationConsentRecord(uuid(1)).has_value());

    // An active record is never superseded: two records under one identifier are refused.
    auto clash = validationConsent(cloud, ModelStage::transcription, 1);
    expectStoreError(ModelProfileStoreError::documentInvalid, [&] { store->recordValidationConsent(clash); });

    store->removeConsentRecord(uuid(99));
    store->removeConsentRecord(uuid(1));
    EXPECT_EQ(readyDocument().consentRecords.size(), 3u);
    store->removeValidationScopedConsentRecords();
    EXPECT_EQ(readyDocument().consentRecords.size(), 2u);
}

TEST_F(StoreTest, ValidationConsentOfAProfileNotYetStored)
{
    loadWith(documentWith({}));
    const auto draft = fixtures::cloudProfile("draft-1");
    auto record = validationConsent(draft, ModelStage::transcription, 1);
    store->recordValidationConsent(record);
    EXPECT_EQ(readyDocument().consentRecords.size(), 1u);

    record.id = platform::nilUuid;
    storeValue(defaults::Data{R"({"schemaVersion":8})"});
    load();
    // The record itself is judged before the document is.
    expectStoreError(ModelProfileStoreError::documentInvalid, [&] { store->recordValidationConsent(record); });
}

TEST_F(CloudRecordsTest, AValidatedCloudCommitReplacesEveryRecordOfTheProfile)
{
    auto next = cloud;
    next.revision = 3;
    next.displayName = "已驗證";
    const auto check = checkedRecord(next, ModelStage::translation, AvailabilityStatus::available);
    const auto consentRecord = activeConsent(next, ModelStage::translation, 20);
    auto scoped = consentRecord;
    scoped.scope = CloudConsentScope::validationScoped;
    expectStoreError(ModelProfileStoreError::documentInvalid,
                     [&] { store->commitValidatedCloudProfile(next, 2, {check}, {scoped}); });
    expectStoreError(ModelProfileStoreError::profileRevisionConflict,
                     [&] { store->commitValidatedCloudProfile(next, 1, {check}, {consentRecord}); });

    const auto stored = store->commitValidatedCloudProfile(next, 2, {check}, {consentRecord});
    EXPECT_EQ(stored, next);
    EXPECT_EQ(readyDocument().availabilityRecords, (std::vector{check}));
    EXPECT_EQ(readyDocument().consentRecords, (std::vector{consentRecord}));

    auto brandNew = fixtures::cloudProfile("c2");
    store->commitValidatedCloudProfile(brandNew, std::nullopt, {}, {});
    EXPECT_TRUE(store->profile(brandNew.id).has_value());
    auto unstored = fixtures::cloudProfile("c3");
    unstored.revision = 2;
    expectStoreError(ModelProfileStoreError::profileNotFound,
                     [&] { store->commitValidatedCloudProfile(unstored, std::nullopt, {}, {}); });
}

TEST_F(StoreTest, AValidatedLocalCommitTakesNoCredentialsAndNeverAddsAProfile)
{
    const auto local = fixtures::localProfile("p1");
    loadWith(documentWith({local}));
    auto next = local;
    next.revision = 2;
    auto withSecret = next;
    withSecret.credentialReferences = {{ModelStage::translation, fixtures::credential(1)}};
    expectStoreError(ModelProfileStoreError::documentInvalid,
                     [&] { store->commitValidatedProfile(withSecret, 1, {}); });
    auto stranger = next;
    stranger.id = ModelProfileID{"p9"};
    expectStoreError(ModelProfileStoreError::profileNotFound, [&] { store->commitValidatedProfile(stranger, 1, {}); });
    const auto check = checkedRecord(next, ModelStage::transcription, AvailabilityStatus::available);
    store->commitValidatedProfile(next, 1, {check});
    EXPECT_EQ(readyDocument().availabilityRecords, (std::vector{check}));
    EXPECT_TRUE(store->isSelectable(next.id, ModelStage::transcription, readyDocument()));
}

TEST_F(StoreTest, AvailabilityStatusFollowsTheNewestMatchingRecord)
{
    auto local = fixtures::localProfile("p1");
    loadWith(documentWith({local}));
    EXPECT_EQ(store->availabilityStatus(ModelProfile::builtInSpeechAnalyzer(), ModelStage::translation),
              AvailabilityStatus::available);
    EXPECT_EQ(store->availabilityStatus(local, ModelStage::translation), AvailabilityStatus::unchecked);

    const LanguageDirection toJapanese{{"en"}, {"ja"}};
    const auto timedOut = checkedRecord(local, ModelStage::translation, AvailabilityStatus::timedOut, toJapanese);
    store->removeAvailabilityRecords({timedOut}, local.id, {ModelStage::translation}, {"en"}, {"ja"});
    EXPECT_EQ(store->availabilityStatus(local, ModelStage::translation), AvailabilityStatus::unchecked);
    EXPECT_TRUE(store->hasCompletedAvailabilityCheck(local.id, ModelStage::translation));

    const auto unavailable = checkedRecord(local, ModelStage::translation, AvailabilityStatus::unavailable);
    const auto available = checkedRecord(local, ModelStage::translation, AvailabilityStatus::available);
    const auto transcription = checkedRecord(local, ModelStage::transcription, AvailabilityStatus::available);
    store->removeAvailabilityRecords({transcription, unavailable, available}, local.id, {ModelStage::translation},
                                     {"en-US"}, {"zh-TW"});
    EXPECT_EQ(store->availabilityStatus(local, ModelStage::translation), AvailabilityStatus::available);
    // Replacing the default direction's translation records leaves the others and puts the new last.
    store->removeAvailabilityRecords({unavailable}, local.id, {ModelStage::translation}, {"en"}, {"zh-Hant"});
    EXPECT_EQ(readyDocument().availabilityRecords, (std::vector{timedOut, transcription, unavailable}));
    EXPECT_EQ(store->availabilityStatus(local, ModelStage::translation), AvailabilityStatus::unavailable);
    auto revised = local;
    revised.revision = 2;
    EXPECT_EQ(store->availabilityStatus(revised, ModelStage::translation), AvailabilityStatus::unchecked);

    // Records must name a stored profile.
    expectStoreError(ModelProfileStoreError::documentInvalid, [&] {
        store->removeAvailabilityRecords(
            {checkedRecord(fixtures::localProfile("gone"), ModelStage::translation, AvailabilityStatus::unavailable)},
            ModelProfileID{"gone"}, {ModelStage::translation}, {"en"}, {"zh-Hant"});
    });
}

}  // namespace
}  // namespace velmora::models::testing
