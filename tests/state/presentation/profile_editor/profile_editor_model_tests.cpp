// The editor's state and actions over a scripted application: provider and location switches,
// the stage editors, plain-HTTP consent, cloud acceptances and credentials, the saves, the
// re-check, cancel and withdrawal.

#include "state/presentation/profile_editor/profile_editor_model.hpp"
#include "state/presentation/profile_editor/profile_editor_texts.hpp"

#include "test_support/main_thread.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace velmora::state::editor {
namespace {

using models::ModelStage;
using models::ProfileDraft;
using Outcome = models::CloudProfileCommitOutcome;
using Mode = ProfileDraft::LanguageCapabilityEditingMode;
using Selection = consent::CloudCredentialSelection;

const providers::ProviderID openAI{"openai.official.v1"};
const providers::ProviderID gemini{"google.gemini.official.v1"};
const providers::ProviderID ollama{"ollama.native.v1"};
const providers::ProviderID external{"velmora.external-compatible.v1"};

// What the application answers; every call is recorded.
struct ScriptedApp {
    runtime::TestMainThread& main;
    providers::ProviderDescriptorCatalog catalog = providers::ProviderDescriptorCatalog::builtIn();
    bool capturing = false;
    bool authorityReady = true;
    std::optional<KeyringProblem> keyringProblem;
    bool coordinator = true;
    std::optional<platform::Uuid> nextIntent = platform::randomUuid();
    std::vector<std::set<ModelStage>> begunIntents;
    std::vector<platform::Uuid> released;
    std::vector<platform::Uuid> completed;
    std::vector<models::CloudStageCommitRequests> sent;
    // Without an outcome the commit waits until cancelled.
    std::optional<Outcome> outcome = Outcome::committed({});
    std::vector<providers::ValidatedProviderOrigin> lanConsents;
    bool lanRecordThrows = false;
    std::vector<ProfileDraft> committedDrafts;
    std::optional<models::ModelProfileStoreError> commitError;
    std::optional<models::LocalAvailabilityCheckOutcome> recheckOutcome;
    bool activeCloudConsent = false;
    bool sessionUsesStage = false;
    std::vector<std::string> revocationSteps;
    int priceRefreshes = 0;
    core::LanguageDirection direction{{"en"}, {"es"}};
    std::function<bool(const core::LanguageDirection&, ModelStage)> canCaption;
    std::function<void()> onCommit;
    std::vector<std::pair<models::ModelProfileID, ModelStage>> selected;

