// The model rows, running-stage summaries, consent lists and provider offers the windows show.
#include "summaries_fixture.hpp"

namespace velmora::state::summaries_testing {
namespace {

using models::AvailabilityStatus;
using models::testing::activeConsent;
using models::testing::checkedRecord;
using models::testing::documentWith;
using models::testing::validationConsent;
using providers::ProcessingBoundary;
namespace fixtures = models::fixtures;

const core::LanguageDirection toJapanese{{"en"}, {"ja"}};

// One row per case: which records the document holds, under which direction, for which profile.
TEST_F(SummariesTest, SelectionRowsFollowTheMatchingCheck)
{
    const auto local = fixtures::localProfile("local", "地端翻譯");
    auto otherModel = local;
    otherModel.stageConfigurations.at(ModelStage::translation).modelID = "another-model";
    const auto record = [&](AvailabilityStatus status, std::optional<core::LanguageDirection> direction = {}) {
        return checkedRecord(local, ModelStage::translation, status, std::move(direction));
    };
    const auto& builtIn = models::ModelProfile::builtInTranslationSession();
    const std::string pending = "啟動前確認（同一裝置或區域網路）";
    const struct Case {
        const char* name;
        std::vector<models::AvailabilityRecord> records;
        core::LanguageDirection direction;
        const models::ModelProfile* profile;
        std::optional<ProcessingBoundary> boundary;
        std::string boundaryText;
        std::string status;
        bool selectable;
    } cases[] = {
        {"built-in, whatever is recorded",
         {record(AvailabilityStatus::unavailable)},
         toJapanese,
         &builtIn,
         ProcessingBoundary::appleOnDevice,
         "本機裝置內",
         "本機預設（唯讀）",
         true},
        {"local service never checked",
         {},
         core::LanguageDirection::defaultDirection(),
         &local,
         std::nullopt,
         pending,
         "尚未檢查",
         false},
        {"the later of two records wins",
         {record(AvailabilityStatus::unavailable), record(AvailabilityStatus::available)},
         core::LanguageDirection::defaultDirection(),
         &local,
         ProcessingBoundary::sameDeviceService,
         "同一部電腦的服務",
         "可用",
         true},
        {"unavailable newer than available",
         {record(AvailabilityStatus::available), record(AvailabilityStatus::unavailable)},
         core::LanguageDirection::defaultDirection(),
         &local,
         std::nullopt,
         pending,
         "不可用",
         false},
        {"timed out",
         {record(AvailabilityStatus::timedOut)},
         core::LanguageDirection::defaultDirection(),
         &local,
         std::nullopt,
         pending,
         "檢查逾時",
         false},
        {"stale",
         {record(AvailabilityStatus::stale)},
         core::LanguageDirection::defaultDirection(),
         &local,
         std::nullopt,
         pending,
         "需重新檢查",
         false},
        {"route of another model",
         {record(AvailabilityStatus::available)},
         core::LanguageDirection::defaultDirection(),
         &otherModel,
         std::nullopt,
         pending,
         "可用",
         true},
        // Described for the direction it was checked in.
        {"record of another direction",
         {record(AvailabilityStatus::available, toJapanese)},
         core::LanguageDirection::defaultDirection(),
         &local,
         std::nullopt,
         pending,
         "已通過英文 → 日文的檢查",
         false},
        {"a refusal of another direction",
         {record(AvailabilityStatus::unavailable, toJapanese)},
         core::LanguageDirection::defaultDirection(),
         &local,
         std::nullopt,
         pending,
         "尚未檢查",
         false},
        {"the same record under its own direction",
         {record(AvailabilityStatus::available, toJapanese)},
         toJapanese,
         &local,
         ProcessingBoundary::sameDeviceService,
         "同一部電腦的服務",
         "可用",
         true},
        {"legacy record under en to zh-Hant",
         {record(AvailabilityStatus::available)},
         core::LanguageDirection::defaultDirection(),
         &local,
         ProcessingBoundary::sameDeviceService,
         "同一部電腦的服務",
         "可用",
         true},
        {"legacy record under en to ja",
         {record(AvailabilityStatus::available)},
         toJapanese,
         &local,
         std::nullopt,
         pending,
         "已通過英文 → 繁體中文的檢查",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = documentWith({local});
        document.availabilityRecords = c.records;
        setDirection(c.direction);
        loadWith(document);
        const auto row = summaries().modelSelectionSummary(*c.profile, ModelStage::translation);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->processingBoundary, c.boundary);
        EXPECT_EQ(row->boundarySummary, c.boundaryText);
        EXPECT_EQ(row->statusSummary, c.status);
        EXPECT_EQ(row->isSelectable, c.selectable);
        EXPECT_TRUE(row->compatibilityMessages.empty());
        EXPECT_EQ(row->isAppleDefault, c.profile->isBuiltIn);
    }
}

TEST_F(SummariesTest, ARowNamesItsProfileInEveryField)
{
    const auto local = fixtures::localProfile("local", "地端翻譯");
    auto document = documentWith({local});
    document.availabilityRecords = {checkedRecord(local, ModelStage::translation, AvailabilityStatus::available)};
    loadWith(document);
    const auto translation = summaries().modelSelectionSummary(local, ModelStage::translation);
    ASSERT_TRUE(translation);
    EXPECT_EQ(translation->id(), "translation-local");
    EXPECT_EQ(translation->languageSummary, "en → zh-Hant");
    EXPECT_EQ(translation->accessibilityText(),
              "地端翻譯 — Velmora 相容服務 — mt-model — 翻譯 — 地端服務 — 同一部電腦的服務 — en → zh-Hant — 可用");
    const auto transcription = summaries().modelSelectionSummary(local, ModelStage::transcription);
    EXPECT_EQ(transcription->id(), "transcription-local");
    // The fixture's stages serve any language: they show the current direction.
    EXPECT_EQ(transcription->languageSummary, "en");

    // Empty parts keep their separators; a missing target leaves the arrow.
    ModelSelectionSummary bare;
    bare.stage = ModelStage::translation;
    bare.statusSummary = "尚未檢查";
    EXPECT_EQ(bare.accessibilityText(), " —  —  — 翻譯 —  —  —  — 尚未檢查");
    // (A stage that lists its pairs shows its configuration's languages.)
    auto noTarget = local;
    noTarget.stageConfigurations.at(ModelStage::translation).targetLanguage.reset();
    noTarget.stageConfigurations.at(ModelStage::translation).languageCapability =
        models::ModelLanguageCapability{models::ModelLanguageCapability::EnumeratedPairs{}};
    EXPECT_EQ(summaries().modelSelectionSummary(noTarget, ModelStage::translation)->languageSummary, "en → ");
    auto transcribing = local;
    transcribing.stageConfigurations.erase(ModelStage::translation);
    EXPECT_FALSE(summaries().modelSelectionSummary(transcribing, ModelStage::translation));
}

// The model line and the language line of a row come from one direction: the current one for
// stages that run whatever direction the session has, the configured one for stages that list
// their languages.
TEST_F(SummariesTest, ARowsLanguagesFollowTheDirectionItRuns)
{
    setDirection({{"en"}, {"es"}});
    const auto anyLanguage = fixtures::localProfile("ollama", "Ollama");
    auto listing = fixtures::localProfile("listing", "列出配對");
    listing.stageConfigurations.at(ModelStage::translation).languageCapability =
        models::ModelLanguageCapability{models::ModelLanguageCapability::EnumeratedPairs{{{{"en"}, {"zh-Hant"}}}}};
    listing.stageConfigurations.at(ModelStage::transcription).languageCapability =
        models::ModelLanguageCapability{models::ModelLanguageCapability::EnumeratedSources{{{"en-US"}}}};
    loadWith(documentWith({anyLanguage, listing}));
    const struct {
        const models::ModelProfile* profile;
        ModelStage stage;
        std::string modelLine;
        std::string languageLine;
    } cases[] = {
        {&models::ModelProfile::builtInTranslationSession(), ModelStage::translation, "Apertium en→es 語言配對",
         "en → es"},
        {&models::ModelProfile::builtInSpeechAnalyzer(), ModelStage::transcription, "PocketSphinx en 模型", "en"},
        {&anyLanguage, ModelStage::translation, "mt-model", "en → es"},
        {&anyLanguage, ModelStage::transcription, "asr-model", "en"},
        {&listing, ModelStage::translation, "mt-model", "en → zh-Hant"},
        {&listing, ModelStage::transcription, "asr-model", "en-US"},
    };
    for (const auto& c : cases) {
        const auto row = summaries().modelSelectionSummary(*c.profile, c.stage);
        ASSERT_TRUE(row) << c.profile->displayName;
        EXPECT_EQ(row->modelID, c.modelLine) << c.profile->displayName;
        EXPECT_EQ(row->languageSummary, c.languageLine) << c.profile->displayName;
    }
}

TEST_F(SummariesTest, CloudRowsSayWhatIsMissingAndIncompatibilityComesFirst)
{
    const auto cloud = fixtures::cloudProfile("cloud", "雲端翻譯");
    auto document = documentWith({cloud});
    document.availabilityRecords = {checkedRecord(cloud, ModelStage::translation, AvailabilityStatus::available)};
    loadWith(document);
    auto row = summaries().modelSelectionSummary(cloud, ModelStage::translation);
    EXPECT_EQ(row->statusSummary, "需完成雲端資料同意與憑證設定");
    EXPECT_EQ(row->processingBoundary, ProcessingBoundary::publicCloud);
    EXPECT_EQ(row->boundarySummary, "公開雲端");
    EXPECT_EQ(row->locationSummary, "雲端服務");
    EXPECT_FALSE(row->isSelectable);
    EXPECT_EQ(summaries().modelSelectionSummary(cloud, ModelStage::transcription)->boundarySummary,
              "公開雲端（啟動前重新確認）");

    document.consentRecords = {activeConsent(cloud, ModelStage::translation, 1)};
    loadWith(document);
    row = summaries().modelSelectionSummary(cloud, ModelStage::translation);
    EXPECT_EQ(row->statusSummary, "雲端設定已完成（可用）");
    EXPECT_TRUE(row->isSelectable);

    // Its key and consent in order, checked for another direction only: it says so, not that a
    // consent or a key is missing.
    setDirection(toJapanese);
    row = summaries().modelSelectionSummary(cloud, ModelStage::translation);
    EXPECT_EQ(row->statusSummary, "已通過英文 → 繁體中文的檢查");
    EXPECT_FALSE(row->isSelectable);
    setDirection(core::LanguageDirection::defaultDirection());

    // A registry that no longer accepts the profile: its messages, sorted, for this stage only,
    // even though the store still counts the stage as selectable.
    auto descriptors = providers::ModelProviderDescriptor::builtIn();
    for (auto& descriptor : descriptors)
        if (descriptor.providerID == cloud.providerID) {
            descriptor.protocolVersions.clear();
            descriptor.supportedLocations.erase(models::ExecutionLocation::cloudService);
        }
    catalog = providers::ProviderDescriptorCatalog::make(descriptors);
    row = summaries().modelSelectionSummary(cloud, ModelStage::translation);
    EXPECT_EQ(row->statusSummary, "能力不相容");
    EXPECT_EQ(row->compatibilityMessages,
              (std::vector<std::string>{"模型協定版本不受支援。", "模型執行位置與供應者不相容。"}));
    EXPECT_TRUE(row->isSelectable);
}

// The store's own checks decide "需修復設定" and whether a row may be chosen; without a store only
// the built-in rows can be.
TEST_F(SummariesTest, RepairAndSelectabilityFollowTheStore)
{
    const auto local = fixtures::localProfile("local");
    const DisplaySummaries storeless(*model, nullptr, catalog);
    EXPECT_TRUE(
        storeless.modelSelectionSummary(models::ModelProfile::builtInSpeechAnalyzer(), ModelStage::transcription)
            ->isSelectable);
    const auto offline = storeless.modelSelectionSummary(local, ModelStage::translation);
    EXPECT_FALSE(offline->isSelectable);
    EXPECT_EQ(offline->statusSummary, "尚未檢查");
    EXPECT_FALSE(storeless.selectedModelSummary(ModelStage::translation));

    // A store whose document is not loaded yet offers nothing.
    open();
    EXPECT_FALSE(summaries()
                     .modelSelectionSummary(models::ModelProfile::builtInSpeechAnalyzer(), ModelStage::transcription)
                     ->isSelectable);
    EXPECT_TRUE(summaries().modelSelectionSummaries(ModelStage::transcription).empty());

    // A stored profile this store's registry no longer knows needs repair, while the summaries'
    // registry finds nothing wrong with the stage.
    auto descriptors = providers::ModelProviderDescriptor::builtIn();
    std::erase_if(descriptors, [&](const auto& d) { return d.providerID == local.providerID; });
    storeDocument(documentWith({local}));
    models::ModelProfileStore narrower(*defaults, providers::ProviderDescriptorCatalog::make(descriptors),
                                       [this] { return direction; });
    narrower.loadDocument();
    ASSERT_TRUE(narrower.document().isReady());
    const auto row = DisplaySummaries(*model, &narrower, catalog).modelSelectionSummary(local, ModelStage::translation);
    EXPECT_TRUE(row->compatibilityMessages.empty());
    EXPECT_EQ(row->statusSummary, "需修復設定");
}

TEST_F(SummariesTest, SelectedAndSelectableRowsComeFromTheDocument)
{
    const auto local = fixtures::localProfile("local", "地端");
    auto transcribing = fixtures::localProfile("asr-only", "只做語音");
    transcribing.stageConfigurations.erase(ModelStage::translation);
    auto document = documentWith({local, transcribing});
    document.availabilityRecords = {checkedRecord(local, ModelStage::translation, AvailabilityStatus::available)};
    document.stageSelections.translationProfileID = local.id;
    loadWith(document);

    EXPECT_EQ(summaries().selectedModelSummary(ModelStage::translation)->profileID, local.id);
    EXPECT_EQ(summaries().selectedModelSummary(ModelStage::transcription)->profileID,
              models::ModelProfile::builtInSpeechAnalyzer().id);
    std::vector<std::string> ids;
    for (const auto& row : summaries().modelSelectionSummaries(ModelStage::translation))
        ids.push_back(row.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"translation-builtin.apple.translation-session.v1", "translation-local"}));
    EXPECT_EQ(summaries().modelSelectionSummaries(ModelStage::transcription).size(), 3u);
}

