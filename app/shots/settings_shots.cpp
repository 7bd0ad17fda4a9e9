// The settings window's tabs in fixture states: the state is set on the application state after
// the tab's own load has run, as a refresh would have left it.

#include "app/qt_main_executor.hpp"
#include "app/shots/shot_fixtures.hpp"
#include "app/shots/shot_registry.hpp"
#include "core/language/language_keys.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/packages/package_installer.hpp"
#include "runtime/one_shot.hpp"
#include "state/app_state/app_state.hpp"
#include "ui/settings/settings_window.hpp"
#include "updates/presentation/update_banner_texts.hpp"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPushButton>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

namespace velmora::shots {

namespace {

using core::LanguageAssetState;

// A machine that offers nothing: the shot's catalog comes from the fixture.
class NoLanguages final : public core::LanguageCapabilityProviding {
public:
    runtime::Awaitable<std::vector<platform::text::Locale>> supportedSpeechLocales() override
    {
        co_return std::vector<platform::text::Locale>{};
    }
    runtime::Awaitable<std::vector<platform::text::Locale>> installedSpeechLocales() override
    {
        co_return std::vector<platform::text::Locale>{};
    }
    runtime::Awaitable<std::vector<platform::text::LocaleLanguage>> translationLanguages() override
    {
        co_return std::vector<platform::text::LocaleLanguage>{};
    }
    runtime::Awaitable<std::vector<platform::text::LocaleLanguage>> textRecognitionLanguages() override
    {
        co_return std::vector<platform::text::LocaleLanguage>{};
    }
    runtime::Awaitable<std::vector<LanguageAssetState>>
    translationStates(platform::text::LocaleLanguage, std::vector<platform::text::LocaleLanguage> targets) override
    {
        co_return std::vector<LanguageAssetState>(targets.size(), LanguageAssetState::unsupported());
    }
    runtime::Awaitable<std::shared_ptr<core::SpeechAssetInstallationRequest>>
    speechAssetInstallationRequest(platform::text::Locale) override
    {
        co_return nullptr;
    }
};

// An update coordinator whose user has allowed scheduled checks; `unavailable`: in a build that
// names no update feed; `notSaved`: whose switch-off could not be saved.
class GrantedUpdates final : public ui::UpdateSettingsControl {
public:
    explicit GrantedUpdates(std::optional<std::string> unavailable, bool notSaved)
        : unavailable_(std::move(unavailable)), notSaved_(notSaved)
    {
        if (notSaved)
            consent_ = ui::UpdateConsent::denied;
    }
    ui::UpdateConsent consent() const override { return consent_; }
    std::optional<std::string> unavailableReason() const override { return unavailable_; }
    bool consentNotSaved() const override { return notSaved_; }
    void setAutomaticUpdateChecks(bool enabled) override
    {
        consent_ = enabled ? ui::UpdateConsent::granted : ui::UpdateConsent::denied;
        registrar_.didChange(ui::UpdateSettingsProperty::consent);
    }
    runtime::ObservationRegistrar<ui::UpdateSettingsProperty>& observation() override { return registrar_; }

private:
    ui::UpdateConsent consent_ = ui::UpdateConsent::granted;
    std::optional<std::string> unavailable_;
    bool notSaved_ = false;
    runtime::ObservationRegistrar<ui::UpdateSettingsProperty> registrar_;
};

void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        throwIfShotInterrupted();
    }
}

core::SupportedLanguageEntry entry(const char* tag, std::optional<LanguageAssetState> state)
{
    return {{tag}, core::languageDisplayName(tag), {}, state, false, {}};
}

// de was the stored source and is gone; fr's speech model is downloading; es is offered as a
// source, so it is marked for swapping with the stored target, and de is offered as a target of es.
core::LanguageCatalogSnapshot languageFixture()
{
    core::LanguageCatalogSnapshot snapshot;
    snapshot.generation = 3;
    snapshot.isStale = true;
    snapshot.sourceEntries = {entry("en", LanguageAssetState::installed()),
                              entry("fr", LanguageAssetState::downloading(0.426)),
                              entry("es", LanguageAssetState::downloadable())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("es")] = {entry("de", LanguageAssetState::installed())};
    return snapshot;
}