    ProfileEditorServices services()
    {
        ProfileEditorServices s;
        s.main = main.executor();
        s.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        s.editorProviderDescriptors = [this] {
            std::vector<providers::ModelProviderDescriptor> list;
            for (const auto& id : {openAI, gemini, ollama, providers::ProviderID{"openai-compatible.v1"}, external})
                if (const auto* d = catalog.descriptor(id))
                    list.push_back(*d);
            return list;
        };
        s.providerDescriptor = [this](const providers::ProviderID& id) { return catalog.descriptor(id); };
        s.stageSupportMessage = [this](const providers::ProviderID& id,
                                       ModelStage stage) -> std::optional<std::string> {
            const auto* d = catalog.descriptor(id);
            if (!d)
                return "此模型供應者不受目前版本支援。";
            if (!d->supportsStage(stage))
                return d->displayName + " 第一版不支援" + std::string(stageWord(stage)) + "。";
            return std::nullopt;
        };
        s.validationCatalog = [this]() -> const providers::ProviderDescriptorCatalog& { return catalog; };
        s.isCapturing = [this] { return capturing; };
        s.cloudRequestAuthorityReady = [this] { return authorityReady; };
        s.cloudCleanupKeyringProblem = [this] { return keyringProblem; };
        s.hasCommitCoordinator = [this] { return coordinator; };
        // As the commit coordinator builds it.
        s.cloudProcessingDisclosure = [this](const ProfileDraft& draft,
                                             ModelStage stage) -> std::optional<models::CloudProcessingDisclosure> {
            const auto* d = catalog.descriptor(draft.providerID);
            const auto configuration = draft.stageConfigurations.find(stage);
            const auto origin = draft.validatedEndpointOrigin();
            if (!d || !d->privacyDisclosureVersion || configuration == draft.stageConfigurations.end() || !origin)
                return std::nullopt;
            models::CloudProcessingDisclosure disclosure;
            auto& identity = disclosure.identity;
            identity.profileID = draft.profileID;
            identity.proposedRevision = draft.baseRevision ? *draft.baseRevision + 1 : 1;
            identity.providerID = draft.providerID;
            identity.endpointOrigin = *origin;
            identity.stage = stage;
            identity.configurationFingerprint = consent::CloudStageConfigurationFingerprint::of(configuration->second);
            identity.disclosureVersion = *d->privacyDisclosureVersion;
            identity.metadataClasses = consent::allMetadataClasses();
            identity.contentDataClasses = consent::requiredDataClasses(stage);
            disclosure.providerDisplayName = d->displayName;
            disclosure.modelID = configuration->second.modelID;
            disclosure.endpointHost = origin->host;
            disclosure.endpointPort = origin->port;
            disclosure.stage = stage;
            return disclosure;
        };
        s.cloudConsentSummaries = [](const ProfileDraft&, ModelStage) {
            return std::vector<CloudConsentDisplaySummary>{};
        };
        s.hasActiveCloudConsent = [this](const models::ModelProfileID&, ModelStage) { return activeCloudConsent; };
        s.runningSessionUsesCloudStage = [this](const models::ModelProfileID&, ModelStage) { return sessionUsesStage; };
        s.beginCloudConsentRevocation = [this](const models::ModelProfileID&, ModelStage) {
            revocationSteps.push_back("begin");
        };
        s.revokeCloudConsent = [this](models::ModelProfileID, ModelStage) -> runtime::Awaitable<void> {
            revocationSteps.push_back("revoke");
            co_return;
        };
        s.endConsentRevocation = [this](const models::ModelProfileID&, ModelStage) {
            revocationSteps.push_back("end");
        };
        s.hasActiveLANConsent = [this](const providers::ValidatedProviderOrigin& origin, Date) {
            return std::ranges::find(lanConsents, origin) != lanConsents.end();
        };
        s.recordLANHTTPConsent = [this](const providers::ValidatedProviderOrigin& origin) {
            if (lanRecordThrows)
                throw std::runtime_error("store");
            lanConsents.push_back(origin);
        };
        s.commitProfileDraft = [this](const ProfileDraft& draft) {
            if (commitError)
                throw models::ModelProfileStoreException(*commitError);
            committedDrafts.push_back(draft);
            return models::profileFromDraft(draft, Date{});
        };
        s.beginCloudValidationIntent = [this](const models::ModelProfileID&, const std::set<ModelStage>& stages) {
            begunIntents.push_back(stages);
            return nextIntent;
        };
        s.commitCloudProfile = [this](ProfileDraft, models::CloudStageCommitRequests requests,
                                      platform::Uuid) -> runtime::Awaitable<Outcome> {
            sent.push_back(requests);
            if (onCommit)
                onCommit();
            if (outcome)
                co_return *outcome;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return Outcome::commitFailed();
        };
        s.completeCloudValidationIntent = [this](const platform::Uuid& id) { completed.push_back(id); };
        s.releaseCloudValidationConsents = [this](const platform::Uuid& id) { released.push_back(id); };
        s.recheckLocalProfile = [this](models::ModelProfileID, std::optional<std::int64_t>)
            -> runtime::Awaitable<std::optional<models::LocalAvailabilityCheckOutcome>> { co_return recheckOutcome; };
        s.languageDirection = [this] { return direction; };
        s.useLanguageDirection = [this](const core::LanguageDirection& used) { direction = used; };
        s.directionCanCaption = [this](const core::LanguageDirection& candidate, ModelStage stage) {
            return !canCaption || canCaption(candidate, stage);
        };
        s.selectModelProfile = [this](const models::ModelProfileID& id, ModelStage stage) {
            selected.emplace_back(id, stage);
        };
        s.refreshPricing = [this]() -> runtime::Awaitable<void> {
            ++priceRefreshes;
            co_return;
        };
        return s;
    }
};

class ProfileEditorModelTest : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    ScriptedApp app{main};

    std::shared_ptr<ProfileEditorModel> open(ProfileDraft draft)
    {
        auto model = ProfileEditorModel::make(app.services(), std::move(draft));
        model->normalizeDraftOnAppear();
        return model;
    }
    static ProfileDraft draftFor(const providers::ProviderID& provider, models::ExecutionLocation location)
    {
        auto draft = ProfileDraft::makeNew();
        draft.providerID = provider;
        draft.executionLocation = location;
        return draft;
    }
    // A new OpenAI cloud draft with translation enabled as well, its disclosures accepted and a key typed.
    std::shared_ptr<ProfileEditorModel> readyCloudDraft()
    {
        auto model = open(ProfileDraft::makeNew());
        model->selectProvider(openAI);
        model->setStageEnabled(ModelStage::translation, true);
        model->setDisplayName("雲端");
        for (auto stage : model->enabledStages()) {
            model->setDisclosureAccepted(stage, true);
            auto credential = model->credentialDraft(stage);
            credential.setSecretText(" sk-test ");
            model->setCredentialDraft(stage, credential);
        }
        return model;
    }
    void settle(const std::optional<runtime::Task<void>>& task)
    {
        ASSERT_TRUE(task);
        ASSERT_TRUE(main.runUntil([&] { return task->isDone(); }));
    }
};

