// The profile editor sheet and the cloud consent view in fixture states, over a scripted
// application (no store or coordinator runs).

#include "app/qt_main_executor.hpp"
#include "app/shots/shot_registry.hpp"
#include "state/presentation/profile_editor/profile_editor_model.hpp"
#include "state/presentation/profile_editor/profile_editor_texts.hpp"
#include "ui/profile_editor/cloud_consent_view.hpp"
#include "ui/profile_editor/model_id_combo_box.hpp"
#include "ui/profile_editor/profile_editor_sheet.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace velmora::shots {

namespace {

using models::ModelStage;
using models::ProfileDraft;
namespace editor = state::editor;

const providers::ProviderID openAI{"openai.official.v1"};
const providers::ProviderID gemini{"google.gemini.official.v1"};
const providers::ProviderID ollama{"ollama.native.v1"};
const providers::ProviderID compatible{"openai-compatible.v1"};
const providers::ProviderID external{"velmora.external-compatible.v1"};

// 2026-08-16 14:03:20 in Taipei.
const Date fixtureNow = Date::fromUnixSeconds(1787292200);

struct Fixture {
    providers::ProviderDescriptorCatalog catalog = providers::ProviderDescriptorCatalog::builtIn();
    bool capturing = false;
    bool authorityReady = true;
    bool activeConsent = false;
    bool sessionUsesStage = false;
    // The saved keys do not open on this login (another login's folder, the sealing key removed).
    bool keysDoNotOpen = false;
    std::vector<providers::ValidatedProviderOrigin> lanConsents;
    std::vector<state::CloudConsentDisplaySummary> consents;
    bool refreshing = false;
    bool hangCommit = false;
    std::optional<state::KeyringProblem> keyringProblem;
    std::optional<models::CloudProfileCommitOutcome> commitAnswer;  // what 儲存 ends in, at once