usage::SessionUsageSummaryEntry usageEntry(const state::SessionUsageStageDisplayIdentity& identity,
                                           usage::ProviderUsageMetric metric, usage::ProviderUsageUnit unit,
                                           const char* value)
{
    return *usage::SessionUsageSummaryEntry::make(
        {identity.profileID, identity.profileRevision, identity.routeFingerprint, identity.stage, identity.providerID,
         identity.modelID, metric, unit, *usage::decimalFromText(value), usage::ProviderUsageSource::providerResponse});
}

void setUsageFixture(state::AppStateModel& model)
{
    const auto session = platform::randomUuid();
    const auto start = Date::now().adding(-3600);
    std::vector<usage::SessionUsageSummary> summaries;
    state::SessionUsageStageIdentities identities;
    for (const auto stage : {models::ModelStage::transcription, models::ModelStage::translation}) {
        state::SessionUsageStageDisplayIdentity identity;
        identity.sessionID = session;
        identity.assignmentID = platform::randomUuid();
        identity.stage = stage;
        identity.profileID = {stage == models::ModelStage::transcription ? "openai.speech" : "openai.text"};
        identity.profileRevision = 2;
        identity.providerID = {"openai"};
        identity.providerDisplayName = "OpenAI";
        identity.modelID = stage == models::ModelStage::transcription ? "gpt-4o-mini-transcribe" : "gpt-4o-mini";
        identity.executionLocation = models::ExecutionLocation::cloudService;
        identity.processingBoundary = providers::ProcessingBoundary::publicCloud;
        identity.boundarySummary = state::boundarySummary(identity.processingBoundary);
        identity.routeFingerprint = "route";
        usage::SessionUsageSummary summary;
        summary.sessionID = session;
        summary.assignmentID = identity.assignmentID;
        summary.startedAt = start;
        summary.endedAt = start.adding(754);
        if (stage == models::ModelStage::transcription) {
            summary.entries = {usageEntry(identity, usage::ProviderUsageMetric::audioDuration,
                                          usage::ProviderUsageUnit::millisecond, "1500")};
            summary.operationCount = 42;
            summary.requestCount = 42;
            summary.availability = usage::SessionUsageAvailability::available;
        } else {
            summary.entries = {
                usageEntry(identity, usage::ProviderUsageMetric::inputTokens, usage::ProviderUsageUnit::token, "18234"),
                usageEntry(identity, usage::ProviderUsageMetric::outputTokens, usage::ProviderUsageUnit::token,
                           "9120.5")};
            summary.operationCount = 40;
            summary.requestCount = 41;
            summary.retryCount = 1;
            summary.availability = usage::SessionUsageAvailability::partiallyAvailable;
        }
        summaries.push_back(summary);
        identities[identity.assignmentID] = identity;
    }
    model.setRecentSessionUsageStageIdentities(identities);
    model.setRecentSessionUsageSummaries(summaries);

    usage::PricingSnapshot snapshot;
    snapshot.version.dataDate = Date::now().adding(-9 * 86400);
    snapshot.lastSuccessfulRefreshAt = Date::now().adding(-2 * 86400);
    snapshot.freshness = usage::PricingSnapshotFreshness::stale;
    model.setPricingSnapshot(snapshot);
    model.setPricingRefreshFailure(usage::PricingRefreshFailure::payloadUnavailable);
}