TEST_F(ProfileEditorModelTest, ProviderSwitchEmptiesProviderScopedState)
{
    auto model = open(draftFor(ollama, models::ExecutionLocation::localService));
    model->setEndpointOriginText("http://192.168.1.20:11434");
    model->setLANRiskAccepted(true);
    model->setEnumeratedCapabilityText(ModelStage::transcription, "en, ja");
    model->setCredentialDraft(ModelStage::transcription, {false, Selection::replace, nullptr});
    model->save();  // fails: no model identifier
    ASSERT_FALSE(model->validationMessages().empty());
    const auto before = model->draft();

    model->selectProvider(ollama);  // the same provider: nothing changes
    EXPECT_EQ(model->draft(), before);
    EXPECT_TRUE(model->isLANRiskAccepted());
    EXPECT_FALSE(model->validationMessages().empty());

    model->selectProvider(openAI);
    EXPECT_EQ(model->draft().executionLocation, models::ExecutionLocation::cloudService);
    EXPECT_EQ(model->draft().endpointOriginText, "https://api.openai.com");
    EXPECT_TRUE(model->draft().credentialReferences.empty());
    EXPECT_TRUE(model->cloudCredentials().empty());
    EXPECT_TRUE(model->cloudAccepted().empty());
    EXPECT_TRUE(model->enumeratedCapabilityDraftText().empty());
    EXPECT_FALSE(model->acceptedLANHTTPEndpoint());
    EXPECT_TRUE(model->validationMessages().empty());
    EXPECT_TRUE(hasFixedOrigin(app.catalog.descriptor(model->draft().providerID)));
}

TEST_F(ProfileEditorModelTest, LocationChangeClearsOnlyAcceptancesAndRestartsPrices)
{
    auto model = readyCloudDraft();
    main.runUntil([&] { return app.priceRefreshes == 1; });
    model->setLANRiskAccepted(true);  // no LAN origin for a cloud draft: stays empty
    ASSERT_EQ(model->cloudAccepted().size(), 2u);
    const auto credentials = model->cloudCredentials();
    model->selectExecutionLocation(models::ExecutionLocation::cloudService);  // the current one
    EXPECT_EQ(model->cloudAccepted().size(), 2u);
    model->selectExecutionLocation(models::ExecutionLocation::localService);
    EXPECT_TRUE(model->cloudAccepted().empty());
    EXPECT_EQ(model->cloudCredentials(), credentials);
    EXPECT_EQ(model->draft().endpointOriginText, "https://api.openai.com");
    model->selectExecutionLocation(models::ExecutionLocation::cloudService);
    EXPECT_TRUE(main.runUntil([&] { return app.priceRefreshes == 2; }));
}

TEST_F(ProfileEditorModelTest, UnregisteredProviderIsShownNotNormalized)
{
    auto draft = draftFor(providers::ProviderID{"retired.v0"}, models::ExecutionLocation::localService);
    draft.endpointOriginText = "http://127.0.0.1:9000";
    auto model = open(draft);
    EXPECT_EQ(model->draft(), draft);
    const auto rows = providerRows(app.services().editorProviderDescriptors(), draft.providerID, false);
    EXPECT_EQ(rows.back().label, "不受支援的舊供應者");
    EXPECT_EQ(locationRows(nullptr).size(), 2u);
    EXPECT_EQ(app.services().stageSupportMessage(draft.providerID, ModelStage::transcription),
              "此模型供應者不受目前版本支援。");
    model->selectProvider(draft.providerID);  // what the extra row delivers
    EXPECT_EQ(model->draft(), draft);
}

