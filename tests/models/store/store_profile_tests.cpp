#include "models/store/store_fixture.hpp"

namespace velmora::models::testing {
namespace {

using core::LanguageDirection;
using Capability = ModelLanguageCapability;

const ModelProfileID speechID{"builtin.apple.speech-analyzer.v1"};
const ModelProfileID translationID{"builtin.apple.translation-session.v1"};

std::vector<std::string> ids(const std::vector<ModelProfile>& profiles)
{
    std::vector<std::string> result;
    for (const auto& profile : profiles)
        result.push_back(profile.id.rawValue);
    return result;
}

TEST_F(StoreTest, ListsOfferTheBuiltInOfEachStageAndSortByName)
{
    auto b = fixtures::localProfile("b", "模型 10");
    auto a = fixtures::localProfile("a", "模型 2");
    auto sameName = fixtures::localProfile("A", "模型 2");
    loadWith(documentWith({b, a, sameName}));
    EXPECT_EQ(ids(store->allProfiles()),
              (std::vector<std::string>{"builtin.apple.translation-session.v1", "builtin.apple.speech-analyzer.v1", "A",
                                        "a", "b"}));
    EXPECT_EQ(ids(store->selectableProfiles(ModelStage::transcription)),
              (std::vector<std::string>{"builtin.apple.speech-analyzer.v1", "a", "A", "b"}));
    expectStoreError(ModelProfileStoreError::profileNotSelectable,
                     [&] { store->setSelection(translationID, ModelStage::transcription); });
    expectStoreError(ModelProfileStoreError::profileNotSelectable,
                     [&] { store->setSelection(ModelProfileID{"gone"}, ModelStage::transcription); });
}

TEST_F(StoreTest, ALocalProfileCanBeChosenButCountsAsSelectableOnlyAfterAnAvailableCheck)
{
    const auto local = fixtures::localProfile("p1");
    loadWith(documentWith({local}));
    store->setSelection(local.id, ModelStage::translation);
    EXPECT_EQ(readyDocument().stageSelections.translationProfileID, local.id);
    EXPECT_FALSE(store->isSelectable(local.id, ModelStage::translation, readyDocument()));

    // The newest completed record decides; one without a time does not hide it.
    auto older = checkedRecord(local, ModelStage::translation, AvailabilityStatus::available);
    auto newer = checkedRecord(local, ModelStage::translation, AvailabilityStatus::unavailable);
    store->removeAvailabilityRecords({older, newer}, local.id, {ModelStage::translation}, {"en"}, {"zh-Hant"});
    EXPECT_FALSE(store->isSelectable(local.id, ModelStage::translation, readyDocument()));
    auto document = readyDocument();
    document.availabilityRecords = {newer, older};
    EXPECT_TRUE(store->isSelectable(local.id, ModelStage::translation, document));
    auto unstamped = newer;
    unstamped.checkedAt.reset();
    document.availabilityRecords = {older, unstamped};
    EXPECT_TRUE(store->isSelectable(local.id, ModelStage::translation, document));
}

TEST_F(StoreTest, ACheckWithoutDirectionCountsForTheDefaultDirectionOnly)
{
    const auto local = fixtures::localProfile("p1");
    auto document = documentWith({local});
    document.availabilityRecords = {checkedRecord(local, ModelStage::translation, AvailabilityStatus::available)};
    loadWith(document);
    EXPECT_TRUE(store->isSelectable(local.id, ModelStage::translation, readyDocument()));
    EXPECT_FALSE(store->needsDirectionRevalidation(local.id, ModelStage::translation));
    direction = LanguageDirection{{"en"}, {"ja"}};
    EXPECT_FALSE(store->isSelectable(local.id, ModelStage::translation, readyDocument()));
    EXPECT_TRUE(store->needsDirectionRevalidation(local.id, ModelStage::translation));
    EXPECT_FALSE(store->needsDirectionRevalidation(local.id, ModelStage::transcription));
    EXPECT_FALSE(store->needsDirectionRevalidation(speechID, ModelStage::transcription));
}

// What a stage was found available in, whatever the direction now, newest first; a refusal or
// another stage's check counts for nothing.
TEST_F(StoreTest, CheckedDirectionsAreTheAvailableChecksOfTheStoredRevision)
{
    const auto local = fixtures::localProfile("p1");
    const LanguageDirection chinese{{"en"}, {"zh-Hant"}};
    const LanguageDirection japanese{{"en"}, {"ja"}};
    auto document = documentWith({local});
    document.availabilityRecords = {
        checkedRecord(local, ModelStage::translation, AvailabilityStatus::available, chinese),
        checkedRecord(local, ModelStage::translation, AvailabilityStatus::unavailable,
                      LanguageDirection{{"en"}, {"es"}}),
        checkedRecord(local, ModelStage::transcription, AvailabilityStatus::available,
                      LanguageDirection{{"en"}, {"fr"}}),
        checkedRecord(local, ModelStage::translation, AvailabilityStatus::available, japanese),
    };
    loadWith(document);
    direction = LanguageDirection{{"en"}, {"es"}};
    EXPECT_EQ(store->checkedDirections(local.id, ModelStage::translation),
              (std::vector<LanguageDirection>{japanese, chinese}));
    EXPECT_TRUE(store->checkedDirections(speechID, ModelStage::transcription).empty());
    EXPECT_TRUE(store->checkedDirections(ModelProfileID{"gone"}, ModelStage::translation).empty());
}

TEST_F(StoreTest, ACloudStageNeedsCredentialCheckAndConsent)
{
    const auto cloud = fixtures::cloudProfile("c1");
    auto document = documentWith({cloud});
    document.availabilityRecords = {checkedRecord(cloud, ModelStage::translation, AvailabilityStatus::available)};
    loadWith(document);
    expectStoreError(ModelProfileStoreError::profileNotSelectable,
                     [&] { store->setSelection(cloud.id, ModelStage::translation); });

    document.consentRecords = {activeConsent(cloud, ModelStage::translation, 1)};
    loadWith(document);
    EXPECT_TRUE(store->hasValidCloudConsent(cloud.id, ModelStage::translation, now));
    store->setSelection(cloud.id, ModelStage::translation);

    auto withoutSecret = cloud;
    withoutSecret.credentialReferences.at(ModelStage::translation).hasCredential = false;
    EXPECT_FALSE(store->isCloudStageUsable(withoutSecret, ModelStage::translation, readyDocument()));
}

TEST_F(StoreTest, ASelectionWhoseLanguagesDoNotChainIsRefusedByTheCommit)
{
    auto asr = fixtures::localProfile("asr");
    asr.stageConfigurations.at(ModelStage::transcription).languageCapability = Capability::enumeratedSources({{"en"}});
    auto mt = fixtures::localProfile("mt");
    mt.stageConfigurations.at(ModelStage::translation).languageCapability =
        Capability::enumeratedPairs({{{"ja"}, {"en"}}});
    loadWith(documentWith({asr, mt}));
    store->setSelection(asr.id, ModelStage::transcription);
    expectStoreError(ModelProfileStoreError::documentInvalid,
                     [&] { store->setSelection(mt.id, ModelStage::translation); });
    EXPECT_EQ(readyDocument().stageSelections.translationProfileID, translationID);

    // Choosing what is already chosen still commits.
    const auto before = readyDocument().stageSelections.updatedAt;
    now = Date{8000};
    store->setSelection(asr.id, ModelStage::transcription);
    EXPECT_GT(readyDocument().stageSelections.updatedAt, before);
    EXPECT_EQ(readyDocument().updatedAt, Date{8000});
}

TEST_F(StoreTest, CommittingADraftDropsTheProfilesRecordsAndMarksChangedStages)
{
    const auto cloud = fixtures::cloudProfile("c1");
    auto document = documentWith({cloud});
    document.availabilityRecords = {checkedRecord(cloud, ModelStage::translation, AvailabilityStatus::available)};
    document.consentRecords = {activeConsent(cloud, ModelStage::translation, 1)};
    loadWith(document);

    auto rename = ProfileDraft::editing(cloud);
    rename.displayName = "新名字";
    const auto renamed = store->commit(rename);
    EXPECT_EQ(renamed.revision, 2);
    EXPECT_EQ(renamed.createdAt, cloud.createdAt);
    EXPECT_EQ(renamed.updatedAt, now);
    EXPECT_EQ(renamed.stageConfigurations.at(ModelStage::translation).capabilityFingerprint, "fp-mt");
    EXPECT_TRUE(readyDocument().availabilityRecords.empty());
    EXPECT_TRUE(readyDocument().consentRecords.empty());
    EXPECT_FALSE(store->isSelectable(cloud.id, ModelStage::translation, readyDocument()));

    auto movePort = ProfileDraft::editing(renamed);
    movePort.endpointOriginText = "https://api.example.com:8443";
    const auto moved = store->commit(movePort);
    for (const auto& [stage, configuration] : moved.stageConfigurations)
        EXPECT_EQ(configuration.capabilityFingerprint, "draft");
    EXPECT_FALSE(store->hasCompletedAvailabilityCheck(cloud.id, ModelStage::translation));
}

// A stage saved with the draft fingerprint waits for its first check: a record of the same
// revision, as a document written by an earlier build may hold, does not complete it.
TEST_F(StoreTest, AStageWithTheDraftFingerprintHasNoCompletedCheckWhateverItsRecords)
{
    auto local = fixtures::localProfile("p1");
    local.stageConfigurations.at(ModelStage::translation).capabilityFingerprint = "draft";
    auto document = documentWith({local});
    document.availabilityRecords = {checkedRecord(local, ModelStage::transcription, AvailabilityStatus::unavailable),
                                    checkedRecord(local, ModelStage::translation, AvailabilityStatus::unavailable)};
    loadWith(document);
    ASSERT_EQ(readyDocument().availabilityRecords.size(), 2u);
    EXPECT_TRUE(store->hasCompletedAvailabilityCheck(local.id, ModelStage::transcription));
    EXPECT_FALSE(store->hasCompletedAvailabilityCheck(local.id, ModelStage::translation));
}

TEST_F(StoreTest, DraftRevisionsMustMatchTheStoredProfile)
{
    const auto local = fixtures::localProfile("p1");
    loadWith(documentWith({local}));
    auto stale = ProfileDraft::editing(local);
    store->commit(ProfileDraft::editing(local));
    expectStoreError(ModelProfileStoreError::profileRevisionConflict, [&] { store->commit(stale); });
    auto withoutBase = stale;
    withoutBase.baseRevision.reset();
    expectStoreError(ModelProfileStoreError::profileRevisionConflict, [&] { store->commit(withoutBase); });
    EXPECT_EQ(store->profile(local.id)->revision, 2);

    auto fresh = ProfileDraft::editing(local);
    fresh.profileID = ModelProfileID{"p-new"};
    expectStoreError(ModelProfileStoreError::profileNotFound, [&] { store->commit(fresh); });
    fresh.baseRevision.reset();
    fresh.createdAt.reset();
    const auto created = store->commit(fresh);
    EXPECT_EQ(created.revision, 1);
    EXPECT_EQ(created.createdAt, now);
    EXPECT_EQ(created.stageConfigurations.at(ModelStage::transcription).capabilityFingerprint, "draft");
    EXPECT_TRUE(created.credentialReferences.empty());

    auto discarded = ProfileDraft::editing(local);
    discarded.isDiscarded = true;
    expectStoreError(ModelProfileStoreError::draftDiscarded, [&] { store->commit(discarded); });
    auto reserved = ProfileDraft::editing(local);
    reserved.profileID = speechID;
    expectStoreError(ModelProfileStoreError::builtInProfileImmutable, [&] { store->commit(reserved); });
    auto invalid = ProfileDraft::editing(*store->profile(local.id));
    invalid.displayName = " ";
    expectStoreError(ModelProfileStoreError::documentInvalid, [&] { store->commit(invalid); });
}

TEST_F(StoreTest, DeletingASelectedProfileNeedsAValidReplacementForEachStage)
{
    const auto local = fixtures::localProfile("p1");
    auto document = documentWith({local});
    document.stageSelections = StageSelections{local.id, local.id, Date{0}};
    document.availabilityRecords = {checkedRecord(local, ModelStage::translation, AvailabilityStatus::unavailable)};
    loadWith(document);

    expectStoreError(ModelProfileStoreError::profileIsSelected, [&] {
        store->deleteProfile(local.id, {{ModelStage::transcription, speechID}});
    });
    expectStoreError(ModelProfileStoreError::replacementInvalid, [&] {
        store->deleteProfile(local.id,
                             {{ModelStage::transcription, local.id}, {ModelStage::translation, translationID}});
    });
    expectStoreError(ModelProfileStoreError::replacementInvalid, [&] {
        store->deleteProfile(local.id,
                             {{ModelStage::transcription, translationID}, {ModelStage::translation, translationID}});
    });
    EXPECT_TRUE(store->profile(local.id).has_value());

    store->deleteProfile(local.id, {{ModelStage::transcription, speechID}, {ModelStage::translation, translationID}});
    EXPECT_FALSE(store->profile(local.id).has_value());
    EXPECT_EQ(readyDocument().stageSelections.transcriptionProfileID, speechID);
    EXPECT_TRUE(readyDocument().availabilityRecords.empty());
    expectStoreError(ModelProfileStoreError::profileNotFound, [&] { store->deleteProfile(local.id, {}); });
    expectStoreError(ModelProfileStoreError::builtInProfileImmutable, [&] { store->deleteProfile(speechID, {}); });
}

TEST_F(StoreTest, RowTextsOfTheModelList)
{
    auto unknown = fixtures::localProfile("u1");
    unknown.providerID = providers::ProviderID{"someone.else.v9"};
    loadWith(documentWith({fixtures::localProfile("p1"), unknown}));
    EXPECT_EQ(store->routeSummary(speechID), "apple.speech-analyzer.v1 · 本機內建");
    EXPECT_EQ(store->routeSummary(ModelProfileID{"p1"}), "velmora.external-compatible.v1 · 地端服務 · 127.0.0.1:8080");
    EXPECT_FALSE(store->incompatibilityMessage(speechID).has_value());
    EXPECT_FALSE(store->incompatibilityMessage(ModelProfileID{"p1"}).has_value());
    EXPECT_FALSE(store->incompatibilityMessage(ModelProfileID{"gone"}).has_value());
    const auto notice = store->incompatibilityMessage(unknown.id);
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->first);
    EXPECT_EQ(notice->second, "此模型設定與目前版本不相容。請重新輸入服務 origin、模型識別與必要憑證後再檢查可用性。");
}

}  // namespace
}  // namespace velmora::models::testing
