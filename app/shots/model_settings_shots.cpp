// The model-settings window in fixture states: a real profile store over temporary defaults holds
// the fixture document, the application state reads it, and sheets and pop-ups are drawn into the
// picture where the window manager would place them.

#include "app/qt_main_executor.hpp"
#include "app/shots/shot_fixtures.hpp"
#include "app/shots/shot_registry.hpp"
#include "consent/records/cloud_processing_consent.hpp"
#include "core/language/language_keys.hpp"
#include "models/store/model_profile_store.hpp"
#include "state/app_state/app_state.hpp"
#include "state/records/provider_failure_presentation.hpp"
#include "ui/model_settings/model_settings_window.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <set>

namespace velmora::shots {

models::AvailabilityRecord shotAvailabilityRecord(const models::ModelProfile& profile, models::ModelStage stage,
                                                  models::AvailabilityStatus status, Date at)
{
    const auto& configuration = *profile.stageConfiguration(stage);
    models::AvailabilityRecord record;
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.stage = stage;
    record.generation = 1;
    record.status = status;
    record.capabilityFingerprint = configuration.capabilityFingerprint;
    record.checkedAt = at;
    if (status == models::AvailabilityStatus::available) {
        const auto descriptors = providers::ProviderDescriptorCatalog::builtIn();
        const auto policy = *descriptors.descriptor(profile.providerID)->stageRuntimeRoutePolicy(stage);
        providers::ValidatedProviderRoute route;
        route.origin = *profile.endpointOrigin;
        if (const auto* fixed = std::get_if<providers::ProviderRuntimePathPolicy::Fixed>(&policy.pathPolicy.value))
            route.rootAbsolutePath = fixed->path;
        else
            route.rootAbsolutePath = "/v1";
        route.stage = stage;
        route.modelID = configuration.modelID;
        route.protocolVersion = policy.protocolVersion;
        route.capabilityFingerprint = configuration.capabilityFingerprint;
        route.providerID = profile.providerID;
        route.executionLocation = profile.executionLocation;
        const bool cloud = profile.executionLocation == models::ExecutionLocation::cloudService;
        route.boundary =
            cloud ? providers::ProcessingBoundary::publicCloud : providers::ProcessingBoundary::sameDeviceService;
        route.securityClass =
            cloud ? providers::EndpointSecurityClass::cloudHTTPS : providers::EndpointSecurityClass::loopbackHTTP;
        route.validatedAt = at;
        record.validatedRoute = route;
    }
    return record;
}

namespace {

using models::AvailabilityStatus;
using models::ExecutionLocation;
using models::ModelProfile;
using models::ModelStage;

void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        throwIfShotInterrupted();
    }
}

const Date fixtureDate{1000};

models::StageConfiguration stageOf(ModelStage stage, const char* model, const char* protocol)
{
    models::StageConfiguration configuration;
    configuration.stage = stage;
    configuration.modelID = model;
    configuration.sourceLanguage = core::LanguageTag{stage == ModelStage::transcription ? "en-US" : "en"};
    if (stage == ModelStage::translation)
        configuration.targetLanguage = core::LanguageTag{"zh-Hant"};
    configuration.protocolVersion = protocol;
    configuration.capabilityFingerprint = fmt::format("fp-{}", model);
    configuration.languageCapability = models::ModelLanguageCapability::universal();
    return configuration;
}

ModelProfile profileOf(const char* id, const char* name, const char* provider, ExecutionLocation location,
                       const char* origin)
{
    ModelProfile profile;
    profile.id = {id};
    profile.revision = 3;
    profile.displayName = name;
    profile.providerID = {provider};
    profile.executionLocation = location;
    profile.endpointOrigin = *providers::ValidatedProviderOrigin::fromURL(origin);
    profile.createdAt = fixtureDate;
    profile.updatedAt = fixtureDate;
    return profile;
}

models::CredentialReference credential(unsigned char tag)
{
    models::CredentialReference reference;
    reference.credentialID.rawValue.data[15] = tag;
    reference.kind = models::CredentialKind::bearerToken;
    reference.hasCredential = true;
    reference.updatedAt = fixtureDate;
    return reference;
}

platform::Uuid uuid(unsigned char tag)
{
    platform::Uuid id{};
    id.data[0] = 0x5a;
    id.data[15] = tag;
    return id;
}

