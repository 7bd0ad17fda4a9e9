#include "commit_fixture.hpp"

#include "models/drafts/profile_draft.hpp"

namespace velmora::models::commit_testing {
namespace {

// What a snapshot of the stored profile ignores and what makes it stale.
TEST(PersistedProfileSnapshot, MatchesOnlyTheStoredCopyOfTheStageItWasTakenFrom)
{
    const auto stored = fixtures::cloudProfile("c1");
    const CloudPersistedProfileAuthority snapshot(stored.id, stored, transcription);
    struct Case {
        const char* name;
        std::function<void(ModelProfile&)> change;
        bool matches;
    };
    const Case cases[] = {
        {"unchanged", [](ModelProfile&) {}, true},
        {"display name", [](ModelProfile& p) { p.displayName = "別名"; }, true},
        {"dates", [](ModelProfile& p) { p.updatedAt = Date{9999}; }, true},
        {"other stage's configuration", [](ModelProfile& p) { p.stageConfigurations.at(translation).modelID = "x"; },
         true},
        {"other stage's key", [](ModelProfile& p) { p.credentialReferences.erase(translation); }, true},
        {"revision", [](ModelProfile& p) { p.revision = 2; }, false},
        {"provider", [](ModelProfile& p) { p.providerID = providers::ProviderID{"other"}; }, false},
        {"location", [](ModelProfile& p) { p.executionLocation = ExecutionLocation::localService; }, false},
        {"origin", [](ModelProfile& p) { p.endpointOrigin = fixtures::origin("https://other.example.com"); }, false},
        {"stage's configuration", [](ModelProfile& p) { p.stageConfigurations.at(transcription).modelID = "x"; },
         false},
        {"stage's key date", [](ModelProfile& p) { p.credentialReferences.at(transcription).updatedAt = Date{1}; },
         false},
    };
    for (const auto& c : cases) {
        auto copy = stored;
        c.change(copy);
        EXPECT_EQ(snapshot.matches(copy), c.matches) << c.name;
    }
    EXPECT_FALSE(snapshot.matches(std::nullopt));

    const CloudPersistedProfileAuthority absent(stored.id, std::nullopt, transcription);
    EXPECT_FALSE(absent.expectedRevision || absent.providerID || absent.executionLocation || absent.endpointOrigin ||
                 absent.configuration || absent.credentialReference);
    EXPECT_TRUE(absent.matches(std::nullopt));
    EXPECT_FALSE(absent.matches(stored));

    auto oneStage = stored;
    oneStage.stageConfigurations.erase(translation);
    oneStage.credentialReferences.erase(translation);
    const CloudPersistedProfileAuthority partial(stored.id, oneStage, translation);
    EXPECT_TRUE(partial.endpointOrigin && partial.expectedRevision);
    EXPECT_FALSE(partial.configuration || partial.credentialReference);
}

class SharedStepsTest : public CommitTest { };

TEST_F(SharedStepsTest, AuthorityChecksTestTheProfileFirstThenTheIntentStageByStage)
{
    const auto stored = fixtures::cloudProfile("c1");
    reset(documentWith({stored}));
    const auto intent = platform::randomUuid();
    ASSERT_TRUE(consentCoordinator->beginValidationIntent(intent, stored.id, {transcription, translation}));
    const auto authority = [&](ModelStage stage, std::optional<ModelProfile> snapshot) {
        return CloudValidationAuthority{CloudPersistedProfileAuthority(stored.id, std::move(snapshot), stage),
                                        stored,
                                        stage,
                                        intent,
                                        direction,
                                        consentCoordinator->currentEgressFence(intent),
                                        std::nullopt};
    };
    using Check = CloudValidationAuthorityCheck;
    EXPECT_EQ(coordinator->checkValidationAuthorities({}), Check::valid);
    EXPECT_EQ(coordinator->checkValidationAuthority(authority(transcription, stored)), Check::valid);

    auto older = stored;
    older.revision = 0;
    std::map<ModelStage, CloudValidationAuthority> both{{transcription, authority(transcription, stored)},
                                                        {translation, authority(translation, older)}};
    EXPECT_EQ(coordinator->checkValidationAuthorities(both), Check::persistedProfileChanged);
    consentCoordinator->retireValidationIntent(intent);
    EXPECT_EQ(coordinator->checkValidationAuthority(authority(translation, older)), Check::persistedProfileChanged)
        << "the profile is tested before the intent";
    EXPECT_EQ(coordinator->checkValidationAuthorities(both), Check::validationIntentNotCurrent)
        << "the first stage decides";
}

TEST_F(SharedStepsTest, DiscardingValidationRecordsMarksEveryIdentifierAndEmptiesTheMap)
{
    // A validation-scoped record written for an attempt, and an identifier naming nothing.
    const auto stored = fixtures::cloudProfile("c1");
    reset(documentWith({stored}));
    auto written = stored;
    written.revision = 2;
    consent::CloudProcessingConsent record;
    record.id = platform::randomUuid();
    record.profileID = stored.id;
    record.profileRevision = 2;
    record.providerID = stored.providerID;
    record.endpointOrigin = *stored.endpointOrigin;
    record.stage = transcription;
    record.modelID = "asr-model";
    record.configurationFingerprint =
        consent::CloudStageConfigurationFingerprint::of(*stored.stageConfiguration(transcription));
    record.dataClasses = consent::requiredDataClasses(transcription);
    record.disclosureVersion = "v1";
    record.scope = CloudConsentScope::validationScoped;
    record.acceptedAt = Date{100};
    record.validationConsentCommittedAt = Date{200};
    record.consentCommittedAt = Date{200};
    record.validationIntentID = platform::randomUuid();
    record.semanticProbeOperationID = platform::randomUuid();
    store->recordValidationConsent(record);
    ASSERT_EQ(consentRecords(CloudConsentScope::validationScoped).size(), 1u);

    std::map<ModelStage, Uuid> records{{transcription, record.id}, {translation, platform::randomUuid()}};
    coordinator->discardValidationConsentRecords(records);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(consentRecords(CloudConsentScope::validationScoped).empty());
    // Marked: a probe under that consent is refused from now on.
    consent::CloudValidationConsentIdentity identity;
    identity.consentID = record.id;
    identity.semanticProbeOperationID = *record.semanticProbeOperationID;
    EXPECT_FALSE(consentCoordinator->recordSemanticProbeSucceeded(identity, Date{300}));

    std::map<ModelStage, Uuid> none;
    coordinator->discardValidationConsentRecords(none);
    EXPECT_TRUE(none.empty());
}

TEST_F(SharedStepsTest, AProtocolMismatchNamesTheStageInItsMessage)
{
    const auto profile = fixtures::cloudProfile("c1");
    for (const auto& [stage, word] : {std::pair{transcription, "語音識別"}, std::pair{translation, "翻譯"}}) {
        const auto status = coordinator->protocolMismatchStatus(profile, stage);
        ASSERT_NE(status.failure(), nullptr);
        const auto& failure = *status.failure();
        EXPECT_EQ(failure.code, ModelProviderFailureCode::protocolViolation);
        EXPECT_EQ(failure.userMessage, std::string(word) + "服務回應不符合相容協定，請檢查模型設定。");
        EXPECT_EQ(failure.stage, stage);
        EXPECT_EQ(failure.profileID, profile.id);
        EXPECT_EQ(failure.providerID, profile.providerID);
        EXPECT_FALSE(failure.isRetryable);
    }
}

TEST_F(SharedStepsTest, TheDisclosureOfAStageNamesWhatLeavesAndWhere)
{
    auto draft = ProfileDraft::editing(fixtures::cloudProfile("c1"));
    const auto transcribing = coordinator->cloudProcessingDisclosure(draft, transcription);
    ASSERT_TRUE(transcribing.has_value());
    EXPECT_EQ(transcribing->identity.proposedRevision, 2);
    EXPECT_EQ(transcribing->modelID, "asr-model");
    EXPECT_EQ(transcribing->endpointHost, "api.example.com");
    EXPECT_EQ(transcribing->endpointPort, 443);
    EXPECT_EQ(transcribing->disclosureVersion, "v1");
    EXPECT_EQ(transcribing->metadataClassesText(), "帳號驗證資訊、模型識別、供應者識別、處理用途");
    EXPECT_EQ(transcribing->contentDataClassesText(), "音訊");
    EXPECT_EQ(coordinator->cloudProcessingDisclosure(draft, translation)->contentDataClassesText(), "已定稿文字");
    EXPECT_EQ(*coordinator->cloudProcessingDisclosure(draft, transcription), *transcribing);

    draft.baseRevision.reset();
    EXPECT_EQ(coordinator->cloudProcessingDisclosure(draft, transcription)->identity.proposedRevision, 1);
    auto unconfigured = draft;
    unconfigured.stageConfigurations.erase(translation);
    auto noOrigin = draft;
    noOrigin.endpointOriginText = "ftp://nowhere";
    auto unknown = draft;
    unknown.providerID = providers::ProviderID{"unknown"};
    EXPECT_FALSE(coordinator->cloudProcessingDisclosure(unconfigured, translation));
    EXPECT_FALSE(coordinator->cloudProcessingDisclosure(noOrigin, transcription));
    EXPECT_FALSE(coordinator->cloudProcessingDisclosure(unknown, transcription));
}

TEST_F(SharedStepsTest, ReleasingKeysDeletesOnlyThoseNoProfileReferences)
{
    const auto stored = fixtures::cloudProfile("c1");  // references keys 1 and 2
    reset(documentWith({stored}));
    const auto free = fixtures::credential(3);
    const auto marked = fixtures::credential(4, false);
    for (const auto& reference : {stored.credentialReferences.at(transcription), free, marked})
        putKey(reference.credentialID);
    main.run(coordinator->releaseCredentials({stored.credentialReferences.at(transcription), free, marked}));
    EXPECT_EQ(keychainAccounts(),
              (std::vector{consent::credentialAccount(fixtures::credential(1).credentialID),
                           consent::credentialAccount(marked.credentialID)}))
        << "a referenced key and one not marked as stored stay";

    // An unreadable document releases nothing.
    const auto orphan = fixtures::credential(5);
    putKey(orphan.credentialID);
    ASSERT_TRUE(defaults::DefaultsEntry(*defaults, ModelProfileStore::defaultsKey).write(defaults::Data{"{not json"}));
    store->loadDocument();
    ASSERT_FALSE(store->document().isReady());
    EXPECT_FALSE(coordinator->referencedCredentialIDs().has_value());
    main.run(coordinator->releaseCredentials({orphan}));
    EXPECT_EQ(keychainAccounts().size(), 3u);
}

}  // namespace
}  // namespace velmora::models::commit_testing