TEST_F(ProfileEditorModelTest, StageEditors)
{
    // Ollama: the placeholder, universal, no suggestions.
    auto local = open(draftFor(ollama, models::ExecutionLocation::localService));
    local->setStageEnabled(ModelStage::translation, true);
    EXPECT_EQ(local->modelID(ModelStage::translation), "");
    EXPECT_EQ(local->capabilityMode(ModelStage::translation), Mode::universal);
    EXPECT_FALSE(suggestionStatusLine(ollama, ModelStage::translation, ""));

    // Switching to 列舉 derives the text from the configuration, every time.
    local->setCapabilityMode(ModelStage::translation, Mode::enumerated);
    EXPECT_EQ(local->enumeratedCapabilityText(ModelStage::translation), "en→zh-Hant");
    local->setEnumeratedCapabilityText(ModelStage::translation, "en->ja, zh_Hant → en , fr, de→, a→b→c");
    EXPECT_EQ(local->enumeratedCapabilityText(ModelStage::translation), "en->ja, zh_Hant → en , fr, de→, a→b→c");
    EXPECT_EQ(local->draft().enumeratedCapabilityText(ModelStage::translation), "en→ja, zh-Hant→en");
    EXPECT_EQ(local->incompleteLanguagePairMessage(ModelStage::translation),
              "翻譯的語言配對未完成：fr、de→、a→b→c。請使用「來源→目標」格式。");
    local->setCapabilityMode(ModelStage::translation, Mode::universal);
    local->setCapabilityMode(ModelStage::translation, Mode::enumerated);
    EXPECT_EQ(local->enumeratedCapabilityText(ModelStage::translation), "en→zh-Hant");

    // Transcription sources: blanks dropped, "_" mended, a full-width comma does not separate.
    local->setCapabilityMode(ModelStage::transcription, Mode::enumerated);
    EXPECT_EQ(local->enumeratedCapabilityText(ModelStage::transcription), "en-US");
    local->setEnumeratedCapabilityText(ModelStage::transcription, "en, zh_Hant , , ja,");
    EXPECT_EQ(local->draft().enumeratedCapabilityText(ModelStage::transcription), "en, zh-Hant, ja");
    local->setEnumeratedCapabilityText(ModelStage::transcription, "en，ja");
    EXPECT_EQ(local->draft().enumeratedCapabilityText(ModelStage::transcription), "en，ja");
    local->setEnumeratedCapabilityText(ModelStage::transcription, "");
    EXPECT_EQ(local->enumeratedCapabilityText(ModelStage::transcription), "");
    EXPECT_EQ(local->draft().enumeratedCapabilityText(ModelStage::transcription), "");

    // A transcription model identifier drops a target language; the text is kept as typed.
    auto draft = local->draft();
    draft.stageConfigurations.at(ModelStage::transcription).targetLanguage = core::LanguageTag{"ja"};
    auto withTarget = open(draft);
    withTarget->setModelID(ModelStage::transcription, "Whisper ");
    EXPECT_EQ(withTarget->modelID(ModelStage::transcription), "Whisper ");
    EXPECT_FALSE(withTarget->draft().stageConfigurations.at(ModelStage::transcription).targetLanguage);

    // Off and on again starts over.
    local->setModelID(ModelStage::translation, "qwen");
    local->setStageEnabled(ModelStage::translation, false);
    local->setStageEnabled(ModelStage::translation, true);
    EXPECT_EQ(local->modelID(ModelStage::translation), "");
    EXPECT_FALSE(local->enumeratedCapabilityDraftText().contains(ModelStage::translation));

    // OpenAI starts from its first suggestion, read-only capability.
    auto cloud = open(ProfileDraft::makeNew());
    cloud->selectProvider(openAI);
    EXPECT_EQ(cloud->modelID(ModelStage::transcription), suggestionModelIDs(openAI, ModelStage::transcription).front());
    EXPECT_EQ(builtInCapabilitySummary(openAI, ModelStage::transcription, cloud->modelID(ModelStage::transcription)),
              "多語言（100 種）");

    // Gemini cannot transcribe: its switch carries the message.
    EXPECT_EQ(app.services().stageSupportMessage(gemini, ModelStage::transcription),
              "Google Gemini 第一版不支援語音識別。");
}

TEST_F(ProfileEditorModelTest, NonCloudSaveAndLANConsent)
{
    auto model = open(draftFor(providers::ProviderID{"openai-compatible.v1"}, models::ExecutionLocation::localService));
    model->setDisplayName("NAS");
    model->setModelID(ModelStage::transcription, "whisper");
    model->setEndpointOriginText("http://192.168.1.20:8080");
    ASSERT_TRUE(model->lanHTTPConsentOrigin());

    // Tick, change the port, save: refused, nothing written.
    model->setLANRiskAccepted(true);
    model->setEndpointOriginText("http://192.168.1.20:8081");
    EXPECT_FALSE(model->isLANRiskAccepted());
    model->save();
    EXPECT_EQ(model->validationMessages(), std::vector<std::string>{std::string(lanConsentRequiredMessage)});
    EXPECT_TRUE(app.lanConsents.empty());
    EXPECT_TRUE(app.committedDrafts.empty());

    // A failed record stops before the profile.
    model->setLANRiskAccepted(true);
    app.lanRecordThrows = true;
    model->save();
    EXPECT_EQ(model->validationMessages(), std::vector<std::string>{std::string(lanConsentFailedMessage)});
    EXPECT_TRUE(app.committedDrafts.empty());

    // Recorded once, then the profile; the sheet closes.
    app.lanRecordThrows = false;
    model->save();
    EXPECT_EQ(app.lanConsents.size(), 1u);
    EXPECT_EQ(app.committedDrafts.size(), 1u);
    EXPECT_TRUE(model->isDismissed());

    // A stored consent needs no tick and records nothing more.
    auto again = open(model->draft());
    EXPECT_TRUE(again->hasActiveLANConsent(*again->lanHTTPConsentOrigin()));
    again->save();
    EXPECT_EQ(app.lanConsents.size(), 1u);
    EXPECT_EQ(app.committedDrafts.size(), 2u);

    // The store's conflict and any other error.
    auto conflicted = open(model->draft());
    app.commitError = models::ModelProfileStoreError::profileRevisionConflict;
    conflicted->save();
    EXPECT_EQ(conflicted->validationMessages(), std::vector<std::string>{std::string(editedElsewhereSaveMessage)});
    EXPECT_FALSE(conflicted->isDismissed());
    app.commitError = models::ModelProfileStoreError::profileNotFound;
    conflicted->save();
    EXPECT_EQ(conflicted->validationMessages(), std::vector<std::string>{std::string(editedElsewhereSaveMessage)});
}

