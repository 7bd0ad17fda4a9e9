// The settings window over the real application state (the capture fixture's fakes below it, the
// real language catalog over a scripted provider, the real price refresh over a held transport).
#include "ui/settings/settings_window.hpp"

#include "catalog_test_support.hpp"
#include "fake_asset_engines.hpp"
#include "state/capture/capture_fixture.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "usage/pricing/pricing_catalog_service.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::ui {
namespace {

using core::LanguageAssetState;
using core::testing::Locale;
using core::testing::LocaleLanguage;
using state::SettingsTab;

struct CountingReadiness final : engines::apple::ModelReadinessCoordinating {
    engines::apple::ModelReadinessState current = engines::apple::ModelReadinessState::ready();
    std::function<void()> onReevaluate;
    const engines::apple::ModelReadinessState& state() const override { return current; }
    runtime::AsyncStream<engines::apple::ModelReadinessState> takeEvents() override { return {}; }
    void reevaluate() override
    {
        if (onReevaluate)
            onReevaluate();
    }
    void retryAssetPreparationIfNeeded() override { }
};

// Every price request waits until the test opens it, then fails as an unreachable server would.
struct HeldTransport final : usage::PricingTransport {
    std::vector<runtime::OneShot<void>> gates;
    runtime::Awaitable<usage::PricingHTTPResponse> perform(usage::PricingHTTPRequest) override
    {
        runtime::OneShot<void> gate;
        gates.push_back(gate);
        auto waiting = gate.wait();
        co_await std::move(waiting);
        co_return usage::PricingHTTPResponse{503, {}, std::nullopt, std::nullopt};
    }
};

// Records each package it is asked for; holds until the test releases it.
struct FakeInstaller final : platform::packages::PackageInstaller {
    std::vector<std::string> packages;
    std::optional<runtime::OneShot<void>> hold;
    std::function<void()> onInstalled;
    platform::packages::PackageInstallErrorCode code = platform::packages::PackageInstallErrorCode::notAuthorized;
    runtime::Awaitable<void> install(std::string package, Progress) override
    {
        packages.push_back(package);
        if (hold) {
            auto waiting = hold->wait();
            co_await std::move(waiting);
        }
        if (onInstalled)
            onInstalled();
        throw platform::packages::PackageInstallError(code);
    }
};

// The update coordinator's consent as the settings window sees it; records each switch change and
// answers it as the coordinator does.
struct RecordingUpdates final : UpdateSettingsControl {
    UpdateConsent current = UpdateConsent::unasked;
    std::vector<bool> calls;
    // Set, a change is not saved: a denial holds, a grant does not, as the coordinator answers.
    bool unwritable = false;
    bool notSaved = false;
    runtime::ObservationRegistrar<UpdateSettingsProperty> registrar;
    std::optional<std::string> unavailable;
    UpdateConsent consent() const override { return current; }
    std::optional<std::string> unavailableReason() const override { return unavailable; }
    bool consentNotSaved() const override { return notSaved; }
    void setAutomaticUpdateChecks(bool enabled) override
    {
        calls.push_back(enabled);
        if (notSaved != unwritable) {
            notSaved = unwritable;
            registrar.didChange(UpdateSettingsProperty::consentNotSaved);
        }
        record(enabled && !unwritable ? UpdateConsent::granted : UpdateConsent::denied);
    }
    runtime::ObservationRegistrar<UpdateSettingsProperty>& observation() override { return registrar; }
    void record(UpdateConsent consent)
    {
        if (consent == current)
            return;
        current = consent;
        registrar.didChange(UpdateSettingsProperty::consent);
    }
};

class SettingsWindowTest : public state::testing::CaptureFixture {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            return;
        static int argc = 1;
        static char name[] = "ui_settings_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }

    void SetUp() override
    {
        if (application == nullptr) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
        provider->supportedSpeech = {Locale("en_US"), Locale("fr_FR"), Locale("es_ES")};
        provider->installedSpeech = {Locale("en_US")};
        provider->translation = {LocaleLanguage("en"), LocaleLanguage("es"), LocaleLanguage("fr")};
        provider->pairStates = {{{"en", "es"}, LanguageAssetState::downloadable()},
                                {{"es", "en"}, LanguageAssetState::installed()}};
        build();
        state::AppState::Services services;
        services.model = {main.executor(), clock, defaults, overlay, core::LanguageDirection{{"en"}, {"es"}}};
        services.capture.pipeline = pipeline;
        services.capture.authority = authority;
        services.capture.gate = gate;
        services.capture.screenTranslation = screen;
        services.capture.stageSelection = stages;
        services.readiness = readiness;
        services.language = state::LanguageController::Dependencies{
            .catalog = catalog, .defaults = defaults, .assetPreparation = preparation};
        const auto origin = *providers::ValidatedProviderOrigin::fromURL("http://127.0.0.1:9");
        const usage::PricingOrigins origins{origin, origin, origin};
        services.pricingRefreshCoordinator = usage::PricingRefreshCoordinator::make(
            main.executor(),
            usage::PricingCatalogService::standard(
                origins, usage::PricingSnapshotStore::make(main.executor(), origins, std::nullopt, std::nullopt),
                transport));
        appState = state::AppState::make(std::move(services));
    }

    void TearDown() override
    {
        window.reset();
        for (auto& g : transport->gates)
            g.complete();
        if (installer->hold)
            installer->hold->complete();
        for (auto& g : provider->buildGates)
            g.complete();
        pump([] { return false; }, 50);
    }

    void open(SettingsTab tab, std::shared_ptr<UpdateSettingsControl> updates = nullptr)
    {
        window = std::make_unique<SettingsWindow>(
            SettingsWindow::Options{.appState = appState,
                                    .language = {.installPair = packageTranslationPairInstall(installer),
                                                 .assetPreparation = preparation,
                                                 .readiness = readiness},
                                    .updates = std::move(updates),
                                    .selection = tab,
                                    .selectionChanged = [this](SettingsTab chosen) { chosenTabs.push_back(chosen); }});
        window->show();
        pump([] { return false; }, 20);
    }

    // Runs the state's executor and Qt's events until `done` holds or `ms` passed.
    bool pump(const std::function<bool()>& done, int ms = 5000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            main.context().restart();
            main.context().poll();
            QApplication::processEvents();
            if (done())
                return true;
        }
        return done();
    }

    void select(SettingsTab tab)
    {
        window->findChild<QTabWidget*>()->setCurrentIndex(static_cast<int>(tab));
        pump([] { return false; }, 20);
    }

    template <class W>
    W* find(const char* name)
    {
        auto* widget = window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    int usageRequests() const { return static_cast<int>(pipeline->usageRequests); }

    static inline QApplication* application = nullptr;
    TempDir folder;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(folder.path() / "defaults.json");
    std::shared_ptr<core::testing::FakeLanguageProvider> provider =
        std::make_shared<core::testing::FakeLanguageProvider>();
    std::shared_ptr<core::LanguageCatalog> catalog =
        core::LanguageCatalog::make(main.executor(), provider, Locale("en_US"), 3.0, clock);
    engines::apple::testing::ScriptedEnginePairs engines;
    std::shared_ptr<engines::apple::AssetPreparation> preparation = engines::apple::AssetPreparation::make(
        core::LanguageDirection{{"en"}, {"es"}}, [this](const core::LanguageDirection& d) { return engines.make(d); },
        nullptr, {});
    std::shared_ptr<CountingReadiness> readiness = std::make_shared<CountingReadiness>();
    std::shared_ptr<HeldTransport> transport = std::make_shared<HeldTransport>();
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
    std::shared_ptr<state::AppState> appState;
    std::unique_ptr<SettingsWindow> window;
    std::vector<SettingsTab> chosenTabs;
};

TEST_F(SettingsWindowTest, ThreeTabsNamedForAccessibilityAndTheWindowsMinimum)
{
    // Without an update coordinator the updates tab does not exist: asked for, the first opens.
    open(SettingsTab::updates);
    EXPECT_EQ(window->selection(), SettingsTab::display);
    auto* tabs = window->findChild<QTabWidget*>();
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(window->findChild<QCheckBox*>("settings.automaticUpdateChecks"), nullptr);
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("使用量與價格"));
    EXPECT_EQ(tabs->tabBar()->accessibleTabName(1), QStringLiteral("設定分頁：語言"));
    EXPECT_EQ(window->objectName(), QStringLiteral("settings"));
    EXPECT_EQ(window->minimumSize(), QSize(620, 500));
    // The display tab loads nothing.
    EXPECT_EQ(usageRequests(), 0);
    EXPECT_EQ(provider->builds, 0);
}

