// The model-settings window's sections, profile rows, next-session pickers and running session,
// computed over a real profile store.
#include "model_settings_fixture.hpp"

#include "core/language/language_keys.hpp"

namespace velmora::state::model_settings::testing {
namespace {

using models::AvailabilityStatus;
using models::ModelProfileLoadStatus;
using models::testing::activeConsent;
using models::testing::checkedRecord;
namespace fixtures = models::fixtures;
using summaries_testing::builtInSession;

providers::ModelProviderFailure failure()
{
    providers::ModelProviderFailure shown;
    shown.stage = ModelStage::translation;
    shown.profileID = {"cloud"};
    shown.providerID = {"openai"};
    shown.userMessage = "雲端服務拒絕了這把 API 金鑰。";
    return shown;
}

// A failure stands above the note whatever the load status; the stage sections and the list show
// only for a readable document, "missing" like "valid".
TEST_F(ModelSettingsTest, TheSectionsFollowTheLoadStatus)
{
    load();
    const struct Case {
        const char* name;
        ModelProfileLoadStatus status;
        bool capturing;
        bool failing;
        ModelSettingsBody body;
        const char* transcriptionHeader;
    } cases[] = {
        {"valid", ModelProfileLoadStatus::valid, false, false, ModelSettingsBody::stagesAndProfiles, "語音識別"},
        {"missing like valid", ModelProfileLoadStatus::missing, false, true, ModelSettingsBody::stagesAndProfiles,
         "語音識別"},
        {"capturing", ModelProfileLoadStatus::valid, true, false, ModelSettingsBody::stagesAndProfiles,
         "語音識別（下次工作階段）"},
        {"not loaded, failing", ModelProfileLoadStatus::notLoaded, false, true, ModelSettingsBody::notLoaded,
         "語音識別"},
        {"corrupt", ModelProfileLoadStatus::corrupt, false, true, ModelSettingsBody::corrupt, "語音識別"},
        {"newer", ModelProfileLoadStatus::unsupportedNewer, true, false, ModelSettingsBody::unsupportedNewer,
         "語音識別（下次工作階段）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setModelProfileLoadStatus(c.status);
        model->setIsCapturing(c.capturing);
        model->setActiveProviderFailure(c.failing ? std::optional(failure()) : std::nullopt);
        const auto frame = modelSettingsFrame(reads());
        EXPECT_EQ(frame.body, c.body);
        EXPECT_EQ(frame.showsFailure, c.failing);
        EXPECT_EQ(frame.showsRunningSession, c.capturing);
        EXPECT_EQ(frame.stageHeaders[0], c.transcriptionHeader);
        EXPECT_EQ(frame.stageHeaders[1], c.capturing ? "翻譯（下次工作階段）" : "翻譯");
        // A readable document lists nothing to recover.
        EXPECT_EQ(frame.recovery, RecoveryListLines{});
    }
}

// What an unreadable document still names: each profile with its provider, or "未知供應者"; a
// document of which nothing could be read lists nothing, its message included.
TEST_F(ModelSettingsTest, TheRecoveryListNamesWhatCouldBeRead)
{
    storeValue(std::string(R"({"schemaVersion":1,"profiles":[)"
                           R"({"id":"p1","displayName":"家用伺服器","providerID":"ollama.v1"},)"
                           R"({"id":"p2","displayName":"舊雲端"}]})"));
    load();
    model->setModelProfileLoadStatus(store->loadStatus());
    auto frame = modelSettingsFrame(reads());
    ASSERT_EQ(frame.body, ModelSettingsBody::corrupt);
    EXPECT_EQ(frame.recovery.message, std::string(models::corruptDocumentMessage));
    EXPECT_EQ(frame.recovery.rows,
              (std::vector<std::pair<models::ModelProfileID, std::string>>{{{"p1"}, "家用伺服器 · ollama.v1"},
                                                                           {{"p2"}, "舊雲端 · 未知供應者"}}));

    storeValue(defaults::Data{"\x01not json"});
    reopenDefaults();
    load();
    frame = modelSettingsFrame(reads());
    EXPECT_EQ(frame.body, ModelSettingsBody::corrupt);
    EXPECT_EQ(frame.recovery, RecoveryListLines{});

    storeValue(defaults::Data{R"({"schemaVersion":5,"profiles":[{"id":"p1","displayName":"舊服務"}]})"});
    reopenDefaults();
    load();
    model->setModelProfileLoadStatus(store->loadStatus());
    frame = modelSettingsFrame(reads());
    EXPECT_EQ(frame.body, ModelSettingsBody::unsupportedNewer);
    EXPECT_EQ(frame.recovery.message, std::string(models::newerDocumentMessage));
    ASSERT_EQ(frame.recovery.rows.size(), 1u);
}

// One row per kind of profile: what it is, whether it can be used, what is missing, what it offers.
TEST_F(ModelSettingsTest, EachRowSaysWhatTheProfileIsAndWhatItLacks)
{
    const auto unchecked = fixtures::localProfile("local.new", "地端（未檢查）");
    auto usable = fixtures::localProfile("local.ok", "地端（可用）");
    usable.stageConfigurations.erase(ModelStage::translation);
    usable.stageConfigurations.at(ModelStage::transcription).languageCapability =
        models::ModelLanguageCapability::enumeratedSources({{"en"}, {"ja"}, {"ko"}, {"fr"}, {"de"}});
    const auto cloud = fixtures::cloudProfile("cloud.ok", "雲端（可用）");
    auto draft = fixtures::cloudProfile("cloud.draft", "雲端草稿");
    draft.credentialReferences.erase(ModelStage::translation);
    auto document = documentWith({unchecked, usable, cloud, draft});
    document.availabilityRecords = {
        checkedRecord(usable, ModelStage::transcription, AvailabilityStatus::available),
        checkedRecord(cloud, ModelStage::transcription, AvailabilityStatus::available),
        checkedRecord(cloud, ModelStage::translation, AvailabilityStatus::available),
        checkedRecord(draft, ModelStage::transcription, AvailabilityStatus::available),
    };
    document.consentRecords = {activeConsent(cloud, ModelStage::transcription, 1),
                               activeConsent(cloud, ModelStage::translation, 2),
                               activeConsent(draft, ModelStage::transcription, 3)};
    loadWith(document);
    const auto r = reads();

    const std::optional<ProfileBadge> noBadge;
    const struct Case {
        const models::ModelProfile* profile;
        std::optional<ProfileBadge> badge;
        std::optional<std::string> provider;
        std::string stages;
        std::string availability;
        std::vector<std::string> advisories;  // stage name and title
        bool hasActions;
        std::vector<std::string> rechecks;
    } cases[] = {
        {&models::ModelProfile::builtInSpeechAnalyzer(),
         ProfileBadge{"本機內建", "lock.fill", false},
         // What runs here, not the stored identifier.
         "PocketSphinx en 模型 · 本機內建",
         "語音識別：en",
         "可用性：本機內建",
         {},
         false,
         {}},
        {&unchecked,
         noBadge,
         "velmora.external-compatible.v1 · 地端服務 · 127.0.0.1:8080",
         "語音識別：不限語言、翻譯：不限語言",
         "可用性：語音識別：尚未檢查、翻譯：尚未檢查",
         {"語音識別 尚未通過可用性檢查", "翻譯 尚未通過可用性檢查"},
         true,
         {"檢查語音識別", "檢查翻譯"}},
        {&usable,
         noBadge,
         "velmora.external-compatible.v1 · 地端服務 · 127.0.0.1:8080",
         "語音識別：多語言（5 種）",
         "可用性：語音識別：可用",
         {},
         true,
         {"檢查語音識別"}},
        {&cloud,
         ProfileBadge{"雲端（可用）", "checkmark.seal", false},
         "openai-compatible.v1 · 雲端服務 · api.example.com:443",
         "語音識別：不限語言、翻譯：不限語言",
         "可用性：語音識別：已完成（可用）、翻譯：已完成（可用）",
         {},
         true,
         {"重新驗證語音識別", "重新驗證翻譯"}},
        {&draft,
         ProfileBadge{"雲端草稿", "lock.fill", true},
         "openai-compatible.v1 · 雲端服務 · api.example.com:443",
         "語音識別：不限語言、翻譯：不限語言",
         "可用性：語音識別：已完成（可用）、翻譯：待完成設定",
         {"翻譯 尚未設定憑證"},
         true,
         {"重新驗證語音識別", "重新驗證翻譯"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile->displayName);
        const auto row = profileRowContent(r, *c.profile);
        EXPECT_EQ(row.title, c.profile->displayName);
        EXPECT_EQ(row.badge, c.badge);
        EXPECT_EQ(row.providerSummary, c.provider);
        EXPECT_EQ(row.stageLine, c.stages);
        EXPECT_EQ(row.availability, c.availability);
        std::vector<std::string> advisories;
        for (const auto& advisory : row.advisories)
            advisories.push_back(std::string(stageName(advisory.stage)) + " " + advisory.title);
        EXPECT_EQ(advisories, c.advisories);
        EXPECT_FALSE(row.incompatibility);
        EXPECT_EQ(row.hasActions, c.hasActions);
        std::vector<std::string> rechecks;
        for (const auto& recheck : row.rechecks)
            rechecks.push_back(recheck.title);
        EXPECT_EQ(rechecks, c.rechecks);
    }

    // A built-in's languages are the direction it runs, as its model line is.
    setDirection({{"en"}, {"es"}});
    const auto translationRow = profileRowContent(reads(), models::ModelProfile::builtInTranslationSession());
    EXPECT_EQ(translationRow.providerSummary, "Apertium en→es 語言配對 · 本機內建");
    EXPECT_EQ(translationRow.stageLine, "翻譯：en→es");

    // A profile deleted since the list was drawn: no summary line, nothing checked, no re-check.
    const auto gone = profileRowContent(r, fixtures::localProfile("gone", "已刪除"));
    EXPECT_FALSE(gone.providerSummary);
    EXPECT_EQ(gone.availability, "可用性：語音識別：尚未檢查、翻譯：尚未檢查");
    EXPECT_TRUE(gone.rechecks.empty());
    EXPECT_FALSE(listedProfile(r, {"gone"}));
    EXPECT_EQ(listedProfile(r, cloud.id), cloud);
}

// A key known not to open on this login outweighs the checks the card reports: the card says so
// and where to mend it; a model whose keys open is told as before.
TEST_F(ModelSettingsTest, ACardSaysItsKeyCannotBeOpenedOnThisLogin)
{
    const auto cloud = fixtures::cloudProfile("cloud.away", "別處的雲端");
    auto other = fixtures::cloudProfile("cloud.here", "這裡的雲端");
    unsigned char tag = 90;
    for (auto& [stage, reference] : other.credentialReferences)
        reference.credentialID.rawValue = models::testing::uuid(tag++);
    auto document = documentWith({cloud, other});
    for (const auto* profile : std::initializer_list<const models::ModelProfile*>{&cloud, &other})
        for (const auto stage : models::allModelStages) {
            document.availabilityRecords.push_back(checkedRecord(*profile, stage, AvailabilityStatus::available));
            document.consentRecords.push_back(
                activeConsent(*profile, stage, static_cast<unsigned char>(document.consentRecords.size() + 1)));
        }
    document.stageSelections.translationProfileID = cloud.id;
    loadWith(document);
    model->setModelProfileLoadStatus(ModelProfileLoadStatus::valid);
    model->setUnopenableKeys({cloud.credentialReferences.at(ModelStage::translation).credentialID.rawValue});

    const auto row = profileRowContent(reads(), cloud);
    EXPECT_EQ(row.badge, (ProfileBadge{"API 金鑰無法開啟", "exclamationmark.triangle", true}));
    EXPECT_EQ(row.availability, "可用性：API 金鑰無法在這個登入帳號開啟");
    EXPECT_EQ(row.incompatibility,
              "此模型的 API 金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的加密金鑰"
              "已移除）。請按「編輯」重新輸入 API 金鑰。");
    const auto fine = profileRowContent(reads(), other);
    EXPECT_EQ(fine.badge, (ProfileBadge{"雲端（可用）", "checkmark.seal", false}));
    EXPECT_FALSE(fine.incompatibility);

    // The next session's choice at the top says the same, never that the model is available.
    const auto chosen = stageSelectionContent(reads(), ModelStage::translation);
    ASSERT_EQ(chosen.selectedID, cloud.id);
    ASSERT_EQ(chosen.summary.lines.size(), 4u);
    EXPECT_TRUE(chosen.summary.lines[3].ends_with(" · 狀態：API 金鑰無法開啟")) << chosen.summary.lines[3];
    EXPECT_EQ(chosen.summary.warnings,
              std::vector<std::string>{"此模型的 API 金鑰無法在這個登入帳號開啟（可能來自其他登入帳號，或金鑰圈中的"
                                       "加密金鑰已移除）。請按「編輯」重新輸入 API 金鑰。"});
    // So does its entry in the picker's list.
    const auto option = std::ranges::find(chosen.options, cloud.id, &StageOption::id);
    ASSERT_NE(option, chosen.options.end());
    EXPECT_NE(option->text.find(" — API 金鑰無法開啟"), std::string::npos) << option->text;
    model->setUnopenableKeys({});
    const auto opens = stageSelectionContent(reads(), ModelStage::translation);
    EXPECT_FALSE(opens.summary.lines[3].ends_with("API 金鑰無法開啟")) << opens.summary.lines[3];
    EXPECT_TRUE(opens.summary.warnings.empty());

    // No Secret Service at the launch: every model that keeps a key says so before a start.
    model->setUnopenableKeys({}, platform::keychain::KeychainFailureCause::unavailable);
    const std::string noKeyring =
        "找不到系統金鑰圈（Secret Service），無法讀取所選模型的 API 金鑰。請安裝並啟動金鑰圈服務"
        "（例如 GNOME Keyring 或 KWallet）後，再按「開始字幕」。";
    const auto unread = profileRowContent(reads(), cloud);
    EXPECT_EQ(unread.badge, (ProfileBadge{"找不到系統金鑰圈", "exclamationmark.triangle", true}));
    EXPECT_EQ(unread.availability, "可用性：目前無法讀取 API 金鑰");
    EXPECT_EQ(unread.incompatibility, noKeyring);
    const auto unreadChoice = stageSelectionContent(reads(), ModelStage::translation);
    EXPECT_TRUE(unreadChoice.summary.lines[3].ends_with(" · 狀態：找不到系統金鑰圈")) << unreadChoice.summary.lines[3];
    EXPECT_EQ(unreadChoice.summary.warnings, std::vector<std::string>{noKeyring});
    model->setUnopenableKeys({});
    EXPECT_TRUE(stageSelectionContent(reads(), ModelStage::translation).summary.warnings.empty());
}

// A model checked in another direction is described for it, never as lacking a key or a consent it
// has, and offers that direction; one whose service refused the current direction says what the
// service serves instead and offers it, from the current source first.
TEST_F(ModelSettingsTest, ARowCheckedInAnotherDirectionOrRefusedInThisOneOffersTheDirectionsItServes)
{
    const core::LanguageDirection enHant{{"en"}, {"zh-Hant"}};
    const core::LanguageDirection enEs{{"en"}, {"es"}};
    auto cloud = fixtures::cloudProfile("cloud.hant", "雲端中文");
    cloud.stageConfigurations.erase(ModelStage::transcription);
    cloud.credentialReferences.erase(ModelStage::transcription);
    auto refused = fixtures::localProfile("local.refused", "地端中文");
    refused.stageConfigurations.erase(ModelStage::transcription);
    auto document = documentWith({cloud, refused});
    document.availabilityRecords = {
        checkedRecord(cloud, ModelStage::translation, AvailabilityStatus::available, enHant),
        checkedRecord(refused, ModelStage::translation, AvailabilityStatus::unavailable, enEs)};
    document.consentRecords = {activeConsent(cloud, ModelStage::translation, 1)};
    loadWith(document);
    setDirection(enEs);
    model->setDirectionRefusal({refused.id, ModelStage::translation},
                               LearnedDirectionRefusal{1, {enEs, {{{"ja"}, {"zh-Hant"}}, enHant}}});

    const auto choices = [](const ProfileRowContent& row) {
        std::vector<std::string> titles;
        for (const auto& choice : row.directionChoices)
            titles.push_back(choice.title);
        return titles;
    };
    const auto cloudRow = profileRowContent(reads(), cloud);
    EXPECT_EQ(cloudRow.badge, (ProfileBadge{"雲端（其他語言方向）", "checkmark.seal", true}));
    EXPECT_EQ(cloudRow.availability, "可用性：翻譯：已通過英文 → 繁體中文的檢查");
    ASSERT_EQ(cloudRow.advisories.size(), 1u);
    EXPECT_EQ(cloudRow.advisories[0].title, "已通過英文 → 繁體中文的檢查");
    EXPECT_EQ(
        cloudRow.advisories[0].guidance,
        "「翻譯」尚未通過目前的英文 → 西班牙文。請改用已通過的語言方向，或按此模型的「重新驗證翻譯」檢查目前方向。");
    EXPECT_EQ(choices(cloudRow), std::vector<std::string>{"改用英文 → 繁體中文"});
    EXPECT_EQ(cloudRow.directionChoices[0].direction, enHant);
    EXPECT_EQ(cloudRow.directionChoices[0].stages, std::vector{ModelStage::translation});
    EXPECT_EQ(summaries().modelSelectionSummary(cloud, ModelStage::translation)->statusSummary,
              "已通過英文 → 繁體中文的檢查");

    const auto refusedRow = profileRowContent(reads(), refused);
    EXPECT_EQ(refusedRow.availability, "可用性：翻譯：不可用");
    ASSERT_EQ(refusedRow.advisories.size(), 1u);
    EXPECT_EQ(refusedRow.advisories[0].title, "服務不提供目前的語言方向");
    EXPECT_EQ(refusedRow.advisories[0].guidance, "服務不提供英文 → 西班牙文，只提供日文 → 繁體中文、英文 → 繁體中文。");
    EXPECT_EQ(choices(refusedRow), (std::vector<std::string>{"改用英文 → 繁體中文", "改用日文 → 繁體中文"}));

    // Both stages passed in the same direction: one choice, for both.
    const auto both = fixtures::cloudProfile("cloud.both", "雲端兩用");
    auto withBoth = document;
    withBoth.profiles.push_back(both);
    for (const auto stage : models::allModelStages) {
        withBoth.availabilityRecords.push_back(checkedRecord(both, stage, AvailabilityStatus::available, enHant));
        withBoth.consentRecords.push_back(activeConsent(both, stage, stage == ModelStage::translation ? 3 : 4));
    }
    loadWith(withBoth);
    const auto bothRow = profileRowContent(reads(), both);
    ASSERT_EQ(bothRow.directionChoices.size(), 1u);
    EXPECT_EQ(bothRow.directionChoices[0].stages, (std::vector{ModelStage::transcription, ModelStage::translation}));
    loadWith(document);

    // In the direction it passed, nothing is left to offer; without its consent it is a draft.
    setDirection(enHant);
    EXPECT_EQ(profileRowContent(reads(), cloud).badge, (ProfileBadge{"雲端（可用）", "checkmark.seal", false}));
    EXPECT_TRUE(profileRowContent(reads(), cloud).directionChoices.empty());
    EXPECT_TRUE(profileRowContent(reads(), refused).directionChoices.empty()) << "its refusal was of another direction";
    setDirection(enEs);
    document.consentRecords.clear();
    loadWith(document);
    EXPECT_EQ(profileRowContent(reads(), cloud).badge, (ProfileBadge{"雲端草稿", "lock.fill", true}));
    EXPECT_EQ(summaries().modelSelectionSummary(cloud, ModelStage::translation)->statusSummary,
              "需完成雲端資料同意與憑證設定");
}

// A stored profile the current registry rejects needs repair, cloud or not, and its advisories
// are all the incompatibility that the row already states.
TEST_F(ModelSettingsTest, AProfileNeedingRepairShowsItsMessageInsteadOfAdvisories)
{
    const auto local = fixtures::localProfile("local", "地端");
    const auto cloud = fixtures::cloudProfile("cloud", "雲端");
    storeDocument(documentWith({local, cloud}));
    auto descriptors = providers::ModelProviderDescriptor::builtIn();
    std::erase_if(descriptors,
                  [&](const auto& d) { return d.providerID == local.providerID || d.providerID == cloud.providerID; });
    models::ModelProfileStore narrower(*defaults, providers::ProviderDescriptorCatalog::make(descriptors),
                                       [this] { return direction; });
    narrower.loadDocument();
    ASSERT_TRUE(narrower.document().isReady());
    const auto r = reads(&narrower);
    for (const auto* profile : {&local, &cloud}) {
        SCOPED_TRACE(profile->displayName);
        const auto row = profileRowContent(r, *profile);
        EXPECT_EQ(row.badge, (ProfileBadge{"需修復", "exclamationmark.triangle", true}));
        EXPECT_EQ(row.incompatibility,
                  "此模型設定與目前版本不相容。請重新輸入服務 origin、模型識別與必要憑證後再檢查可用性。");
        EXPECT_TRUE(row.advisories.empty());
    }
}

// The two built-ins first, transcription then translation, whatever the names around them; then
// the user's profiles by name, equal names by identifier.
TEST_F(ModelSettingsTest, TheListHasTheBuiltInsFirstThenTheUsersProfilesByName)
{
    loadWith(documentWith({fixtures::localProfile("b", "同名"), fixtures::localProfile("a", "同名"),
                           fixtures::localProfile("c", "Zeta"), fixtures::localProfile("d", "Aardvark")}));
    std::vector<std::string> ids;
    for (const auto& profile : listedProfiles(reads()))
        ids.push_back(profile.id.rawValue);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"builtin.apple.speech-analyzer.v1", "builtin.apple.translation-session.v1", "d",
                                        "c", "a", "b"}));