TEST_F(SummariesTest, TheRunningSessionAndTheNextSelection)
{
    const auto local = fixtures::localProfile("local", "地端");
    auto document = documentWith({local});
    document.availabilityRecords = {checkedRecord(local, ModelStage::translation, AvailabilityStatus::available)};
    loadWith(document);

    // A snapshot left over while not capturing shows nothing.
    model->setActiveModelSnapshot(builtInSession());
    EXPECT_FALSE(summaries().activeStageSummary(ModelStage::transcription));
    EXPECT_FALSE(summaries().selectionDiffersFromActiveSession());

    model->setIsCapturing(true);
    for (const auto stage : models::allModelStages) {
        const auto running = summaries().activeStageSummary(stage);
        ASSERT_TRUE(running);
        EXPECT_EQ(running->id(), models::toString(stage));
        EXPECT_EQ(running->processingBoundary, ProcessingBoundary::appleOnDevice);
        EXPECT_EQ(running->boundarySummary, "本機裝置內");
    }
    EXPECT_FALSE(summaries().selectionDiffersFromActiveSession());
    store->setSelection(local.id, ModelStage::translation);
    EXPECT_TRUE(summaries().selectionDiffersFromActiveSession());

    // A route decides; without one, only a registered on-device provider means the device.
    auto routed =
        runningStage(ModelStage::translation, local, 3,
                     checkedRecord(local, ModelStage::translation, AvailabilityStatus::available).validatedRoute);
    auto unregistered = builtInSession().transcription();
    unregistered.assignment.providerID = providers::ProviderID{"example.gone"};
    startSession(runningSession(unregistered, routed));
    EXPECT_FALSE(summaries().selectionDiffersFromActiveSession());
    const auto translation = summaries().activeStageSummary(ModelStage::translation);
    EXPECT_EQ(translation->boundarySummary, "同一部電腦的服務");
    EXPECT_EQ(translation->profileDisplayName, "地端");
    EXPECT_EQ(translation->providerDisplayName, "Velmora 相容服務");
    const auto transcription = summaries().activeStageSummary(ModelStage::transcription);
    EXPECT_EQ(transcription->processingBoundary, std::nullopt);
    EXPECT_EQ(transcription->boundarySummary, "處理邊界未能確認");
    EXPECT_EQ(transcription->providerDisplayName, "example.gone");

    // A revision other than the running one differs too.
    auto older = routed;
    older.assignment.profileRevision = 0;
    startSession(runningSession(unregistered, older));
    EXPECT_TRUE(summaries().selectionDiffersFromActiveSession());
}