    editor::ProfileEditorServices services(runtime::Executor main)
    {
        editor::ProfileEditorServices s;
        s.main = std::move(main);
        s.now = [] { return fixtureNow; };
        // English → Spanish on this machine, whose speech recognition hears English only.
        s.languageDirection = [] { return core::LanguageDirection{{"en"}, {"es"}}; };
        s.directionCanCaption = [](const core::LanguageDirection& direction, ModelStage) {
            return direction.source.rawValue == "en";
        };
        s.editorProviderDescriptors = [this] {
            std::vector<providers::ModelProviderDescriptor> list;
            for (const auto& id : {openAI, gemini, ollama, compatible, external})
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
                return d->displayName + " 第一版不支援" + std::string(editor::stageWord(stage)) + "。";
            return std::nullopt;
        };
        s.validationCatalog = [this]() -> const providers::ProviderDescriptorCatalog& { return catalog; };
        s.isCapturing = [this] { return capturing; };
        s.cloudRequestAuthorityReady = [this] { return authorityReady; };
        s.keyDoesNotOpen = [this](const platform::Uuid&) { return keysDoNotOpen; };
        s.hasCommitCoordinator = [] { return true; };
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
            disclosure.disclosureVersion = identity.disclosureVersion;
            disclosure.metadataClasses = models::orderedClasses(identity.metadataClasses);
            disclosure.contentDataClasses = models::orderedClasses(identity.contentDataClasses);
            return disclosure;
        };
        s.cloudConsentSummaries = [this](const ProfileDraft&, ModelStage stage) {
            std::vector<state::CloudConsentDisplaySummary> list;
            for (const auto& c : consents)
                if (c.stage == stage)
                    list.push_back(c);
            return list;
        };
        s.hasActiveCloudConsent = [this](const models::ModelProfileID&, ModelStage) { return activeConsent; };
        s.runningSessionUsesCloudStage = [this](const models::ModelProfileID&, ModelStage) { return sessionUsesStage; };
        s.beginCloudConsentRevocation = [](const models::ModelProfileID&, ModelStage) {};
        s.revokeCloudConsent = [](models::ModelProfileID, ModelStage) -> runtime::Awaitable<void> { co_return; };
        s.hasActiveLANConsent = [this](const providers::ValidatedProviderOrigin& origin, Date) {
            return std::ranges::find(lanConsents, origin) != lanConsents.end();
        };
        s.recordLANHTTPConsent = [](const providers::ValidatedProviderOrigin&) {};
        s.commitProfileDraft = [](const ProfileDraft& draft) { return models::profileFromDraft(draft, fixtureNow); };
        // As the application: no intent before the start-up clean-up has completed.
        s.beginCloudValidationIntent = [this](const models::ModelProfileID&,
                                              const std::set<ModelStage>&) -> std::optional<platform::Uuid> {
            if (!authorityReady)
                return std::nullopt;
            return platform::randomUuid();
        };
        s.cloudCleanupKeyringProblem = [this] { return keyringProblem; };
        s.commitCloudProfile = [this](ProfileDraft, models::CloudStageCommitRequests,
                                      platform::Uuid) -> runtime::Awaitable<models::CloudProfileCommitOutcome> {
            if (commitAnswer)
                co_return *commitAnswer;
            // Otherwise it never answers within a shot: the sheet stays in its saving state.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return models::CloudProfileCommitOutcome::cancelled();
        };
        s.completeCloudValidationIntent = [](const platform::Uuid&) {};
        s.releaseCloudValidationConsents = [](const platform::Uuid&) {};
        s.recheckLocalProfile = [](models::ModelProfileID, std::optional<std::int64_t>)
            -> runtime::Awaitable<std::optional<models::LocalAvailabilityCheckOutcome>> { co_return std::nullopt; };
        s.draftPricingSummary = [this](const ProfileDraft& draft,
                                       ModelStage stage) -> std::optional<usage::ModelPricingDisplaySummary> {
            if (draft.executionLocation != models::ExecutionLocation::cloudService ||
                !draft.stageConfigurations.contains(stage))
                return std::nullopt;
            usage::ModelPricingDisplaySummary summary;
            summary.profileID = draft.profileID;
            summary.stage = stage;
            summary.providerID = draft.providerID;
            summary.modelID = draft.stageConfigurations.at(stage).modelID;
            summary.sourceURL = "https://github.com/BerriAI/litellm/blob/main/model_prices_and_context_window.json";
            summary.isRefreshing = refreshing;
            summary.dataDate = fixtureNow.adding(-86400 * 3);
            summary.lastSuccessfulRefreshAt = fixtureNow.adding(-3600);
            if (stage == ModelStage::transcription) {
                summary.state = usage::PricingDisplayState::freshValid;
                summary.rows = {
                    {usage::PricingMetric::inputTokens, usage::PricingUnit::usdPerMillionAudioTokens,
                     usage::PricingCondition::standard, usage::Decimal("3")},
                    {usage::PricingMetric::outputTokens, usage::PricingUnit::usdPerMillionTokens,
                     usage::PricingCondition::standard, usage::Decimal("5")},
                };
            } else {
                summary.state = usage::PricingDisplayState::noMatchingRecord;
            }
            return summary;
        };
        s.refreshPricing = []() -> runtime::Awaitable<void> { co_return; };
        return s;
    }
};

ProfileDraft draftFor(const providers::ProviderID& provider, models::ExecutionLocation location, std::string origin)
{
    auto draft = ProfileDraft::makeNew();
    draft.providerID = provider;
    draft.executionLocation = location;
    draft.endpointOriginText = std::move(origin);
    return draft;
}

int save(QWidget& window, const std::filesystem::path& output, bool fromScreen)
{
    for (int turn = 0; turn < 5; ++turn)
        QApplication::processEvents();
    QPixmap pixmap;
    if (fromScreen) {
        // Popups are windows of their own: take the screen's pixels where the sheet is.
        const QRect frame = window.frameGeometry();
        pixmap = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    } else {
        pixmap = window.grab();
    }
    if (!pixmap.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "velmora-dev shot: cannot write {}\n", output.string());
        return 1;
    }
    return 0;
}

// The whole form in one picture: the sheet as tall as its content.
void fitToContent(ui::ProfileEditorSheet& sheet)
{
    for (int turn = 0; turn < 3; ++turn)
        QApplication::processEvents();
    auto* scroll = sheet.findChild<QScrollArea*>();
    int content = scroll && scroll->widget() ? scroll->widget()->sizeHint().height() : 760;
    // The messages stand beside 儲存, below the scrolled form.
    if (auto* messages = sheet.findChild<QWidget*>(QStringLiteral("settings.modelEditor.messages"));
        messages && !messages->isHidden())
        content += messages->sizeHint().height();
    sheet.resize(640, std::clamp(content + 80, 500, 2600));
}