TEST_F(ProfileEditorModelTest, CloudSaveRefusals)
{
    struct Case {
        std::string name;
        std::function<void(ProfileEditorModel&)> edit;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"no acceptance", [](auto& m) { m.setDisclosureAccepted(ModelStage::transcription, false); }, messageA},
        {"stale after a model change", [](auto& m) { m.setModelID(ModelStage::translation, "gpt-x"); }, messageA},
        {"keep without a stored key",
         [](auto& m) {
             m.setCredentialDraft(ModelStage::translation, {false, Selection::keep, nullptr});
         },
         messageB},
        {"spaces only",
         [](auto& m) {
             consent::CloudStageCredentialDraft blank;
             blank.setSecretText("  \n ");
             m.setCredentialDraft(ModelStage::transcription, blank);
         },
         messageB},
        {"remove",
         [](auto& m) {
             m.setCredentialDraft(ModelStage::translation, {true, Selection::remove, nullptr});
         },
         messageC},
        {"authority not ready", [this](auto&) { app.authorityReady = false; }, messageD},
    };
    for (const auto& c : cases) {
        app.authorityReady = true;
        app.sent.clear();
        app.released.clear();
        auto model = readyCloudDraft();
        c.edit(*model);
        model->save();
        settle(model->commitTask());
        EXPECT_EQ(model->validationMessages(), std::vector<std::string>{std::string(c.message)}) << c.name;
        EXPECT_TRUE(app.sent.empty()) << c.name;  // nothing for either stage
        EXPECT_FALSE(model->isCommitting()) << c.name;
        EXPECT_EQ(app.released.size(), 1u) << c.name;
        EXPECT_FALSE(model->validationIntentID()) << c.name;
    }
}

TEST_F(ProfileEditorModelTest, CloudSaveSendsUntrimmedKeyAndPinnedConsents)
{
    auto model = readyCloudDraft();
    const auto acceptance = model->cloudAccepted().at(ModelStage::translation);
    model->save();
    EXPECT_TRUE(model->isCommitting());
    EXPECT_TRUE(model->refusesInteractiveDismissal());
    model->save();  // ignored while committing
    settle(model->commitTask());
    ASSERT_EQ(app.begunIntents.size(), 1u);
    ASSERT_EQ(app.sent.size(), 1u);
    const auto& requests = app.sent.front();
    ASSERT_EQ(requests.size(), 2u);
    const auto* secret = requests.at(ModelStage::transcription).credential.secret();
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ((*secret)->text(), " sk-test ");
    const auto& pinned = *requests.at(ModelStage::translation).draftConsent;
    EXPECT_EQ(pinned.stage, ModelStage::translation);
    EXPECT_EQ(pinned.proposedRevision, 1);
    EXPECT_EQ(pinned.modelID, acceptance.identity.configurationFingerprint.modelID);
    EXPECT_EQ(pinned.contentDataClasses, std::set{consent::CloudDataClass::finalTranscript});
    EXPECT_EQ(pinned.draftConsentAcceptedAt, acceptance.acceptedAt);
    EXPECT_FALSE(pinned.consumedAt);
    EXPECT_TRUE(model->isDismissed());
    EXPECT_EQ(app.completed, std::vector{*app.nextIntent});
    EXPECT_TRUE(app.released.empty());
}