TEST_F(SummariesTest, ConsentsAreListedByStageRevisionAndCommitTime)
{
    auto cloud = fixtures::cloudProfile("cloud");
    cloud.revision = 3;
    const auto consent = [&](ModelStage stage, std::int64_t revision, double committed, unsigned char tag) {
        auto record = validationConsent(cloud, stage, tag);
        record.profileRevision = revision;
        record.consentCommittedAt = Date{committed};
        return record;
    };
    auto document = documentWith({cloud});
    document.consentRecords = {
        consent(ModelStage::translation, 3, 300, 1), consent(ModelStage::transcription, 4, 300, 2),
        consent(ModelStage::translation, 4, 500, 3), consent(ModelStage::translation, 4, 400, 4),
        consent(ModelStage::translation, 4, 400, 5),
    };
    loadWith(document);
    ASSERT_EQ(readyDocument().consentRecords.size(), 5u);
    auto draft = models::ProfileDraft::editing(cloud);
    std::vector<platform::Uuid> order;
    for (const auto& summary : summaries().cloudConsentSummaries(draft, std::nullopt))
        order.push_back(summary.consentID);
    EXPECT_EQ(order, (std::vector{uuid(2), uuid(1), uuid(4), uuid(5), uuid(3)}));
    EXPECT_EQ(summaries().cloudConsentSummaries(draft, ModelStage::transcription).size(), 1u);

    // Without a matching check the configured model stands; without the stage, "未知模型".
    const auto first = summaries().cloudConsentSummaries(draft, ModelStage::transcription).front();
    EXPECT_EQ(first.modelID, "asr-model");
    EXPECT_EQ(first.boundarySummary, "處理邊界未能確認");
    EXPECT_EQ(first.providerDisplayName, "OpenAI-compatible 自訂服務");
    EXPECT_EQ(first.committedAt, Date{200});  // the validation commit of a validation-scoped consent
    draft.setStage(ModelStage::transcription, false);
    EXPECT_EQ(summaries().cloudConsentSummaries(draft, ModelStage::transcription).front().modelID, "未知模型");
    EXPECT_TRUE(summaries()
                    .cloudConsentSummaries(models::ProfileDraft::editing(fixtures::cloudProfile("other")), std::nullopt)
                    .empty());
}