TEST_F(SettingsWindowTest, WithACoordinatorTheUpdatesTabIsFourthAndLoadsNothing)
{
    auto updates = std::make_shared<RecordingUpdates>();
    updates->current = UpdateConsent::granted;
    open(SettingsTab::updates, updates);
    auto* tabs = window->findChild<QTabWidget*>();
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->currentIndex(), 3);
    EXPECT_EQ(tabs->tabText(3), QStringLiteral("更新"));
    EXPECT_EQ(tabs->tabBar()->accessibleTabName(3), QStringLiteral("設定分頁：更新"));
    EXPECT_TRUE(find<QCheckBox>("settings.automaticUpdateChecks")->isChecked());
    select(SettingsTab::display);
    select(SettingsTab::updates);
    pump([] { return false; }, 50);
    EXPECT_EQ(usageRequests(), 0);
    EXPECT_EQ(provider->builds, 0);
    EXPECT_TRUE(updates->calls.empty());
    EXPECT_EQ(chosenTabs, (std::vector{SettingsTab::display, SettingsTab::updates}));
}

TEST_F(SettingsWindowTest, UpdateSwitchShowsGrantedConsentAndRecordsEachChange)
{
    auto updates = std::make_shared<RecordingUpdates>();
    open(SettingsTab::updates, updates);
    auto* automatic = find<QCheckBox>("settings.automaticUpdateChecks");
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(automatic->text(), QStringLiteral("定期檢查更新"));
    // Unasked reads as off.
    EXPECT_FALSE(automatic->isChecked());

    automatic->click();
    EXPECT_EQ(updates->calls, std::vector<bool>{true});
    EXPECT_EQ(updates->current, UpdateConsent::granted);
    pump([] { return false; }, 20);
    EXPECT_TRUE(automatic->isChecked());

    automatic->click();
    EXPECT_EQ(updates->calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(updates->current, UpdateConsent::denied);
    pump([] { return false; }, 20);
    EXPECT_FALSE(automatic->isChecked());
    EXPECT_TRUE(automatic->isEnabled());
    EXPECT_EQ(find<QLabel>("settings.automaticUpdateChecksNote")->text(),
              QStringLiteral("只會傳送版本資訊，不含字幕、音訊或翻譯內容。關閉後仍可隨時從「更多」選單手動檢查。"));

    // The panel's consent banner answers through the same coordinator: the switch follows, and
    // following it calls nothing back.
    updates->record(UpdateConsent::granted);
    ASSERT_TRUE(pump([&] { return automatic->isChecked(); }));
    updates->record(UpdateConsent::unasked);
    ASSERT_TRUE(pump([&] { return !automatic->isChecked(); }));
    EXPECT_EQ(updates->calls.size(), 2u);
}

TEST_F(SettingsWindowTest, ABuildWithoutAFeedShowsTheSwitchOffAndDisabledWithWhy)
{
    auto updates = std::make_shared<RecordingUpdates>();
    updates->current = UpdateConsent::granted;  // answered once, in a build that could check
    updates->unavailable = "此版本未設定更新來源，請透過系統的套件管理員更新。";
    open(SettingsTab::updates, updates);
    auto* automatic = find<QCheckBox>("settings.automaticUpdateChecks");
    ASSERT_NE(automatic, nullptr);
    EXPECT_FALSE(automatic->isEnabled());
    EXPECT_FALSE(automatic->isChecked());
    EXPECT_EQ(find<QLabel>("settings.automaticUpdateChecksNote")->text(),
              QStringLiteral("此版本未設定更新來源，請透過系統的套件管理員更新。"));
    automatic->click();
    updates->record(UpdateConsent::denied);
    updates->record(UpdateConsent::granted);
    pump([] { return false; }, 20);
    EXPECT_FALSE(automatic->isChecked());
    EXPECT_TRUE(updates->calls.empty());
}

TEST_F(SettingsWindowTest, AnUpdateSwitchChangeThatWasNotSavedIsShown)
{
    auto updates = std::make_shared<RecordingUpdates>();
    updates->current = UpdateConsent::granted;
    open(SettingsTab::updates, updates);
    auto* automatic = find<QCheckBox>("settings.automaticUpdateChecks");
    auto* notSaved = find<QLabel>("settings.updateConsentNotSaved");
    EXPECT_TRUE(notSaved->isHidden());

    updates->unwritable = true;
    automatic->click();
    ASSERT_TRUE(pump([&] { return !notSaved->isHidden(); }));
    EXPECT_EQ(notSaved->text(),
              QStringLiteral("無法保存自動檢查更新的設定，本次執行期間不會自動檢查。請確認設定檔可以寫入後再試。"));
    EXPECT_FALSE(automatic->isChecked());
    automatic->click();
    EXPECT_FALSE(automatic->isChecked()) << "a grant that was not saved shows off";

    updates->unwritable = false;
    automatic->click();
    ASSERT_TRUE(pump([&] { return notSaved->isHidden(); }));
    EXPECT_TRUE(automatic->isChecked());
}

TEST_F(SettingsWindowTest, UsageLoadsSummariesThenPricesOncePerWindow)
{
    open(SettingsTab::usage);
    ASSERT_TRUE(pump([&] { return transport->gates.size() == 1; }));
    EXPECT_EQ(usageRequests(), 1);
    EXPECT_TRUE(appState->model().pricingIsRefreshing());
    EXPECT_FALSE(find<QPushButton>("settings.pricingRefresh")->isEnabled());
    EXPECT_EQ(find<QLabel>("settings.pricingStatus")->text(), QStringLiteral("正在重新整理價格"));
    transport->gates.back().complete();
    ASSERT_TRUE(pump([&] { return window->hasLoadedUsageAndPricing(); }));
    ASSERT_TRUE(pump([&] { return !find<QLabel>("settings.pricingFailure")->isHidden(); }));
    EXPECT_TRUE(find<QLabel>("settings.pricingFailure")->text().contains(QStringLiteral("重新整理失敗（")));
    EXPECT_TRUE(find<QPushButton>("settings.pricingRefresh")->isEnabled());

    select(SettingsTab::display);
    select(SettingsTab::usage);
    pump([] { return false; }, 50);
    EXPECT_EQ(usageRequests(), 1);
    EXPECT_EQ(transport->gates.size(), 1u);
    EXPECT_EQ(chosenTabs, (std::vector{SettingsTab::display, SettingsTab::usage}));
}

TEST_F(SettingsWindowTest, LeavingDuringEitherAwaitLoadsBothStepsAgainLater)
{
    // Leaving while the usage is asked for: no prices, the flag stays false.
    pipeline->holdUsage.emplace();
    open(SettingsTab::usage);
    ASSERT_TRUE(pump([&] { return usageRequests() == 1; }));
    select(SettingsTab::language);
    pipeline->holdUsage->complete();
    pipeline->holdUsage.reset();
    pump([] { return false; }, 50);
    EXPECT_EQ(transport->gates.size(), 0u);
    EXPECT_FALSE(window->hasLoadedUsageAndPricing());

    // Back: both steps; leaving while prices refresh still leaves the flag false.
    select(SettingsTab::usage);
    ASSERT_TRUE(pump([&] { return transport->gates.size() == 1; }));
    EXPECT_EQ(usageRequests(), 2);
    select(SettingsTab::display);
    transport->gates.back().complete();
    ASSERT_TRUE(pump([&] { return !appState->model().pricingIsRefreshing(); }));
    EXPECT_FALSE(window->hasLoadedUsageAndPricing());

    select(SettingsTab::usage);
    ASSERT_TRUE(pump([&] { return transport->gates.size() == 2; }));
    EXPECT_EQ(usageRequests(), 3);
    transport->gates.back().complete();
    ASSERT_TRUE(pump([&] { return window->hasLoadedUsageAndPricing(); }));
}

TEST_F(SettingsWindowTest, LanguageTabRefreshesTheCatalogEachTimeItIsShown)
{
    open(SettingsTab::language);
    ASSERT_TRUE(pump([&] { return provider->builds == 1; }));
    select(SettingsTab::display);
    select(SettingsTab::language);
    ASSERT_TRUE(pump([&] { return provider->builds == 2; }));
    // A window closed while its refresh runs leaves the refresh to end on its own.
    provider->holdBuilds = true;
    select(SettingsTab::display);
    select(SettingsTab::language);
    ASSERT_TRUE(pump([&] { return provider->buildGates.size() == 1; }));
    window.reset();
    provider->buildGates.front().complete();
    pump([] { return false; }, 50);
}

TEST_F(SettingsWindowTest, DisplayControlsWriteTheStateOnEveryChange)
{
    appState->model().setFontSize(28.9);
    open(SettingsTab::display);
    auto* slider = window->findChild<QSlider*>();
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->minimum(), 20);
    EXPECT_EQ(slider->maximum(), 44);
    EXPECT_EQ(slider->value(), 28);
    EXPECT_EQ(slider->accessibleDescription(), QStringLiteral("28 pt"));
    slider->setValue(31);
    slider->setValue(32);
    EXPECT_EQ(appState->model().fontSize(), 32);
    EXPECT_EQ(std::get<double>(*defaults->value("fontSize")), 32);
    pump([] { return false; }, 20);
    EXPECT_EQ(slider->accessibleDescription(), QStringLiteral("32 pt"));

    find<QCheckBox>("settings.opaqueFallback")->setChecked(true);
    EXPECT_TRUE(appState->model().overlayOpaqueFallback());
    EXPECT_TRUE(std::get<bool>(*defaults->value("overlayOpaqueFallback")));

    // A size the slider cannot show still reads as the stored size, clamped.
    appState->model().setFontSize(1e300);
    pump([] { return false; }, 20);
    EXPECT_EQ(slider->accessibleDescription(), QStringLiteral("1000 pt"));
    EXPECT_EQ(slider->value(), 44);
}