// A save the service refused for the current direction offers the directions it serves; one of
// them is used, saved in and, once committed, the profile selected for the stage.
TEST_F(ProfileEditorModelTest, ASaveRefusedForTheDirectionOffersTheServicesDirections)
{
    auto model = readyCloudDraft();
    const core::LanguageDirection enHant{{"en"}, {"zh-Hant"}};
    app.outcome = Outcome::availabilityFailed(ModelStage::translation,
                                              models::DirectionRefusal{app.direction, {{{"ja"}, {"zh-Hant"}}, enHant}});
    model->save();
    settle(model->commitTask());
    EXPECT_FALSE(model->isDismissed());
    EXPECT_EQ(model->validationMessages(),
              std::vector<std::string>{
                  "翻譯：服務不提供英文 → 西班牙文，只提供日文 → 繁體中文、英文 → 繁體中文。"
                  "請改用服務提供的語言方向後再儲存，或改選其他模型。（安全錯誤碼：capabilityMismatch）"});
    ASSERT_EQ(model->directionChoices().size(), 2u);
    EXPECT_EQ(model->directionChoices()[0].title, "改用英文 → 繁體中文並儲存");
    EXPECT_EQ(model->directionChoices()[1].title, "改用日文 → 繁體中文並儲存");
    EXPECT_TRUE(app.selected.empty());

    app.outcome = Outcome::committed({});
    model->saveInDirection(model->directionChoices()[0]);
    settle(model->commitTask());
    EXPECT_EQ(app.direction, enHant);
    EXPECT_EQ(app.sent.size(), 2u);
    EXPECT_TRUE(model->isDismissed());
    EXPECT_TRUE(model->directionChoices().empty());
    EXPECT_EQ(app.selected,
              (std::vector<std::pair<models::ModelProfileID, ModelStage>>{
                  {model->draft().profileID, ModelStage::translation}}));
}