// A completed check with the route the provider's policy admits.
models::AvailabilityRecord record(const ModelProfile& profile, ModelStage stage, AvailabilityStatus status)
{
    return shotAvailabilityRecord(profile, stage, status, fixtureDate);
}

consent::CloudProcessingConsent consentFor(const ModelProfile& profile, ModelStage stage, unsigned char tag)
{
    consent::CloudProcessingConsent record;
    record.id = uuid(tag);
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = stage;
    const auto& configuration = *profile.stageConfiguration(stage);
    record.modelID = configuration.modelID;
    record.configurationFingerprint = consent::CloudStageConfigurationFingerprint::of(configuration);
    record.dataClasses = consent::requiredDataClasses(stage);
    record.disclosureVersion = "v1";
    record.scope = consent::CloudConsentScope::active;
    record.decision = consent::ConsentDecision::accepted;
    record.acceptedAt = Date{1100};
    record.validationConsentCommittedAt = Date{1200};
    record.consentCommittedAt = Date{1300};
    record.validationIntentID = uuid(static_cast<unsigned char>(tag + 100));
    record.semanticProbeOperationID = uuid(static_cast<unsigned char>(tag + 150));
    return record;
}

}  // namespace

// Both built-ins, an OpenAI profile usable for both stages (with prices), a cloud draft without
// its translation key, a local service never checked, one that passed its check, and a profile
// of a provider this version no longer knows.
models::ModelProfileDocument shotProfileDocument(bool selectCloud)
{
    auto cloud = profileOf("openai", "OpenAI 雲端", "openai.official.v1", ExecutionLocation::cloudService,
                           "https://api.openai.com");
    cloud.stageConfigurations = {
        {ModelStage::transcription, stageOf(ModelStage::transcription, "gpt-4o-mini-transcribe", "openai-realtime-v1")},
        {ModelStage::translation, stageOf(ModelStage::translation, "gpt-4o-mini", "openai-responses-v1")}};
    cloud.credentialReferences = {{ModelStage::transcription, credential(1)}, {ModelStage::translation, credential(2)}};

    auto draft = profileOf("compatible", "相容雲端（草稿）", "openai-compatible.v1", ExecutionLocation::cloudService,
                           "https://api.example.com");
    draft.stageConfigurations = {
        {ModelStage::transcription, stageOf(ModelStage::transcription, "whisper-large", "openai-compatible-v1")},
        {ModelStage::translation, stageOf(ModelStage::translation, "qwen-mt", "openai-compatible-v1")}};
    draft.credentialReferences = {{ModelStage::transcription, credential(3)}};

    auto unchecked = profileOf("home", "家用伺服器", "velmora.external-compatible.v1", ExecutionLocation::localService,
                               "http://127.0.0.1:8080");
    unchecked.stageConfigurations = {
        {ModelStage::transcription, stageOf(ModelStage::transcription, "whisper-small", "1.0")},
        {ModelStage::translation, stageOf(ModelStage::translation, "nllb-600m", "1.0")}};

    auto usable = profileOf("ollama", "Ollama 翻譯", "ollama.native.v1", ExecutionLocation::localService,
                            "http://127.0.0.1:11434");
    usable.stageConfigurations = {
        {ModelStage::translation, stageOf(ModelStage::translation, "llama3.2:3b", "ollama-native-v1")}};

    auto legacy =
        profileOf("legacy", "舊版服務", "legacy.service.v0", ExecutionLocation::localService, "http://127.0.0.1:9000");
    legacy.stageConfigurations = {{ModelStage::translation, stageOf(ModelStage::translation, "old-mt", "1.0")}};

    auto document = models::ModelProfileDocument::fresh(fixtureDate);
    document.profiles = {cloud, draft, unchecked, usable, legacy};
    for (const auto stage : models::allModelStages)
        document.availabilityRecords.push_back(record(cloud, stage, AvailabilityStatus::available));
    document.availabilityRecords.push_back(record(draft, ModelStage::transcription, AvailabilityStatus::available));
    document.availabilityRecords.push_back(record(usable, ModelStage::translation, AvailabilityStatus::available));
    document.consentRecords = {consentFor(cloud, ModelStage::transcription, 1),
                               consentFor(cloud, ModelStage::translation, 2),
                               consentFor(draft, ModelStage::transcription, 3)};
    if (selectCloud)
        document.stageSelections.translationProfileID = cloud.id;
    return document;
}