TEST_F(SummariesTest, AConsentShowsTheRouteOfItsCheck)
{
    const auto cloud = fixtures::cloudProfile("cloud");
    auto document = documentWith({cloud});
    auto consent = activeConsent(cloud, ModelStage::translation, 1);
    consent.dataClasses = {consent::CloudDataClass::partialTranscript, consent::CloudDataClass::audio,
                           consent::CloudDataClass::finalTranscript};
    auto validation = validationConsent(cloud, ModelStage::translation, 2);
    validation.consentCommittedAt = Date{350};
    document.consentRecords = {consent, validation};
    document.availabilityRecords = {checkedRecord(cloud, ModelStage::translation, AvailabilityStatus::available)};
    loadWith(document);
    const auto shown = summaries().cloudConsentSummaries(models::ProfileDraft::editing(cloud), ModelStage::translation);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].modelID, "mt-model");
    EXPECT_EQ(shown[0].processingBoundary, ProcessingBoundary::publicCloud);
    EXPECT_EQ(shown[0].boundarySummary, "公開雲端");
    EXPECT_EQ(shown[0].committedAt, Date{300});
    EXPECT_EQ(shown[0].dataClassSummary(), "音訊、已定稿文字、暫時逐字稿");
    EXPECT_EQ(shown[1].committedAt, Date{200});
    EXPECT_EQ(cloudDataClassSummaryText({consent::CloudDataClass::partialTranscript}), "暫時逐字稿");
    EXPECT_EQ(cloudDataClassSummaryText({}), "");
}