// The save in the offered direction fails (a wrong key, no network, a cancelled consent, or the
// service refusing its own direction): the person is left in the direction they had, told why, and
// nothing is selected. A direction the speech stage cannot hear here is not offered.
TEST_F(ProfileEditorModelTest, ASaveInAnOfferedDirectionThatFailsLeavesTheDirectionThePersonHad)
{
    const core::LanguageDirection enEs = app.direction;
    const core::LanguageDirection enHant{{"en"}, {"zh-Hant"}};
    const core::LanguageDirection jaHant{{"ja"}, {"zh-Hant"}};
    const struct Case {
        const char* name;
        Outcome second;
        const char* message;
    } cases[] = {
        {"a wrong key",
         Outcome::availabilityFailed(ModelStage::translation, providers::ModelProviderFailureCode::authentication),
         "authentication"},
        {"the service refuses its own direction",
         Outcome::availabilityFailed(ModelStage::translation, models::DirectionRefusal{enHant, {jaHant}}),
         "capabilityMismatch"},
        {"the save failed", Outcome::commitFailed(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.direction = enEs;
        app.selected.clear();
        auto model = readyCloudDraft();
        app.canCaption = [&](const core::LanguageDirection& direction, ModelStage) {
            return direction.source.rawValue == "en";
        };
        app.outcome =
            Outcome::availabilityFailed(ModelStage::translation, models::DirectionRefusal{enEs, {jaHant, enHant}});
        model->save();
        settle(model->commitTask());
        ASSERT_EQ(model->directionChoices().size(), 1u) << "日文 → 繁體中文 cannot be heard here";
        EXPECT_EQ(model->directionChoices()[0].title, "改用英文 → 繁體中文並儲存");

        std::vector<core::LanguageDirection> committedIn;
        app.outcome = c.second;
        app.onCommit = [&] { committedIn.push_back(app.direction); };
        model->saveInDirection(model->directionChoices()[0]);
        settle(model->commitTask());
        app.onCommit = nullptr;
        EXPECT_EQ(committedIn, std::vector{enHant}) << "the save ran in the offered direction";
        EXPECT_EQ(app.direction, enEs);
        EXPECT_FALSE(model->isDismissed());
        EXPECT_TRUE(app.selected.empty());
        ASSERT_FALSE(model->validationMessages().empty());
        EXPECT_NE(model->validationMessages()[0].find(c.message), std::string::npos) << model->validationMessages()[0];
    }
    app.canCaption = nullptr;
}

TEST_F(ProfileEditorModelTest, CloudSaveBeforeAnIntent)
{
    auto model = readyCloudDraft();
    app.nextIntent.reset();
    model->save();
    EXPECT_EQ(model->validationMessages(), std::vector<std::string>{std::string(cleanupPendingMessage)});
    EXPECT_FALSE(model->isCommitting());
    EXPECT_FALSE(model->commitTask());
    // A cleanup the keyring stopped says so, and what to do.
    app.keyringProblem = KeyringProblem::lockedOrUnresponsive;
    model->save();
    EXPECT_EQ(
        model->validationMessages(),
        std::vector<std::string>{"系統金鑰圈已鎖定或沒有回應，雲端模型暫時無法儲存。請解鎖金鑰圈後重新開啟本程式。"});
    EXPECT_FALSE(model->isCommitting());

    auto empty = readyCloudDraft();
    empty->setStageEnabled(ModelStage::transcription, false);
    empty->setStageEnabled(ModelStage::translation, false);
    app.begunIntents.clear();
    empty->save();
    EXPECT_EQ(empty->validationMessages(), std::vector<std::string>{std::string(noStageMessage)});
    EXPECT_TRUE(app.begunIntents.empty());
}

TEST_F(ProfileEditorModelTest, CancelledSaves)
{
    // Another action retired the intent: the sheet says so instead of looking saved.
    app.outcome = Outcome::cancelled();
    auto retired = readyCloudDraft();
    retired->save();
    settle(retired->commitTask());
    EXPECT_EQ(retired->validationMessages(), std::vector<std::string>{std::string(cloudCommitFailedMessage)});
    EXPECT_FALSE(retired->isDismissed());

    // The user's own cancel: nothing shown, the intent released twice, the closing step runs after
    // the sheet has let go of the model.
    app.outcome.reset();
    app.released.clear();
    app.sent.clear();
    auto model = readyCloudDraft();
    model->save();
    main.runUntil([&] { return !app.sent.empty(); });
    const auto task = *model->commitTask();
    std::weak_ptr<ProfileEditorModel> weak = model;
    model->cancel();
    EXPECT_TRUE(model->isDismissed());
    EXPECT_TRUE(model->draft().isDiscarded);
    EXPECT_EQ(app.released.size(), 1u);
    model->releaseValidationIntent();  // the sheet hiding: nothing more
    EXPECT_EQ(app.released.size(), 1u);
    model.reset();
    EXPECT_FALSE(weak.expired());  // the task holds it
    ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(app.released.size(), 2u);
    EXPECT_EQ(app.released[0], app.released[1]);
    main.runUntil([&] { return weak.expired(); });
    EXPECT_TRUE(weak.expired());

    // Cancelled before its task ran: the closing step still runs, once.
    app.released.clear();
    app.sent.clear();
    auto early = readyCloudDraft();
    early->save();
    early->cancel();
    EXPECT_FALSE(early->isCommitting());
    EXPECT_EQ(app.released.size(), 1u);
    EXPECT_FALSE(early->validationIntentID());
    settle(early->commitTask());
    EXPECT_TRUE(app.sent.empty());
    EXPECT_EQ(app.released.size(), 1u);
}

TEST_F(ProfileEditorModelTest, Recheck)
{
    auto stored = draftFor(ollama, models::ExecutionLocation::localService);
    stored.baseRevision = 3;
    stored.stageConfigurations.at(ModelStage::transcription).modelID = "whisper";
    auto profile = models::profileFromDraft(stored, Date{});
    profile.stageConfigurations.at(ModelStage::transcription).capabilityFingerprint = "checked";
    profile.stageConfigurations.at(ModelStage::transcription).protocolVersion = "2.0";

    profile.revision = 4;
    app.recheckOutcome = models::LocalAvailabilityCheckOutcome::committed(profile);
    auto model = open(stored);
    model->recheckAvailability();
    EXPECT_TRUE(model->isCheckingAvailability());
    settle(model->localCheckTask());
    EXPECT_FALSE(model->isCheckingAvailability());
    EXPECT_EQ(model->draft().baseRevision, 4);
    EXPECT_EQ(model->draft().stageConfigurations.at(ModelStage::transcription).capabilityFingerprint, "checked");
    EXPECT_EQ(model->draft().stageConfigurations.at(ModelStage::transcription).protocolVersion, "2.0");
    EXPECT_TRUE(model->validationMessages().empty());

    // A stage whose model was edited meanwhile keeps its own values: the check's newer ones belong
    // to the model it checked.
    profile.revision = 5;
    profile.stageConfigurations.at(ModelStage::transcription).capabilityFingerprint = "rechecked";
    profile.stageConfigurations.at(ModelStage::transcription).protocolVersion = "2.1";
    app.recheckOutcome = models::LocalAvailabilityCheckOutcome::committed(profile);
    auto edited = open(model->draft());
    edited->setModelID(ModelStage::transcription, "whisper-large");
    const auto own = edited->draft().stageConfigurations.at(ModelStage::transcription);
    ASSERT_NE(own.capabilityFingerprint, "rechecked");
    edited->recheckAvailability();
    settle(edited->localCheckTask());
    EXPECT_EQ(edited->draft().baseRevision, 5);
    const auto& kept = edited->draft().stageConfigurations.at(ModelStage::transcription);
    EXPECT_EQ(kept.modelID, "whisper-large");
    EXPECT_EQ(kept.capabilityFingerprint, own.capabilityFingerprint);
    EXPECT_EQ(kept.protocolVersion, own.protocolVersion);

    profile.revision = 7;  // base + 2
    app.recheckOutcome = models::LocalAvailabilityCheckOutcome::committed(profile);
    auto late = open(edited->draft());
    late->recheckAvailability();
    settle(late->localCheckTask());
    EXPECT_EQ(late->validationMessages(), std::vector<std::string>{std::string(editedElsewhereCheckMessage)});
    EXPECT_EQ(late->draft().baseRevision, 5);
}

TEST_F(ProfileEditorModelTest, AcceptanceAndCredentialBindings)
{
    auto model = readyCloudDraft();
    EXPECT_TRUE(model->isDisclosureAccepted(ModelStage::transcription));
    model->setModelID(ModelStage::transcription, "gpt-other");
    EXPECT_FALSE(model->isDisclosureAccepted(ModelStage::transcription));
    EXPECT_TRUE(model->cloudAccepted().contains(ModelStage::transcription));  // stored, but stale

    // Tick, untick, tick: a new acceptance each time.
    int time = 0;
    auto services = app.services();
    services.now = [&time] { return Date{double(++time)}; };
    auto timed = ProfileEditorModel::make(services, model->draft());
    timed->setDisclosureAccepted(ModelStage::translation, true);
    const auto first = timed->cloudAccepted().at(ModelStage::translation).acceptedAt;
    timed->setDisclosureAccepted(ModelStage::translation, false);
    EXPECT_FALSE(timed->cloudAccepted().contains(ModelStage::translation));
    timed->setDisclosureAccepted(ModelStage::translation, true);
    EXPECT_GT(timed->cloudAccepted().at(ModelStage::translation).acceptedAt, first);

    // Without a coordinator nothing can be accepted.
    app.coordinator = false;
    auto none = open(model->draft());
    EXPECT_FALSE(none->disclosure(ModelStage::transcription));
    none->setDisclosureAccepted(ModelStage::transcription, true);
    EXPECT_TRUE(none->cloudAccepted().empty());

    // Credentials derive from the stored reference.
    auto stored = model->draft();
    stored.credentialReferences[ModelStage::translation].hasCredential = true;
    auto saved = open(stored);
    EXPECT_EQ(saved->credentialDraft(ModelStage::translation),
              (consent::CloudStageCredentialDraft{true, Selection::keep, nullptr}));
    EXPECT_EQ(saved->credentialDraft(ModelStage::transcription),
              (consent::CloudStageCredentialDraft{false, Selection::replace, nullptr}));
    EXPECT_FALSE(saved->credentialDoesNotOpen(ModelStage::translation));

    // A saved key that does not open on this login is no key to keep: it is asked for again.
    auto keyServices = app.services();
    const auto unopenable = stored.credentialReferences[ModelStage::translation].credentialID.rawValue;
    keyServices.keyDoesNotOpen = [unopenable](const platform::Uuid& key) { return key == unopenable; };
    auto away = ProfileEditorModel::make(keyServices, stored);
    EXPECT_TRUE(away->credentialDoesNotOpen(ModelStage::translation));
    EXPECT_FALSE(away->credentialDoesNotOpen(ModelStage::transcription)) << "a stage without a key";
    EXPECT_EQ(away->credentialDraft(ModelStage::translation),
              (consent::CloudStageCredentialDraft{true, Selection::replace, nullptr}));

    // Closing wipes typed keys.
    model->clearSecrets();
    EXPECT_FALSE(model->cloudCredentials().at(ModelStage::transcription).hasSecretInput());
}

TEST_F(ProfileEditorModelTest, Withdrawal)
{
    auto draft = draftFor(openAI, models::ExecutionLocation::cloudService);
    app.activeCloudConsent = true;
    EXPECT_FALSE(open(draft)->consentRevocation(ModelStage::transcription));  // never saved
    draft.baseRevision = 2;
    app.activeCloudConsent = false;
    EXPECT_FALSE(open(draft)->consentRevocation(ModelStage::transcription));
    app.activeCloudConsent = true;
    app.sessionUsesStage = true;
    auto model = open(draft);
    const auto offer = model->consentRevocation(ModelStage::transcription);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->requiresStop);
    model->withdrawCloudConsent(ModelStage::transcription);
    EXPECT_EQ(app.revocationSteps, std::vector<std::string>{"begin"});  // at once
    settle(model->withdrawalTask());
    EXPECT_EQ(app.revocationSteps, (std::vector<std::string>{"begin", "revoke", "end"}));
    EXPECT_TRUE(model->isDismissed());
}

TEST_F(ProfileEditorModelTest, ObserversHearEachEditOnce)
{
    auto model = open(draftFor(ollama, models::ExecutionLocation::localService));
    int draftChanges = 0;
    auto subscription = model->registrar().observe({ProfileEditorProperty::draft}, [&](auto) { ++draftChanges; });
    model->setModelID(ModelStage::transcription, "a");
    model->setModelID(ModelStage::transcription, "a");
    model->setEnumeratedCapabilityText(ModelStage::transcription, "en");
    EXPECT_EQ(draftChanges, 2);
}

}  // namespace
}  // namespace velmora::state::editor