namespace {

models::ModelProfileDocument listDocument(bool selectCloud) { return shotProfileDocument(selectCloud); }

// This machine's on-device languages: English speech, Apertium's English to Spanish pair, and the
// pairs a Debian package would install; nothing for Traditional Chinese.
core::LanguageCatalogSnapshot machineCatalog()
{
    const auto entry = [](const char* tag, const char* name, core::LanguageRole role, core::LanguageAssetState state) {
        core::SupportedLanguageEntry value;
        value.tag = core::LanguageTag{tag};
        value.displayName = name;
        value.roles = {role};
        value.assetState = state;
        return value;
    };
    core::LanguageCatalogSnapshot snapshot;
    snapshot.generation = 1;
    snapshot.sourceEntries = {entry("en", "英文", core::LanguageRole::source, core::LanguageAssetState::installed())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")] = {
        entry("ca", "加泰羅尼亞文", core::LanguageRole::target, core::LanguageAssetState::downloadable()),
        entry("es", "西班牙文", core::LanguageRole::target, core::LanguageAssetState::installed())};
    return snapshot;
}

usage::PricingSnapshot pricesFixture()
{
    const auto price = [](usage::PricingMetric metric, const char* amount,
                          usage::PricingUnit unit = usage::PricingUnit::usdPerMillionTokens,
                          usage::PricingCondition condition = usage::PricingCondition::standard) {
        return usage::PricingPrice{metric, unit, condition, *usage::decimalFromText(amount)};
    };
    usage::PricingSnapshot snapshot;
    snapshot.identity.commitSHA = std::string(40, 'a');
    snapshot.version.commitSHA = snapshot.identity.commitSHA;
    snapshot.version.dataDate = Date::now().adding(-3 * 86400);
    snapshot.fetchedAt = Date::now().adding(-3600);
    snapshot.lastSuccessfulRefreshAt = snapshot.fetchedAt;
    snapshot.records = {
        {"gpt-4o-mini",
         {price(usage::PricingMetric::inputTokens, "0.15"), price(usage::PricingMetric::outputTokens, "0.6"),
          price(usage::PricingMetric::cacheReadInputTokens, "0.075"),
          price(usage::PricingMetric::inputTokens, "0.075", usage::PricingUnit::usdPerMillionTokens,
                usage::PricingCondition::batch),
          price(usage::PricingMetric::outputTokens, "0.3", usage::PricingUnit::usdPerMillionTokens,
                usage::PricingCondition::batch)}},
        {"gpt-4o-mini-transcribe",
         {price(usage::PricingMetric::inputAudioTokens, "3", usage::PricingUnit::usdPerMillionAudioTokens),
          price(usage::PricingMetric::outputTokens, "5")}},
    };
    return snapshot;
}

providers::ResolvedStageSnapshot runningStage(ModelStage stage, const ModelProfile& profile, unsigned char tag)
{
    providers::ResolvedStageSnapshot resolved;
    auto& assignment = resolved.assignment;
    assignment.assignmentID = uuid(tag);
    assignment.stage = stage;
    assignment.profileID = profile.id;
    assignment.profileRevision = profile.revision;
    assignment.providerID = profile.providerID;
    assignment.modelID = profile.stageConfiguration(stage)->modelID;
    assignment.executionLocation = profile.executionLocation;
    assignment.capabilityFingerprint = profile.stageConfiguration(stage)->capabilityFingerprint;
    resolved.safeDisplayName = profile.displayName;
    return resolved;
}

// The window over a store holding `stored` (nothing: no document yet).
struct Fixture {
    static files::TemporaryFolder makeScratch()
    {
        auto made = shotFolder("model-settings");
        if (!made)
            throw std::runtime_error("no temporary folder");
        return std::move(*made);
    }