TEST_F(SummariesTest, ProvidersOfferedToUserProfiles)
{
    const auto offered = summaries().userProviderDescriptors();
    std::vector<std::string> ids;
    for (const auto& descriptor : offered)
        ids.push_back(descriptor.providerID.rawValue);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"openai.official.v1", "google.gemini.official.v1", "ollama.native.v1",
                                        "openai-compatible.v1", "velmora.external-compatible.v1"}));

    const providers::ProviderID gone{"example.gone"};
    EXPECT_EQ(summaries().providerDescriptor(gone), nullptr);
    for (const auto stage : models::allModelStages)
        EXPECT_EQ(summaries().providerStageSupportMessage(gone, stage), "此模型供應者不受目前版本支援。");
    const auto* speech = summaries().providerDescriptor(models::ModelProfile::builtInSpeechAnalyzer().providerID);
    ASSERT_NE(speech, nullptr);
    EXPECT_EQ(summaries().providerStageSupportMessage(speech->providerID, ModelStage::transcription), std::nullopt);
    EXPECT_EQ(summaries().providerStageSupportMessage(speech->providerID, ModelStage::translation),
              speech->displayName + " 第一版不支援翻譯。");
}

TEST(StartIdentity, AProfileMatchesOnlyWhatTheStartRecorded)
{
    const auto profile = fixtures::cloudProfile("cloud");
    const auto identity =
        models::SessionStartStageIdentity::of(runningStage(ModelStage::translation, profile, 1).assignment);
    EXPECT_TRUE(profileMatchesStartIdentity(&profile, ModelStage::translation, identity));
    EXPECT_FALSE(profileMatchesStartIdentity(nullptr, ModelStage::translation, identity));
    const std::function<void(models::ModelProfile&)> changes[] = {
        [](auto& p) { p.revision = 2; },
        [](auto& p) { p.providerID = providers::ProviderID{"openai.official.v1"}; },
        [](auto& p) { p.executionLocation = models::ExecutionLocation::localService; },
        [](auto& p) { p.stageConfigurations.at(ModelStage::translation).modelID = "other"; },
        [](auto& p) { p.stageConfigurations.at(ModelStage::translation).capabilityFingerprint = "fp-2"; },
        [](auto& p) { p.stageConfigurations.erase(ModelStage::translation); },
    };
    for (const auto& change : changes) {
        auto changed = profile;
        change(changed);
        EXPECT_FALSE(profileMatchesStartIdentity(&changed, ModelStage::translation, identity));
    }
}

}  // namespace
}  // namespace velmora::state::summaries_testing