TEST_F(SettingsWindowTest, PickersSwapAndTheSavedNoteFollowsTheRunningSession)
{
    open(SettingsTab::language);
    ASSERT_TRUE(pump([&] { return appState->model().languageCatalogSnapshot().has_value(); }));
    pump([] { return false; }, 20);
    auto* target = find<QComboBox>("language.target");
    // en → es; en is offered as a target of es, so it ends the target list marked.
    ASSERT_GE(target->count(), 2);
    EXPECT_TRUE(target->itemText(target->count() - 1).endsWith(QStringLiteral("（與來源互換）")));
    auto* savedNote = find<QLabel>("language.savedNote");
    EXPECT_TRUE(savedNote->isHidden());

    // A session runs with en → es: a new stored direction shows the note until it is en → es again.
    auto& model = appState->model();
    model.setActiveModelSnapshot(models::SessionModelSnapshot(
        platform::Uuid{}, Date{0}, state::testing::stageSnapshot(models::ModelStage::transcription, "speech", 1),
        state::testing::stageSnapshot(models::ModelStage::translation, "text", 1), {{"en"}, {"es"}}));
    model.setIsCapturing(true);
    target->activated(target->count() - 1);
    EXPECT_EQ(model.languageDirection().source.rawValue, "es");
    EXPECT_EQ(model.languageDirection().target.rawValue, "en");
    ASSERT_TRUE(pump([&] { return !savedNote->isHidden(); }));

    auto* source = find<QComboBox>("language.source");
    const int english = source->findData(QStringLiteral("en"));
    ASSERT_GE(english, 0);
    EXPECT_TRUE(source->itemText(english).endsWith(QStringLiteral("（與目標互換）")));
    source->activated(english);
    EXPECT_EQ(model.languageDirection().source.rawValue, "en");
    EXPECT_EQ(model.languageDirection().target.rawValue, "es");
    ASSERT_TRUE(pump([&] { return savedNote->isHidden(); }));
    model.setIsCapturing(false);
}