    explicit Fixture(const std::optional<defaults::Value>& stored, bool load = true,
                     core::LanguageDirection direction = core::LanguageDirection::defaultDirection())
    {
        // The store checks that it runs on the main thread, which this names.
        auto main = app::bindMainExecutorToQt(*qApp);
        defaults = std::make_shared<defaults::UserDefaults>(scratch.path() / "defaults.json");
        // The states store whatever they show, content of another type included: a plain key.
        if (stored && !defaults->set(models::ModelProfileStore::defaultsKey.name, *stored))
            throw std::runtime_error("scratch settings not written");
        store = std::make_unique<models::ModelProfileStore>(*defaults, providers::ProviderDescriptorCatalog::builtIn(),
                                                            [direction] { return direction; });
        if (load)
            store->loadDocument();
        state::AppState::Services services;
        services.model = {main,           std::make_shared<runtime::SystemClock>(), defaults, nullptr, direction,
                          pricesFixture()};
        services.profileStore = store.get();
        // Resets of the selection revoke the start authority.
        services.capture.authority = std::make_shared<models::SessionDirectionAuthority>(core::Preferences(nullptr));
        services.initialLoadStatus = store->loadStatus();
        appState = state::AppState::make(std::move(services));
        window = std::make_unique<ui::ModelSettingsWindow>(ui::ModelSettingsWindow::Services{.appState = appState});
        window->resize(620, 900);
        window->show();
        settle(150);
    }
    ~Fixture()
    {
        window.reset();
        appState.reset();
        store.reset();
    }

    // Removed last, once nothing that writes in it is left.
    files::TemporaryFolder scratch = makeScratch();
    std::shared_ptr<defaults::UserDefaults> defaults;
    std::unique_ptr<models::ModelProfileStore> store;
    std::shared_ptr<state::AppState> appState;
    std::unique_ptr<ui::ModelSettingsWindow> window;
};

defaults::Value documentValue(const models::ModelProfileDocument& document)
{
    return defaults::Data{boost::json::serialize(boost::json::value_from(document))};
}

QImage grabWindow(QWidget& window)
{
    QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(window.palette().color(QPalette::Window));
    QPainter painter(&image);
    window.render(&painter);
    return image;
}

// A sheet or dialog drawn over the window's top centre, as a window manager attaches it.
void drawSheet(QImage& image, QWidget& sheet)
{
    sheet.adjustSize();
    QImage over(sheet.size(), QImage::Format_ARGB32_Premultiplied);
    over.fill(sheet.palette().color(QPalette::Window));
    {
        QPainter painter(&over);
        sheet.render(&painter);
    }
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(0, 0, 0, 70));
    const int x = std::max(0, (image.width() - over.width()) / 2);
    painter.setPen(QColor(120, 120, 120));
    painter.drawImage(x, 24, over);
    painter.drawRect(x - 1, 23, over.width() + 1, over.height() + 1);
}

// The picker's list beside the window, as its pop-up shows it: the current item checked, options
// that cannot be picked greyed.
QImage withPickerList(const QImage& window, QComboBox& picker)
{
    const int width = 760;
    QImage image(window.width() + width, window.height(), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(250, 250, 250));
    QPainter painter(&image);
    painter.drawImage(0, 0, window);
    QFont font = picker.font();
    font.setPointSizeF(font.pointSizeF() - 1);
    painter.setFont(font);
    int y = 20;
    painter.setPen(QColor(90, 90, 90));
    painter.drawText(window.width() + 12, y += 20, QStringLiteral("翻譯選擇的選項："));
    for (int i = 0; i < picker.count(); ++i) {
        const auto* items = picker.model();
        const bool enabled = items->flags(items->index(i, 0)) & Qt::ItemIsEnabled;
        painter.setPen(i == picker.currentIndex() ? QColor(20, 90, 200)
                                                  : (enabled ? QColor(20, 20, 20) : QColor(170, 170, 170)));
        const QRect box(window.width() + 16, y + 8, width - 28, 60);
        const QString text =
            (i == picker.currentIndex() ? QStringLiteral("✓ ") : QStringLiteral("   ")) + picker.itemText(i);
        const QRect used = painter.boundingRect(box, Qt::TextWordWrap, text);
        painter.drawText(box, Qt::TextWordWrap, text);
        y += used.height() + 10;
    }
    return image;
}

int save(const QImage& image, const std::filesystem::path& output, std::string_view state)
{
    if (!image.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "shot model-settings: cannot write {}\n", output.string());
        return 1;
    }
    fmt::print("{}: model-settings {} ({}x{})\n", output.string(), state, image.width(), image.height());
    return 0;
}