int renderEditor(std::string_view state, const std::filesystem::path& output)
{
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
    auto main = app::bindMainExecutorToQt(*qApp);
    Fixture fixture;
    ProfileDraft draft = ProfileDraft::makeNew();
    std::function<void(editor::ProfileEditorModel&)> act;
    bool fromScreen = false;
    // As the person sees the sheet, not as tall as its content.
    bool atSheetSize = false;

    const auto cloudReady = [](editor::ProfileEditorModel& model) {
        model.setStageEnabled(ModelStage::translation, true);
        for (auto stage : model.enabledStages()) {
            model.setDisclosureAccepted(stage, true);
            auto credential = model.credentialDraft(stage);
            credential.setSecretText("sk-shot-0000");
            model.setCredentialDraft(stage, credential);
        }
    };

    if (state == "new-blank") {
        draft.endpointOriginText.clear();
    } else if (state == "ollama-local") {
        draft = draftFor(ollama, models::ExecutionLocation::localService, "http://localhost:11434");
        draft.displayName = "本機 Ollama";
        draft.baseRevision = 2;
        draft.stageConfigurations.at(ModelStage::transcription).modelID = "llama-fake:1b";
        act = [](auto& model) {
            model.setStageEnabled(ModelStage::translation, true);
            model.setModelID(ModelStage::translation, "qwen2.5:7b");
            model.setCapabilityMode(ModelStage::translation, editor::ProfileEditorModel::CapabilityMode::enumerated);
        };
    } else if (state == "compatible-lan" || state == "lan-agreed") {
        draft = draftFor(compatible, models::ExecutionLocation::localService, "http://192.168.1.20:8080");
        draft.displayName = "NAS 上的服務";
        draft.stageConfigurations.at(ModelStage::transcription).modelID = "whisper-large-v3";
        if (state == "lan-agreed")
            fixture.lanConsents.push_back(*providers::ValidatedProviderOrigin::fromURL("http://192.168.1.20:8080"));
        else
            act = [](auto& model) { model.setLANRiskAccepted(true); };
    } else if (state == "cloud-at-sheet-size") {
        // A new draft switched to OpenAI, at the sheet's own size: the key to type and the
        // acceptance come into sight.
        draft.displayName = "OpenAI 雲端";
        act = [](auto& model) { model.selectProvider(openAI); };
        atSheetSize = true;
    } else if (state == "openai-cloud" || state == "cloud-saving" || state == "cleanup-pending" ||
               state == "combo-open" || state == "keyring-locked-save" || state == "keyring-missing" ||
               state == "keyring-not-made") {
        draft.displayName = "OpenAI 雲端";
        // As the user gets there: a new draft switched to OpenAI.
        act = [cloudReady](auto& model) {
            model.selectProvider(openAI);
            cloudReady(model);
        };
        if (state == "cloud-saving")
            act = [cloudReady](auto& model) {
                model.selectProvider(openAI);
                cloudReady(model);
                model.save();
            };
        if (state == "combo-open")
            act = [](auto& model) { model.selectProvider(openAI); };
        if (state == "cleanup-pending")
            fixture.authorityReady = false;
        // 儲存 on a keyring that is locked while Velmora runs.
        if (state == "keyring-locked-save") {
            fixture.commitAnswer = models::CloudProfileCommitOutcome::commitFailed(
                platform::keychain::KeychainFailureCause::lockedOrUnresponsive);
            act = [cloudReady](auto& model) {
                model.selectProvider(openAI);
                cloudReady(model);
                model.save();
            };
        }
        // 儲存 whose keyring asked to make a new keyring, and the person cancelled that dialog.
        if (state == "keyring-not-made") {
            fixture.commitAnswer =
                models::CloudProfileCommitOutcome::commitFailed(platform::keychain::KeychainFailureCause::notMade);
            act = [cloudReady](auto& model) {
                model.selectProvider(openAI);
                cloudReady(model);
                model.save();
            };
        }
        // 儲存 where the start-up clean-up found no Secret Service.
        if (state == "keyring-missing") {
            fixture.authorityReady = false;
            fixture.keyringProblem = state::KeyringProblem::missing;
            act = [cloudReady](auto& model) {
                model.selectProvider(openAI);
                cloudReady(model);
                model.save();
            };
        }
        fixture.refreshing = state == "openai-cloud";
        fromScreen = state == "combo-open";
    } else if (state == "cloud-existing-key" || state == "withdraw-requires-stop" || state == "key-does-not-open") {
        fixture.keysDoNotOpen = state == "key-does-not-open";
        draft = draftFor(openAI, models::ExecutionLocation::cloudService, "");
        draft.displayName = "OpenAI 雲端";
        draft.baseRevision = 3;
        draft.setStage(ModelStage::translation, true);
        for (auto stage : {ModelStage::transcription, ModelStage::translation}) {
            if (const auto* d = fixture.catalog.descriptor(openAI))
                if (auto configuration = d->defaultStageConfiguration(stage))
                    draft.stageConfigurations.insert_or_assign(stage, *configuration);
            draft.credentialReferences[stage] = {models::CredentialID{}, models::CredentialKind::none, true,
                                                 fixtureNow};
        }
        state::CloudConsentDisplaySummary record;
        record.profileID = draft.profileID;
        record.profileRevision = 3;
        record.stage = ModelStage::transcription;
        record.providerID = openAI;
        record.providerDisplayName = "OpenAI";
        record.modelID = draft.stageConfigurations.at(ModelStage::transcription).modelID;
        record.boundarySummary = "雲端服務";
        record.dataClasses = {consent::CloudDataClass::audio};
        record.scope = consent::CloudConsentScope::active;
        record.acceptedAt = fixtureNow;
        record.committedAt = fixtureNow;
        fixture.consents.push_back(record);
        fixture.activeConsent = true;
        if (state == "withdraw-requires-stop") {
            fixture.sessionUsesStage = true;
            fixture.capturing = true;
        } else {
            act = [](auto& model) {
                model.setCredentialDraft(ModelStage::translation,
                                         {true, consent::CloudCredentialSelection::remove, nullptr});
            };
        }
    } else if (state == "gemini") {
        draft = draftFor(gemini, models::ExecutionLocation::cloudService, "");
        draft.displayName = "Gemini 翻譯";
        draft.stageConfigurations.clear();
        act = [](auto& model) {
            model.setStageEnabled(ModelStage::translation, true);
            model.setModelID(ModelStage::translation, "gemini-3.1-pro-preview");
        };
    } else if (state == "legacy-provider") {
        draft = draftFor(providers::ProviderID{"legacy.whisper-server.v0"}, models::ExecutionLocation::localService,
                         "http://127.0.0.1:9000");
        draft.displayName = "舊的語音服務";
        draft.baseRevision = 5;
        draft.stageConfigurations.at(ModelStage::transcription).modelID = "whisper-1";
    } else if (state == "validation-messages") {
        draft = draftFor(ollama, models::ExecutionLocation::localService, "http://192.168.1.20:11434");
        act = [](auto& model) {
            model.setStageEnabled(ModelStage::translation, true);
            model.setModelID(ModelStage::translation, "qwen2.5:7b");
            model.setCapabilityMode(ModelStage::translation, editor::ProfileEditorModel::CapabilityMode::enumerated);
            model.setEnumeratedCapabilityText(ModelStage::translation, "en→zh-Hant, fr, ja");
            model.save();
        };
    } else if (state == "direction-refused") {
        // 儲存 from English → Spanish on a service that translates English into Traditional
        // Chinese only: the refusal and the offered direction beside 儲存, at the sheet's size.
        draft = draftFor(external, models::ExecutionLocation::cloudService, "https://mt.example.com");
        draft.displayName = "中文翻譯服務";
        draft.stageConfigurations.clear();
        fixture.commitAnswer = models::CloudProfileCommitOutcome::availabilityFailed(
            ModelStage::translation,
            models::DirectionRefusal{{{"en"}, {"es"}}, {{{"en"}, {"zh-Hant"}}, {{"ja"}, {"zh-Hant"}}}});
        act = [](auto& model) {
            model.setStageEnabled(ModelStage::transcription, false);
            model.setStageEnabled(ModelStage::translation, true);
            model.setModelID(ModelStage::translation, "mt-zh-hant-1");
            model.setDisclosureAccepted(ModelStage::translation, true);
            auto credential = model.credentialDraft(ModelStage::translation);
            credential.setSecretText("sk-shot-0000");
            model.setCredentialDraft(ModelStage::translation, credential);
            model.save();
        };
        atSheetSize = true;
    } else {
        fmt::print(stderr, "velmora-dev shot: unknown profile-editor state {}\n", state);
        return 2;
    }

    auto model = editor::ProfileEditorModel::make(fixture.services(main), std::move(draft));
    ui::ProfileEditorSheet sheet(model, nullptr, nullptr);
    sheet.show();
    QApplication::processEvents();
    if (act)
        act(*model);
    // A save that answers at once does so on the main executor: let it land before the fit.
    for (int turn = 0; turn < 5; ++turn)
        QApplication::processEvents();
    sheet.refresh();
    if (atSheetSize)
        sheet.resize(620, 760);
    else
        fitToContent(sheet);
    if (fromScreen) {
        sheet.resize(640, 760);
        auto* block = sheet.findChild<QWidget*>(QStringLiteral("settings.modelEditor.stage.transcription"));
        if (auto* combo = block ? block->findChild<QComboBox*>(QStringLiteral("model-id-combo-box")) : nullptr) {
            auto* scroll = sheet.findChild<QScrollArea*>();
            scroll->ensureWidgetVisible(combo);
            QApplication::processEvents();
            combo->showPopup();
        }
    }
    return save(sheet, output, fromScreen);
}