TEST_F(SettingsWindowTest, PairDownloadInstallsThenRefreshesPreparesAndReevaluates)
{
    open(SettingsTab::language);
    ASSERT_TRUE(pump([&] { return provider->builds == 1; }));
    pump([] { return false; }, 20);
    auto* pairRow = find<QWidget>("language.pair");
    ASSERT_FALSE(pairRow->isHidden());

    std::vector<std::string> steps;
    installer->hold.emplace();
    installer->onInstalled = [&] {
        steps.push_back("installed");
        provider->pairStates[{"en", "es"}] = LanguageAssetState::installed();
    };
    const auto roundBefore = preparation->round();
    readiness->onReevaluate = [&] {
        steps.push_back("reevaluate builds=" + std::to_string(provider->builds) +
                        " prepared=" + std::to_string(preparation->round() > roundBefore));
    };
    readiness->current = engines::apple::ModelReadinessState::blocked("x");
    auto* download = find<QPushButton>("language.pair.download");
    download->click();
    download->click();  // while pending: nothing
    ASSERT_TRUE(pump([&] { return installer->packages.size() == 1; }));
    pump([] { return false; }, 20);
    EXPECT_EQ(installer->packages, std::vector<std::string>{"apertium-eng-spa"});

    installer->hold->complete();
    auto* view = static_cast<LanguageDirectionSettingsView*>(find<QWidget>("language.section"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump([&] { return view->pairTask() && view->pairTask()->isDone(); }));
    ASSERT_TRUE(pump([&] { return steps.size() == 2; }));
    // The install failed (not authorised) and the rest still ran, in order.
    EXPECT_EQ(steps, (std::vector<std::string>{"installed", "reevaluate builds=2 prepared=1"}));
    EXPECT_EQ(appState->model().readinessState(), engines::apple::ModelReadinessState::blocked("x"));
    ASSERT_TRUE(pump([&] { return pairRow->isHidden(); }));
    EXPECT_FALSE(view->pendingPair());
}

// The package service shows neither its progress nor its failure: the row says that the pair
// installs, then why it was not installed and what to do, and "重試" installs it again.
TEST_F(SettingsWindowTest, PairRowShowsTheInstallAndItsFailure)
{
    open(SettingsTab::language);
    ASSERT_TRUE(pump([&] { return provider->builds == 1; }));
    auto* text = find<QLabel>("language.pair.text");
    auto* button = find<QPushButton>("language.pair.download");
    auto* bar = find<QWidget>("language.pair")->findChild<QProgressBar*>();
    ASSERT_TRUE(text && button && bar);
    EXPECT_EQ(text->text(), QStringLiteral("此翻譯語言配對尚未下載。"));
    EXPECT_TRUE(bar->isHidden());

    installer->hold.emplace();
    button->click();
    ASSERT_TRUE(pump([&] { return installer->packages.size() == 1; }));
    EXPECT_EQ(text->text(), QStringLiteral("正在安裝翻譯語言配對…系統可能會要求輸入密碼。"));
    EXPECT_FALSE(bar->isHidden());
    EXPECT_TRUE(button->isHidden());

    installer->hold->complete();
    ASSERT_TRUE(pump([&] { return provider->builds == 2; }));
    ASSERT_TRUE(pump([&] { return !button->isHidden(); }));
    // The refreshed catalog still offers the pair: the refusal stays on the row.
    EXPECT_EQ(text->text(),
              QStringLiteral("沒有取得安裝授權，翻譯語言配對未安裝。請按「重試」，並在系統詢問時輸入密碼。"));
    EXPECT_EQ(button->text(), QStringLiteral("重試"));
    EXPECT_TRUE(bar->isHidden());

    installer->hold.reset();
    installer->code = platform::packages::PackageInstallErrorCode::serviceUnavailable;
    button->click();
    ASSERT_TRUE(pump([&] { return installer->packages.size() == 2 && provider->builds == 3; }));
    ASSERT_TRUE(pump([&] { return text->text().startsWith(QStringLiteral("這台電腦沒有套件管理服務")); }));
    EXPECT_TRUE(text->text().contains(QStringLiteral("apertium-eng-spa")));
}

}  // namespace
}  // namespace velmora::ui