int render(std::string_view shotState, const std::filesystem::path& output)
{
    const core::LanguageDirection spanish{{"en"}, {"es"}};
    std::optional<defaults::Value> stored;
    bool load = true;
    const bool deletion = shotState.starts_with("deletion");
    if (shotState == "corrupt" || shotState == "corrupt-confirm")
        stored =
            std::string(R"({"schemaVersion":1,"profiles":[)"
                        R"({"id":"home","displayName":"家用伺服器","providerID":"velmora.external-compatible.v1"},)"
                        R"({"id":"old","displayName":"舊雲端設定"}]})");
    else if (shotState == "newer")
        stored = defaults::Data{R"({"schemaVersion":5,"profiles":[{"id":"p1","displayName":"新版設定",)"
                                R"("providerID":"openai.official.v1"}]})"};
    else if (shotState == "not-loaded")
        load = false;
    else if (shotState == "any-language-spanish") {
        // English to Spanish, with the Ollama profile, which serves any language, checked for it and
        // selected for translation.
        auto document = listDocument(false);
        const auto& ollama = *document.profile({"ollama"});
        auto checked = record(ollama, ModelStage::translation, AvailabilityStatus::available);
        checked.validatedDirection = spanish;
        document.availabilityRecords.push_back(checked);
        document.stageSelections.translationProfileID = ollama.id;
        stored = documentValue(document);
    } else if (shotState == "service-ended") {
        // The Ollama model, checked for English to Traditional Chinese and selected for translation.
        auto document = listDocument(false);
        const auto& ollama = *document.profile({"ollama"});
        document.availabilityRecords.push_back(record(ollama, ModelStage::translation, AvailabilityStatus::available));
        document.stageSelections.translationProfileID = ollama.id;
        stored = documentValue(document);
    } else
        stored = documentValue(listDocument(shotState == "capturing" || shotState == "picker-open" || deletion ||
                                            shotState == "key-does-not-open" || shotState == "keyring-missing" ||
                                            shotState == "default-size"));

    // English to Spanish over the list, whose checks were made for English to Traditional
    // Chinese; the home server's check just found its service does not translate into Spanish.
    const bool otherDirection = shotState == "other-direction";
    Fixture fixture(
        stored, load,
        shotState == "any-language-spanish" || otherDirection ? spanish : core::LanguageDirection::defaultDirection());
    auto& window = *fixture.window;
    auto& model = fixture.appState->model();
    auto* store = fixture.store.get();
    model.replaceLanguageCatalogSnapshot(machineCatalog());

    if (shotState == "service-ended") {
        // Its service ended under captions: the request failed, and translation stopped.
        models::SessionModelSnapshot session(
            uuid(200), Date::now(), runningStage(ModelStage::transcription, ModelProfile::builtInSpeechAnalyzer(), 1),
            runningStage(ModelStage::translation, *store->profile({"ollama"}), 2),
            core::LanguageDirection::defaultDirection());
        model.setActiveModelSnapshot(session);
        model.setIsCapturing(true);
        // The catalog of a machine whose only Apertium pair from English is into Spanish.
        core::LanguageCatalogSnapshot catalog;
        catalog.generation = 1;
        catalog.sourceEntries = {{{"en"}, "英文", {}, core::LanguageAssetState::installed()}};
        catalog.targetsBySourceKey[core::languageIdentityKey("en")] = {
            {{"es"}, "西班牙文", {}, core::LanguageAssetState::installed()}};
        model.setLanguageCatalogSnapshot(catalog);
        const auto failure = state::runtimeTranslationFailure(providers::ModelProviderFailure::fromError(
            std::make_exception_ptr(providers::ProviderOperationFailure(
                providers::ModelProviderFailureCode::connectionFailure, providers::ProviderRetryDisposition::none,
                providers::ProviderOutcomeCertainty::knownFailure)),
            ModelStage::translation, {"ollama"}, {"ollama.native.v1"}));
        model.setActiveProviderFailurePresentation(
            state::makeProviderFailurePresentation(failure, "Ollama", "llama-fake:1b"));
        model.setActiveProviderFailure(failure);
    }
    if (shotState == "capturing") {
        models::SessionModelSnapshot session(
            uuid(200), Date::now(), runningStage(ModelStage::transcription, ModelProfile::builtInSpeechAnalyzer(), 1),
            runningStage(ModelStage::translation, ModelProfile::builtInTranslationSession(), 2),
            core::LanguageDirection::defaultDirection());
        model.setActiveModelSnapshot(session);
        model.setIsCapturing(true);
    } else if (shotState == "picker-open") {
        model.setPricingIsRefreshing(true);
    } else if (shotState == "key-does-not-open") {
        // The settings folder came from another login: the OpenAI model's keys do not open here.
        std::set<platform::Uuid> keys;
        if (const auto cloud = store->profile({"openai"}))
            for (const auto& [stage, reference] : cloud->credentialReferences)
                keys.insert(reference.credentialID.rawValue);
        model.setUnopenableKeys(std::move(keys));
    } else if (shotState == "keyring-missing") {
        // The launch found no Secret Service: no model's key can be read before a start.
        model.setUnopenableKeys({}, platform::keychain::KeychainFailureCause::unavailable);
    } else if (otherDirection) {
        model.setDirectionRefusal(
            {{"home"}, ModelStage::translation},
            state::LearnedDirectionRefusal{3, {spanish, {{{"en"}, {"zh-Hant"}}, {{"ja"}, {"zh-Hant"}}}}});
    } else if (shotState == "provider-failure") {
        providers::ModelProviderFailure failure;
        failure.stage = ModelStage::translation;
        failure.profileID = {"openai"};
        failure.providerID = {"openai.official.v1"};
        failure.userMessage = "雲端服務拒絕了這把 API 金鑰。";
        failure.recoveryAction = providers::ModelProviderRecoveryAction::selectDifferentProfile;
        model.setActiveProviderFailure(failure);
    }
    settle(150);
    // Tall enough to show the whole form, as a person would scroll through it; or at the window's
    // default size (580 × 480, held to its minimum of 620 × 520), as it opens.
    const bool atDefaultSize = shotState == "default-size" || shotState == "service-ended";
    if (atDefaultSize)
        window.resize(580, 480);
    else if (auto* scroll = window.findChild<QScrollArea*>())
        window.resize(620, std::max(600, scroll->widget()->sizeHint().height() + 4));
    settle(100);

    if (shotState == "corrupt-confirm") {
        window.findChild<QPushButton*>(QStringLiteral("settings.models.restoreDocument"))->click();
        settle(100);
        auto image = grabWindow(window);
        if (auto* box = window.findChild<QMessageBox*>())
            drawSheet(image, *box);
        return save(image, output, shotState);
    }
    if (deletion) {
        const char* id = shotState == "deletion-unused" ? "home" : "openai";
        const auto profile = store->profile({id});
        window.requestDeletion(*profile);
        settle(100);
        auto* sheet = window.findChild<QDialog*>(QStringLiteral("settings.modelDeletion"));
        if (shotState == "deletion-failed") {
            // The transcription stage came into use after the sheet opened: no replacement yet.
            store->setSelection({id}, ModelStage::transcription);
            model.incrementModelSelectionRevision();
            settle(50);
            sheet->findChild<QPushButton*>(QStringLiteral("settings.modelDeletion.remove"))->click();
            settle(100);
        }
        auto image = grabWindow(window);
        drawSheet(image, *sheet);
        return save(image, output, shotState);
    }
    auto image = grabWindow(window);
    if (shotState == "picker-open") {
        auto* picker = window.findChild<QComboBox*>(QStringLiteral("settings.models.stage.translation.picker"));
        image = withPickerList(image, *picker);
    }
    return save(image, output, shotState);
}

constexpr std::string_view states[] = {"list",
                                       "capturing",
                                       "picker-open",
                                       "provider-failure",
                                       "not-loaded",
                                       "corrupt",
                                       "corrupt-confirm",
                                       "newer",
                                       "deletion-unused",
                                       "deletion-in-use",
                                       "deletion-failed",
                                       "any-language-spanish",
                                       "key-does-not-open",
                                       "keyring-missing",
                                       "other-direction",
                                       "default-size",
                                       "service-ended"};

}  // namespace

extern const ShotKind modelSettingsShot{"model-settings", states, render};

}  // namespace velmora::shots