// A first launch on a device that translates English to Spanish only: nothing stored, so the
// default direction, whose pair this device lacks.
core::LanguageCatalogSnapshot firstLaunchFixture()
{
    core::LanguageCatalogSnapshot snapshot;
    snapshot.generation = 1;
    snapshot.sourceEntries = {entry("en", LanguageAssetState::installed())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")] = {entry("es", LanguageAssetState::installed())};
    return snapshot;
}

// English to Spanish on this device, after a saved model passed its check for English to
// Traditional Chinese: the catalog offers Traditional Chinese as that model's target.
core::LanguageCatalogSnapshot customTargetFixture()
{
    auto snapshot = firstLaunchFixture();
    snapshot.generation = 2;
    auto chinese = entry("zh-Hant", std::nullopt);
    chinese.viaCustomModelOnly = true;
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")].push_back(chinese);
    return snapshot;
}

// English to Catalan, whose pair a Debian package would install.
core::LanguageCatalogSnapshot pairFixture()
{
    core::LanguageCatalogSnapshot snapshot;
    snapshot.generation = 4;
    snapshot.sourceEntries = {entry("en", LanguageAssetState::installed())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")] = {entry("ca", LanguageAssetState::downloadable()),
                                                                    entry("es", LanguageAssetState::installed())};
    return snapshot;
}

// This machine's catalog (English speech, Apertium's English pairs, Traditional Chinese text
// recognition) after the person chose Spanish.
core::LanguageCatalogSnapshot anyLanguageFixture()
{
    core::LanguageCatalogSnapshot snapshot;
    snapshot.generation = 2;
    snapshot.sourceEntries = {entry("en", LanguageAssetState::installed()),
                              entry("zh-Hant", LanguageAssetState::unsupported())};
    snapshot.sourceEntries.back().sourceCapabilities = {core::LanguageSourceCapability::screenRecognition};
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")] = {
        entry("ca", LanguageAssetState::downloadable()), entry("eo", LanguageAssetState::downloadable()),
        entry("es", LanguageAssetState::installed()), entry("gl", LanguageAssetState::downloadable())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("zh-Hant")] = {};
    return snapshot;
}

// An Ollama profile that serves any language, selected for translation and checked for English to
// Spanish.
models::ModelProfileDocument anyLanguageDocument()
{
    const Date at{1000};
    models::ModelProfile ollama;
    ollama.id = {"ollama"};
    ollama.revision = 1;
    ollama.displayName = "Ollama 翻譯";
    ollama.providerID = {"ollama.native.v1"};
    ollama.executionLocation = models::ExecutionLocation::localService;
    ollama.endpointOrigin = *providers::ValidatedProviderOrigin::fromURL("http://127.0.0.1:11434");
    ollama.stageConfigurations = {{models::ModelStage::translation,
                                   {models::ModelStage::translation,
                                    "llama3.2:3b",
                                    {"en"},
                                    core::LanguageTag{"zh-Hant"},
                                    "ollama-native-v1",
                                    "fp-llama",
                                    models::ModelLanguageCapability::universal()}}};
    ollama.createdAt = at;
    ollama.updatedAt = at;
    auto record =
        shotAvailabilityRecord(ollama, models::ModelStage::translation, models::AvailabilityStatus::available, at);
    record.validatedDirection = core::LanguageDirection{{"en"}, {"es"}};
    auto document = models::ModelProfileDocument::fresh(at);
    document.profiles = {ollama};
    document.availabilityRecords = {record};
    document.stageSelections.translationProfileID = ollama.id;
    return document;
}