    // Without a store there is nothing to list.
    store.reset();
    EXPECT_TRUE(listedProfiles(reads()).empty());
}

// The picker offers every profile of the stage: one that only awaits a check for the current
// direction can be picked, one never checked cannot.
// An offer names only a direction a session here can caption: the refusing model serves its own
// stage, the speech stage must hear the source (on-device English, or a saved model of that
// language). A built-in that has nothing for the current direction says so, and names no model or
// pair that does not exist.
TEST_F(ModelSettingsTest, AnOfferNamesOnlyADirectionEveryStageCanServeHere)
{
    const core::LanguageDirection enEs{{"en"}, {"es"}};
    const core::LanguageDirection enHant{{"en"}, {"zh-Hant"}};
    const core::LanguageDirection jaHant{{"ja"}, {"zh-Hant"}};
    core::LanguageCatalogSnapshot catalog;
    catalog.sourceEntries = {
        {{"en"}, "英文", {core::LanguageRole::source}, core::LanguageAssetState::installed(), false, {}},
        {{"ja"}, "日文", {core::LanguageRole::source}, std::nullopt, true, {}}};
    catalog.targetsBySourceKey[core::languageIdentityKey("en")] = {
        {{"es"}, "西班牙文", {core::LanguageRole::target}, core::LanguageAssetState::installed(), false, {}}};
    auto refused = fixtures::localProfile("local.refused", "地端中文");
    refused.stageConfigurations.erase(ModelStage::transcription);
    auto japaneseSpeech = fixtures::localProfile("local.ja-speech", "日文聽寫");
    japaneseSpeech.stageConfigurations.erase(ModelStage::translation);

    const struct Case {
        const char* name;
        std::vector<core::LanguageDirection> offered;  // what the refusing service serves
        bool japaneseSpeechModel;  // a saved transcription model passed for Japanese
        std::vector<std::string> titles;
    } cases[] = {
        {"on-device English only: no Japanese source", {jaHant, enHant}, false, {"改用英文 → 繁體中文"}},
        {"on-device English only, the service serves Japanese alone", {jaHant}, false, {}},
        {"a Japanese transcription model passed",
         {jaHant, enHant},
         true,
         {"改用英文 → 繁體中文", "改用日文 → 繁體中文"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document =
            documentWith(c.japaneseSpeechModel ? std::vector{refused, japaneseSpeech} : std::vector{refused});
        document.availabilityRecords = {
            checkedRecord(refused, ModelStage::translation, AvailabilityStatus::unavailable, enEs)};
        if (c.japaneseSpeechModel)
            document.availabilityRecords.push_back(
                checkedRecord(japaneseSpeech, ModelStage::transcription, AvailabilityStatus::available, jaHant));
        loadWith(document);
        setDirection(enEs);
        model->setLanguageCatalogSnapshot(catalog);
        model->setDirectionRefusal({refused.id, ModelStage::translation},
                                   LearnedDirectionRefusal{1, {enEs, c.offered}});
        std::vector<std::string> titles;
        for (const auto& choice : profileRowContent(reads(), refused).directionChoices)
            titles.push_back(choice.title);
        EXPECT_EQ(titles, c.titles);
    }

    // The built-ins in directions they have nothing for, and in one they serve.
    const auto speech = models::ModelProfile::builtInSpeechAnalyzer();
    const auto translation = models::ModelProfile::builtInTranslationSession();
    setDirection(jaHant);
    auto row = profileRowContent(reads(), speech);
    EXPECT_EQ(row.providerSummary, "PocketSphinx 語音辨識 · 本機內建");
    EXPECT_EQ(row.stageLine, "語音識別：沒有日文的語音模型");
    EXPECT_EQ(row.availability, "可用性：本機內建，不提供目前的語言方向");
    setDirection(enHant);
    row = profileRowContent(reads(), translation);
    EXPECT_EQ(row.providerSummary, "Apertium 翻譯 · 本機內建");
    EXPECT_EQ(row.stageLine, "翻譯：沒有英文 → 繁體中文的語言配對");
    EXPECT_EQ(summaries().modelSelectionSummary(translation, ModelStage::translation)->modelID,
              "沒有英文 → 繁體中文的語言配對");
    EXPECT_EQ(profileRowContent(reads(), speech).stageLine, "語音識別：en");
    setDirection(enEs);
    row = profileRowContent(reads(), translation);
    EXPECT_EQ(row.providerSummary, "Apertium en→es 語言配對 · 本機內建");
    EXPECT_EQ(row.stageLine, "翻譯：en→es");
    EXPECT_EQ(row.availability, "可用性：本機內建");
}

TEST_F(ModelSettingsTest, TheStageSectionDescribesTheChoiceAndItsOptions)
{
    const core::LanguageDirection toJapanese{{"en"}, {"ja"}};
    const auto revalidate = fixtures::localProfile("revalidate", "待重新驗證");
    const auto never = fixtures::localProfile("never", "從未檢查");
    auto document = documentWith({revalidate, never});
    document.availabilityRecords = {
        checkedRecord(revalidate, ModelStage::translation, AvailabilityStatus::available, toJapanese)};
    loadWith(document);
    model->setModelProfileLoadStatus(ModelProfileLoadStatus::valid);

    auto content = stageSelectionContent(reads(), ModelStage::translation);
    ASSERT_TRUE(content.available);
    EXPECT_EQ(content.pickerLabel, "目前選擇");
    EXPECT_EQ(content.selectedID, models::ModelProfile::builtInTranslationSession().id);
    EXPECT_TRUE(content.isReadOnly);
    EXPECT_EQ(content.summary.title, "Apertium 翻譯");
    ASSERT_EQ(content.summary.lines.size(), 4u);
    // A built-in shows what runs here, named once; its stored identifier stays out of sight.
    EXPECT_EQ(content.summary.lines[0], "供應者：Apertium 翻譯 · 模型：Apertium en→zh-Hant 語言配對");
    EXPECT_EQ(content.summary.lines[1], "用途：翻譯 · 本機內建（本機處理）");
    EXPECT_EQ(content.summary.lines[2], "處理邊界：本機裝置內");
    EXPECT_TRUE(content.summary.lines[3].ends_with("狀態：本機預設（唯讀）")) << content.summary.lines[3];
    std::map<std::string, bool> enabled;
    for (const auto& option : content.options) {
        enabled[option.id.rawValue] = option.enabled;
        EXPECT_EQ(option.text.find(" — 價格："), std::string::npos) << "no prices off the cloud";
        EXPECT_EQ(option.text.find("apple."), std::string::npos) << option.text;
    }
    const auto& builtIn = content.options.front();
    ASSERT_EQ(builtIn.id, models::ModelProfile::builtInTranslationSession().id);
    EXPECT_TRUE(builtIn.text.starts_with("Apertium 翻譯 — Apertium en→zh-Hant 語言配對 — 翻譯 — ")) << builtIn.text;
    EXPECT_EQ(builtIn.label, "Apertium 翻譯 — Apertium en→zh-Hant 語言配對");
    EXPECT_EQ(enabled,
              (std::map<std::string, bool>{
                  {"builtin.apple.translation-session.v1", true}, {"never", false}, {"revalidate", true}}));

    model->setIsCapturing(true);
    content = stageSelectionContent(reads(), ModelStage::translation);
    EXPECT_EQ(content.pickerLabel, "下次工作階段選擇");

    // Without a readable document there is no choice to show.
    model->setModelProfileLoadStatus(ModelProfileLoadStatus::notLoaded);
    store.reset();
    EXPECT_FALSE(stageSelectionContent(reads(), ModelStage::transcription).available);
    EXPECT_EQ(restoreStageFailureText(ModelStage::translation), "無法恢復翻譯的本機預設。");
}

// The stage's 恢復本機預設 stands only where the on-device default would serve the direction: a
// local model chosen for English → Traditional Chinese, which no on-device pair serves, is not
// offered a restore that would leave translation unable to run.
TEST_F(ModelSettingsTest, TheRestoreIsOfferedOnlyWhereTheDefaultServesTheDirection)
{
    const auto local = fixtures::localProfile("local", "本機服務");
    auto document = documentWith({local});
    document.availabilityRecords = {checkedRecord(local, ModelStage::translation, AvailabilityStatus::available)};
    document.stageSelections.translationProfileID = local.id;
    loadWith(document);
    model->setModelProfileLoadStatus(ModelProfileLoadStatus::valid);
    core::LanguageCatalogSnapshot catalog;
    catalog.generation = 1;
    catalog.sourceEntries = {{{"en"}, "英文", {}, core::LanguageAssetState::installed()}};
    catalog.targetsBySourceKey[core::languageIdentityKey("en")] = {
        {{"es"}, "西班牙文", {}, core::LanguageAssetState::installed()}};
    model->setLanguageCatalogSnapshot(catalog);
    struct Case {
        const char* target;
        bool offered;
    } cases[] = {{"es", true}, {"zh-Hant", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        model->setLanguageDirection({{"en"}, {c.target}});
        const auto content = stageSelectionContent(reads(), ModelStage::translation);
        ASSERT_EQ(content.selectedID, local.id);
        EXPECT_FALSE(content.isReadOnly);
        EXPECT_EQ(content.offersRestore, c.offered);
    }
    // English speech is the on-device recogniser's, whose built-in is chosen: read-only, no restore.
    EXPECT_FALSE(stageSelectionContent(reads(), ModelStage::transcription).offersRestore);
}

TEST_F(ModelSettingsTest, TheRunningSessionComesFromItsSnapshot)
{
    load();
    model->setIsCapturing(true);
    auto lines = runningSessionLines(reads());
    EXPECT_FALSE(lines[0].lines);
    EXPECT_EQ(lines[0].unavailable, "語音識別的執行中模型資訊未能確認。");
    EXPECT_EQ(lines[1].unavailable, "翻譯的執行中模型資訊未能確認。");

    startSession(builtInSession());
    lines = runningSessionLines(reads());
    ASSERT_TRUE(lines[0].lines);
    EXPECT_EQ(lines[0].lines->front(), "語音識別");
    EXPECT_EQ(lines[0].lines->at(2), "供應者：PocketSphinx 語音辨識 · 模型：PocketSphinx en 模型");
    EXPECT_EQ(lines[0].lines->back(), "實際處理邊界：本機裝置內");

    ActiveModelStageSummary summary;
    summary.stage = ModelStage::translation;
    summary.profileRevision = 1234;
    summary.profileDisplayName = "雲端";
    summary.providerDisplayName = "OpenAI";
    summary.modelID = "gpt-4o-mini";
    summary.boundarySummary = "公開雲端";
    EXPECT_EQ(runningStageLines(summary, ModelStage::translation).lines,
              (std::vector<std::string>{"翻譯", "設定：雲端（revision 1234）", "供應者：OpenAI · 模型：gpt-4o-mini",
                                        "實際處理邊界：公開雲端"}));
}

}  // namespace
}  // namespace velmora::state::model_settings::testing