int renderConsent(std::string_view state, const std::filesystem::path& output)
{
    models::CloudProcessingDisclosure disclosure;
    disclosure.providerDisplayName = "OpenAI";
    disclosure.modelID = "gpt-4o-transcribe";
    disclosure.endpointHost = "api.openai.com";
    disclosure.endpointPort = 443;
    disclosure.stage = ModelStage::transcription;
    disclosure.metadataClasses = models::orderedClasses(consent::allMetadataClasses());
    disclosure.contentDataClasses = {consent::CloudDataClass::audio};
    consent::CloudStageCredentialDraft credential;
    std::optional<ui::CloudConsentView::Revocation> revocation;
    bool accepted = false;
    if (state == "new-key") {
        credential.setSecretText("sk-shot-0000");
    } else if (state == "keep" || state == "replace" || state == "remove") {
        credential.hasExistingCredential = true;
        credential.selection = state == "keep" ? consent::CloudCredentialSelection::keep
            : state == "replace"               ? consent::CloudCredentialSelection::replace
                                               : consent::CloudCredentialSelection::remove;
        accepted = true;
    } else if (state == "revocable") {
        credential.hasExistingCredential = true;
        credential.selection = consent::CloudCredentialSelection::keep;
        disclosure.stage = ModelStage::translation;
        disclosure.contentDataClasses = {consent::CloudDataClass::finalTranscript};
        accepted = true;
        revocation = ui::CloudConsentView::Revocation{true};
    } else {
        fmt::print(stderr, "velmora-dev shot: unknown cloud-consent state {}\n", state);
        return 2;
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("雲端資料傳輸同意"));
    auto* layout = new QVBoxLayout(&window);
    auto* view = new ui::CloudConsentView(disclosure.stage, &window);
    layout->addWidget(view);
    view->update(disclosure, credential, accepted, revocation);
    if (state == "new-key")
        if (auto* key = view->findChild<QLineEdit*>(QStringLiteral("cloud-api-key-secure-field")))
            key->setText(QStringLiteral("sk-shot-0000"));
    window.resize(560, window.sizeHint().height());
    window.show();
    return save(window, output, false);
}

constexpr std::string_view editorStates[] = {
    "new-blank",         "ollama-local",        "compatible-lan",
    "lan-agreed",        "openai-cloud",        "cloud-existing-key",
    "cloud-saving",      "cleanup-pending",     "gemini",
    "legacy-provider",   "validation-messages", "withdraw-requires-stop",
    "combo-open",        "keyring-locked-save", "keyring-missing",
    "keyring-not-made",  "direction-refused",   "cloud-at-sheet-size",
    "key-does-not-open",
};
constexpr std::string_view consentStates[] = {"new-key", "keep", "replace", "remove", "revocable"};

}  // namespace

extern const ShotKind profileEditorShot{"profile-editor", editorStates, renderEditor};
extern const ShotKind cloudConsentShot{"cloud-consent", consentStates, renderConsent};

}  // namespace velmora::shots