int renderSettings(state::SettingsTab tab, std::string_view kind, const std::filesystem::path& output,
                   std::string_view shotState = {})
{
    const bool firstLaunch = shotState == "first-launch";
    const bool anyLanguage = shotState == "any-language-model";
    const bool customTarget = shotState == "custom-target";
    // The default direction with the on-device pair selected, and a saved model checked for it.
    const bool modelServes = shotState == "model-serves";
    const bool pairInstall = shotState == "pair-installing" || shotState == "pair-refused";
    auto main = app::bindMainExecutorToQt(*qApp);
    const auto scratch = shotFolder(kind);
    if (!scratch)
        return 1;
    auto defaults = std::make_shared<defaults::UserDefaults>(scratch->path() / "defaults.json");
    auto clock = std::make_shared<runtime::SystemClock>();
    const core::LanguageDirection spanish{{"en"}, {"es"}};
    std::unique_ptr<models::ModelProfileStore> store;
    if (anyLanguage || modelServes) {
        auto document = anyLanguageDocument();
        if (modelServes) {
            document.availabilityRecords.front().validatedDirection = core::LanguageDirection::defaultDirection();
            document.stageSelections.translationProfileID = models::ModelProfile::builtInTranslationSession().id;
        }
        const auto stored = boost::json::serialize(boost::json::value_from(document));
        if (!defaults::DefaultsEntry(*defaults, models::ModelProfileStore::defaultsKey).write(defaults::Data{stored}))
            return 1;
        const auto direction = modelServes ? core::LanguageDirection::defaultDirection() : spanish;
        store = std::make_unique<models::ModelProfileStore>(*defaults, providers::ProviderDescriptorCatalog::builtIn(),
                                                            [direction] { return direction; });
        store->loadDocument();
    }
    state::AppState::Services services;
    services.model = {main, clock, defaults, nullptr,
                      anyLanguage || customTarget
                          ? spanish
                          : (pairInstall ? core::LanguageDirection{{"en"}, {"ca"}}
                                 : tab == state::SettingsTab::language && !firstLaunch && !modelServes
                                 ? core::LanguageDirection{{"de"}, {"es"}}
                                 : core::LanguageDirection::defaultDirection())};
    services.profileStore = store.get();
    services.initialLoadStatus = store ? store->loadStatus() : services.initialLoadStatus;
    services.language = state::LanguageController::Dependencies{
        .catalog = core::LanguageCatalog::make(main, std::make_shared<NoLanguages>(), platform::text::Locale("zh_TW"),
                                               3.0, clock),
        .defaults = defaults,
        .profileStore = store.get()};
    auto appState = state::AppState::make(std::move(services));
    auto& model = appState->model();
    if (tab == state::SettingsTab::display) {
        model.setFontSize(32);
        model.setDisplayMode(core::DisplayMode::translationOnly);
    }

    {
        std::shared_ptr<ui::UpdateSettingsControl> updates;
        if (tab == state::SettingsTab::updates)
            updates = std::make_shared<GrantedUpdates>(
                shotState == "not-configured"
                    ? std::optional(std::string(updates::failureMessage(updates::UpdateFailureCode::notConfigured)))
                    : std::nullopt,
                shotState == "not-saved");
        // The pair install never ends, or the user refused its authorisation.
        auto neverEnds = std::make_shared<runtime::OneShot<void>>();
        ui::TranslationPairInstall install;
        if (pairInstall)
            install = [neverEnds,
                       refused = shotState == "pair-refused"](core::LanguageDirection) -> runtime::Awaitable<void> {
                if (refused)
                    throw platform::packages::PackageInstallError(
                        platform::packages::PackageInstallErrorCode::notAuthorized);
                auto waiting = neverEnds->wait();
                co_await std::move(waiting);
            };
        ui::SettingsWindow window(
            {.appState = appState, .language = {.installPair = install}, .updates = updates, .selection = tab});
        // The usage tab is taller than the default size: show all of it.
        window.resize(640, tab == state::SettingsTab::usage ? 800 : 540);
        window.show();
        settle(150);  // the tab's own load
        if (anyLanguage) {
            model.replaceLanguageCatalogSnapshot(anyLanguageFixture());
            model.updateLanguageDirectionNeedsRepair(appState->language()->translationServesAnyLanguage());
        } else if (pairInstall) {
            // As a catalog refresh does, the stored direction is judged against the new catalog: the
            // tab's own load read this machine's (empty) catalog, which offers no Catalan.
            model.replaceLanguageCatalogSnapshot(pairFixture());
            model.updateLanguageDirectionNeedsRepair();
            settle(50);
            window.findChild<QPushButton*>(QStringLiteral("language.pair.download"))->click();
            settle(50);
            // A refused install ends with a catalog refresh: wait for it (bounded).
            const auto* view =
                static_cast<ui::LanguageDirectionSettingsView*>(window.findChild<QWidget*>("language.section"));
            for (int round = 0; shotState == "pair-refused" && round < 300; ++round) {
                if (view->pairTask() && view->pairTask()->isDone())
                    break;
                settle(10);
            }
            // The refresh after a failed install read this machine's (empty) catalog: the fixture again.
            model.replaceLanguageCatalogSnapshot(pairFixture());
            model.updateLanguageDirectionNeedsRepair();
        } else if (customTarget || modelServes) {
            model.replaceLanguageCatalogSnapshot(customTargetFixture());
            model.updateLanguageDirectionNeedsRepair();
        } else if (tab == state::SettingsTab::language && firstLaunch) {
            model.replaceLanguageCatalogSnapshot(firstLaunchFixture());
            model.updateLanguageDirectionNeedsRepair();
        } else if (tab == state::SettingsTab::language) {
            model.replaceLanguageCatalogSnapshot(languageFixture());
            model.setLanguageDirectionValidationMessage("來源語系與目標語系必須是不同語言。");
        } else if (tab == state::SettingsTab::usage) {
            setUsageFixture(model);
        }
        settle(100);
        // The catalog offers English to Catalan: nothing may call the selection unsupported.
        if (const auto* warning = window.findChild<QWidget*>("language.repairWarning");
            pairInstall && warning != nullptr && warning->isVisible()) {
            fmt::print(stderr, "shot {}: the repair warning shows above a direction the catalog offers\n", kind);
            window.close();
            return 1;
        }
        QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(window.palette().color(QPalette::Window));
        {
            QPainter painter(&image);
            window.render(&painter);
        }
        {
            if (tab == state::SettingsTab::language) {
                // The two lists beside the window, as their pop-ups would show them.
                image = image.copy(0, 0, window.width() + 300, window.height());
                QPainter lists(&image);
                lists.fillRect(window.width(), 0, 300, window.height(), QColor(250, 250, 250));
                int y = 16;
                for (const char* name : {"language.source", "language.target"}) {
                    auto* picker = window.findChild<QComboBox*>(QString::fromLatin1(name));
                    lists.setPen(QColor(90, 90, 90));
                    lists.drawText(window.width() + 12, y += 20,
                                   name == std::string_view("language.source") ? QStringLiteral("來源語系：")
                                                                               : QStringLiteral("目標語系："));
                    for (int i = 0; i < picker->count(); ++i) {
                        lists.setPen(i == picker->currentIndex() ? QColor(20, 90, 200) : QColor(20, 20, 20));
                        lists.drawText(window.width() + 24, y += 20,
                                       (i == picker->currentIndex() ? QStringLiteral("✓ ") : QStringLiteral("   ")) +
                                           picker->itemText(i));
                    }
                    y += 12;
                }
            }
        }
        window.close();
        if (!image.save(QString::fromStdString(output.string()), "PNG")) {
            fmt::print(stderr, "shot {}: cannot write {}\n", kind, output.string());
            return 1;
        }
        fmt::print("{}: {} ({}x{})\n", output.string(), kind, image.width(), image.height());
    }
    return 0;
}

constexpr std::string_view displayStates[] = {"default"};
constexpr std::string_view languageStates[] = {"fixture",      "first-launch",  "any-language-model", "pair-installing",
                                               "pair-refused", "custom-target", "model-serves"};
constexpr std::string_view usageStates[] = {"fixture"};
constexpr std::string_view updatesStates[] = {"granted", "not-configured", "not-saved"};

}  // namespace

extern const ShotKind settingsDisplayShot{
    "settings-display", displayStates, [](std::string_view, const std::filesystem::path& output) {
        return renderSettings(state::SettingsTab::display, "settings-display", output);
    }};
extern const ShotKind settingsLanguageShot{
    "settings-language", languageStates, [](std::string_view shotState, const std::filesystem::path& output) {
        return renderSettings(state::SettingsTab::language, "settings-language", output, shotState);
    }};
extern const ShotKind settingsUsageShot{"settings-usage", usageStates,
                                        [](std::string_view, const std::filesystem::path& output) {
                                            return renderSettings(state::SettingsTab::usage, "settings-usage", output);
                                        }};

extern const ShotKind settingsUpdatesShot{
    "settings-updates", updatesStates, [](std::string_view shotState, const std::filesystem::path& output) {
        return renderSettings(state::SettingsTab::updates, "settings-updates", output, shotState);
    }};

}  // namespace velmora::shots
