// The language direction, its start gate, the catalog refresh with its reconciliation, the
// downloads and the launch preparation, over the real catalog (a scripted language provider), the
// real asset preparation (scripted engines) and a defaults file.
#include "state/language/language_controller.hpp"

#include "catalog_test_support.hpp"
#include "core/language/language_keys.hpp"
#include "fake_asset_engines.hpp"
#include "models/store/store_fixture.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::state {
namespace {

using namespace std::chrono_literals;
using core::LanguageAssetState;
using core::LanguageTag;
using core::testing::Locale;
using core::testing::LocaleLanguage;

struct CountingRevalidation final : DirectionRevalidation {
    int changes = 0;
    int sweeps = 0;
    void directionDidChange() override { ++changes; }
    void startSweep() override { ++sweeps; }
};

struct CountingScreen final : ScreenTranslationControl {
    int configurationChanges = 0;
    void stop() override { }
    std::optional<runtime::Task<void>> chain() const override { return std::nullopt; }
    void translationConfigurationDidChange() override { ++configurationChanges; }
};

class LanguageFixture : public ::testing::Test {
protected:
    LanguageFixture()
    {
        provider->supportedSpeech = {Locale("en_US"), Locale("fr_FR"), Locale("es_ES"), Locale("zh_TW")};
        provider->installedSpeech = {Locale("en_US")};
        provider->translation = {LocaleLanguage("en"), LocaleLanguage("es"), LocaleLanguage("fr"),
                                 LocaleLanguage("zh-Hant")};
        provider->pairStates = {{{"en", "es"}, LanguageAssetState::installed()},
                                {{"en", "zh-Hant"}, LanguageAssetState::installed()},
                                {{"es", "en"}, LanguageAssetState::downloadable()}};
        model = AppStateModel::make({main.executor(), clock, defaults, nullptr, {{"en"}, {"zh-Hant"}}});
        preparation = engines::apple::AssetPreparation::make(
            model->languageDirection(), [this](const core::LanguageDirection& d) { return engines.make(d); }, nullptr,
            {});
        controller = LanguageController::make({.model = model,
                                               .catalog = catalog,
                                               .defaults = defaults,
                                               .assetPreparation = preparation,
                                               .screenTranslation = screen,
                                               .revalidation = revalidation,
                                               .resetStallRecovery = [this] { ++stallResets; }});
    }

    ~LanguageFixture() override
    {
        for (auto& request : installs)
            request->finished.complete();
        settle();
    }

    void settle()
    {
        main.runUntil([] { return false; }, 30ms);
    }

    std::int64_t rounds() const { return preparation->round(); }

    // Fails the newest round's stage, as a missing asset would.
    void failStage(models::ModelStage stage)
    {
        settle();  // the round asks its engines first
        auto& pair = engines.made.back();
        (stage == models::ModelStage::transcription ? pair.transcription : pair.translation)
            ->fail(std::runtime_error("no asset"));
        settle();
    }

    std::shared_ptr<core::testing::FakeInstallRequest> installFor(const char* locale)
    {
        auto request = std::make_shared<core::testing::FakeInstallRequest>();
        provider->installRequests[locale] = request;
        installs.push_back(request);
        return request;
    }

    TempDir folder;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(folder.path() / "defaults.json");
    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<core::testing::FakeLanguageProvider> provider =
        std::make_shared<core::testing::FakeLanguageProvider>();
    std::shared_ptr<core::LanguageCatalog> catalog =
        core::LanguageCatalog::make(main.executor(), provider, Locale("en_US"), 3.0, clock);
    engines::apple::testing::ScriptedEnginePairs engines;
    std::shared_ptr<AppStateModel> model;
    std::shared_ptr<engines::apple::AssetPreparation> preparation;
    std::shared_ptr<CountingScreen> screen = std::make_shared<CountingScreen>();
    std::shared_ptr<CountingRevalidation> revalidation = std::make_shared<CountingRevalidation>();
    int stallResets = 0;
    std::shared_ptr<LanguageController> controller;
    std::vector<std::shared_ptr<core::testing::FakeInstallRequest>> installs;
};

std::string shown(const core::LanguageDirection& d) { return d.source.rawValue + "->" + d.target.rawValue; }

TEST(AnyLanguageTranslation, OnlyACheckedUserProfileSelectedForTranslationThatAcceptsAnyPair)
{
    using models::AvailabilityStatus;
    using models::ModelStage;
    using models::testing::checkedRecord;
    const auto universal = models::fixtures::localProfile("ollama");
    auto listing = universal;
    listing.stageConfigurations.at(ModelStage::translation).languageCapability =
        models::ModelLanguageCapability{models::ModelLanguageCapability::EnumeratedPairs{{{{"en"}, {"es"}}}}};
    auto edited = universal;
    edited.revision = 2;
    const core::LanguageDirection spanish{{"en"}, {"es"}};

    const struct {
        const char* name;
        models::ModelProfile profile;
        bool selectedForTranslation;
        std::optional<models::AvailabilityRecord> record;
        bool expected;
    } cases[] = {
        // Checked for another direction than the current one still counts: it serves any.
        {"checked", universal, true,
         checkedRecord(universal, ModelStage::translation, AvailabilityStatus::available, spanish), true},
        {"never checked", universal, true, std::nullopt, false},
        {"check failed", universal, true,
         checkedRecord(universal, ModelStage::translation, AvailabilityStatus::unavailable), false},
        {"checked before an edit", edited, true,
         checkedRecord(universal, ModelStage::translation, AvailabilityStatus::available), false},
        {"only transcription checked", universal, true,
         checkedRecord(universal, ModelStage::transcription, AvailabilityStatus::available), false},
        {"lists its pairs", listing, true,
         checkedRecord(listing, ModelStage::translation, AvailabilityStatus::available), false},
        {"not selected", universal, false,
         checkedRecord(universal, ModelStage::translation, AvailabilityStatus::available), false},
    };
    for (const auto& c : cases) {
        auto document = models::ModelProfileDocument::fresh(Date{1});
        document.profiles = {c.profile};
        if (c.selectedForTranslation)
            document.stageSelections.translationProfileID = c.profile.id;
        if (c.record)
            document.availabilityRecords = {*c.record};
        EXPECT_EQ(translationServesAnyLanguage(document), c.expected) << c.name;
    }
    // The built-in profiles never count.
    EXPECT_FALSE(translationServesAnyLanguage(models::ModelProfileDocument::fresh(Date{1})));
}

// A saved model of any language that passed a check for a direction, or whose service said what
// it serves when it refused one, serves those languages: the catalog offers them as a custom
// model's.
TEST_F(LanguageFixture, SavedModelsCheckedForADirectionOrOfferingItJoinTheCatalog)
{
    const auto checked = models::fixtures::localProfile("checked");
    const auto refusing = models::fixtures::localProfile("refusing");
    auto document = models::ModelProfileDocument::fresh(Date{1});
    document.profiles = {checked, refusing};
    document.availabilityRecords = {models::testing::checkedRecord(checked, models::ModelStage::translation,
                                                                   models::AvailabilityStatus::available,
                                                                   core::LanguageDirection{{"en"}, {"fr"}})};
    ASSERT_TRUE(defaults::DefaultsEntry(*defaults, models::ModelProfileStore::defaultsKey)
                    .write(defaults::Data{models::testing::documentBytes(document)}));
    models::ModelProfileStore store(
        *defaults, providers::ProviderDescriptorCatalog::builtIn(), [this] { return model->languageDirection(); }, {},
        [] { return Date{500}; });
    store.loadDocument();
    ASSERT_TRUE(store.document().isReady());
    model->setDirectionRefusal({refusing.id, models::ModelStage::translation},
                               LearnedDirectionRefusal{1, {{{"en"}, {"es"}}, {{{"en"}, {"ja"}}}}});
    model->setDirectionRefusal({refusing.id, models::ModelStage::transcription},
                               LearnedDirectionRefusal{9, {{{"de"}, {"es"}}, {{{"ko"}, {"es"}}}}});
    const auto withStore =
        LanguageController::make({.model = model, .catalog = catalog, .defaults = defaults, .profileStore = &store});
    EXPECT_EQ(withStore->languageCatalogRequirements(),
              (LanguageCatalogRequirements{{}, {{{"en"}, {"fr"}}, {{"en"}, {"ja"}}}}))
        << "a refusal of another revision counts for nothing";

    main.run(withStore->refreshLanguageCatalog());
    std::vector<std::string> custom;
    for (const auto& entry : model->languageCatalogSnapshot()->targetsBySourceKey.at(core::languageIdentityKey("en")))
        if (entry.viaCustomModelOnly)
            custom.push_back(entry.tag.rawValue);
    EXPECT_EQ(custom, (std::vector<std::string>{"fr", "ja"}));
}

TEST_F(LanguageFixture, PickingTheOtherSidesLanguageSwapsTheTwo)
{
    struct Case {
        const char* name;
        bool source;
        const char* tag;
        const char* expected;
    } cases[] = {
        {"source becomes the target", true, "zh-Hant", "zh-Hant->en"},
        {"source of the target's language, other text", true, "zh-Hant-TW", "zh-Hant-TW->en"},
        {"plain source change", true, "fr", "fr->zh-Hant"},
        {"target becomes the source", false, "en", "zh-Hant->en"},
        {"plain target change", false, "es", "en->es"},
    };
    for (const auto& c : cases) {
        model->setLanguageDirection({{"en"}, {"zh-Hant"}});
        c.source ? controller->setSourceLanguage({c.tag}) : controller->setTargetLanguage({c.tag});
        EXPECT_EQ(shown(model->languageDirection()), c.expected) << c.name;
        EXPECT_EQ(shown(core::Preferences(defaults).loadLanguageDirection()), c.expected) << c.name;
    }
}

TEST_F(LanguageFixture, RefusedDirectionChangesNothingAndTheNextAcceptedOneClearsTheText)
{
    const auto roundsBefore = rounds();
    for (const auto& [source, target] : {std::pair{"en", "en"}, {"en", "en-GB"}, {"en", "not a tag!"}}) {
        controller->setLanguageDirection({source}, {target});
        EXPECT_EQ(model->languageDirectionValidationMessage(), "來源語系與目標語系必須是不同語言。");
    }
    EXPECT_EQ(shown(model->languageDirection()), "en->zh-Hant");
    EXPECT_FALSE(defaults->value(core::Preferences::languageDirectionKey.name).has_value());
    EXPECT_EQ(rounds(), roundsBefore);
    EXPECT_EQ(revalidation->sweeps, 0);

    controller->setLanguageDirection({"en"}, {"es"});
    EXPECT_FALSE(model->languageDirectionValidationMessage());
}

TEST_F(LanguageFixture, OnlyARealChangeResetsPreparesAndTellsScreenTranslation)
{
    const auto roundsBefore = rounds();
    // Re-applying: persisted and swept, nothing reset.
    controller->setLanguageDirection({"en"}, {"zh-Hant"});
    EXPECT_TRUE(defaults->value(core::Preferences::languageDirectionKey.name).has_value());
    EXPECT_EQ(revalidation->sweeps, 1);
    EXPECT_EQ(revalidation->changes, 0);
    EXPECT_EQ(stallResets, 0);
    EXPECT_EQ(rounds(), roundsBefore);
    EXPECT_EQ(screen->configurationChanges, 0);

    // Another text of the same language is a real change.
    controller->setLanguageDirection({"en-US"}, {"zh-Hant"});
    EXPECT_EQ(revalidation->sweeps, 2);
    EXPECT_EQ(revalidation->changes, 1);
    EXPECT_EQ(stallResets, 1);
    EXPECT_EQ(rounds(), roundsBefore + 1);
    EXPECT_EQ(preparation->preparedDirection().source.rawValue, "en-US");
    EXPECT_EQ(screen->configurationChanges, 1);
}

TEST_F(LanguageFixture, TheDefaultDirectionIsJudgedWithoutARefreshAndOthersAfterOne)
{
    EXPECT_TRUE(main.run(controller->languageDirectionBlocksStart()));
    EXPECT_EQ(provider->builds, 0);
    // The built-ins without a catalog: supported, assets not known yet.
    ASSERT_TRUE(model->languageDirectionGateBlock());
    EXPECT_EQ(model->languageDirectionGateBlock()->issue, models::DirectionCompatibilityIssue::assetsNotReady());
    EXPECT_EQ(model->statusMessage(), model->languageDirectionGateBlock()->message);

    controller->setLanguageDirection({"en"}, {"es"});
    EXPECT_FALSE(main.run(controller->languageDirectionBlocksStart()));
    EXPECT_EQ(provider->builds, 1);
    // A passing check clears the block and leaves the status line alone.
    EXPECT_FALSE(model->languageDirectionGateBlock());
    EXPECT_TRUE(model->statusMessage());
    EXPECT_FALSE(controller->currentLanguageDirectionGate());

    // Spanish speech is not installed here.
    controller->setLanguageDirection({"es"}, {"en"});
    EXPECT_TRUE(controller->currentLanguageDirectionGate());
    EXPECT_TRUE(main.run(controller->languageDirectionBlocksStart()));
    EXPECT_EQ(provider->builds, 2);
}

TEST_F(LanguageFixture, ReverseEntryComesFromTheTargetsList)
{
    EXPECT_FALSE(controller->reverseDirectionEntry());
    provider->pairStates[{"zh-Hant", "en"}] = LanguageAssetState::downloadable();
    main.run(controller->refreshLanguageCatalog());
    model->setLanguageDirection({{"en-US"}, {"zh-Hant"}});
    const auto entry = controller->reverseDirectionEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->tag.rawValue, "en");
    EXPECT_EQ(entry->assetState, LanguageAssetState::downloadable());
    model->setLanguageDirection({{"en"}, {"fr"}});
    EXPECT_FALSE(controller->reverseDirectionEntry());
}

TEST_F(LanguageFixture, ReconciliationRetriesTwicePerDirectionThenLogs)
{
    controller->setLanguageDirection({"en"}, {"es"});
    LogCapture logs;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        failStage(models::ModelStage::transcription);
        const auto before = rounds();
        main.run(controller->refreshLanguageCatalog());
        EXPECT_EQ(rounds(), before + (attempt <= 2 ? 1 : 0)) << attempt;
    }
    const auto text = logs.text();
    EXPECT_NE(text.find("reconcile asset states with catalog; key=en-Latn->es-Latn attempt=1 failedStages="),
              std::string::npos);
    EXPECT_NE(text.find("attempt=2"), std::string::npos);
    EXPECT_NE(text.find("asset/catalog divergence persists after 2 reconciliations; key=en-Latn->es-Latn"),
              std::string::npos);
    EXPECT_EQ(model->assetCatalogReconciliationCounts().at("en-Latn->es-Latn"), 2);
}

TEST_F(LanguageFixture, NoReconciliationWhileCapturingWantedOrWithoutADivergence)
{
    controller->setLanguageDirection({"es"}, {"en"});  // Spanish speech is not installed: no divergence
    failStage(models::ModelStage::transcription);
    auto before = rounds();
    main.run(controller->refreshLanguageCatalog());
    EXPECT_EQ(rounds(), before);

    controller->setLanguageDirection({"en"}, {"es"});
    failStage(models::ModelStage::transcription);
    before = rounds();
    model->setUserWantsCapture(true);
    main.run(controller->refreshLanguageCatalog());
    model->setUserWantsCapture(false);
    model->setIsCapturing(true);
    main.run(controller->refreshLanguageCatalog());
    EXPECT_EQ(rounds(), before);
    EXPECT_TRUE(model->assetCatalogReconciliationCounts().empty());
}

TEST_F(LanguageFixture, AStageFailureIsCheckedAgainstTheStoredCatalog)
{
    controller->setLanguageDirection({"en"}, {"es"});
    main.run(controller->refreshLanguageCatalog());
    controller->observeAssetStageStates();
    const auto before = rounds();
    failStage(models::ModelStage::translation);
    EXPECT_EQ(rounds(), before + 1);
    EXPECT_EQ(model->assetCatalogReconciliationCounts().at("en-Latn->es-Latn"), 1);
}

struct RetryCountingReadiness final : engines::apple::ModelReadinessCoordinating {
    engines::apple::ModelReadinessState current = engines::apple::ModelReadinessState::ready();
    int retries = 0;
    const engines::apple::ModelReadinessState& state() const override { return current; }
    runtime::AsyncStream<engines::apple::ModelReadinessState> takeEvents() override { return {}; }
    void reevaluate() override { }
    void retryAssetPreparationIfNeeded() override { ++retries; }
};

TEST_F(LanguageFixture, RetryPreparesAgainOnlyAfterAFailureItCanMend)
{
    struct Case {
        const char* name;
        bool coordinator;
        std::optional<models::ModelStage> failed;
        bool pairNotInstalled;
        int newRounds;
    };
    const Case cases[] = {
        {"the coordinator retries", true, models::ModelStage::transcription, false, 0},
        {"failed stage", false, models::ModelStage::transcription, false, 1},
        {"missing pair needs a download first", false, models::ModelStage::translation, true, 0},
        {"nothing failed", false, std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto readiness = std::make_shared<RetryCountingReadiness>();
        auto retrying = LanguageController::make({.model = model,
                                                  .catalog = catalog,
                                                  .defaults = defaults,
                                                  .assetPreparation = preparation,
                                                  .readiness = c.coordinator ? readiness : nullptr});
        preparation->prepare(model->languageDirection());
        if (c.pairNotInstalled) {
            settle();
            engines.made.back().translation->fail(core::TranslationEngineError::pairNotInstalled());
            settle();
        } else if (c.failed) {
            failStage(*c.failed);
        }
        ASSERT_EQ(preparation->state().isFailed(), c.failed.has_value());
        const auto before = rounds();
        retrying->retryModelPreparation();
        settle();
        EXPECT_EQ(rounds(), before + c.newRounds);
        EXPECT_EQ(readiness->retries, c.coordinator ? 1 : 0);
    }
}

TEST_F(LanguageFixture, LaunchPreparationRunsOnce)
{
    const auto before = rounds();
    controller->performLaunchPreparationIfNeeded();
    controller->performLaunchPreparationIfNeeded();
    settle();
    EXPECT_EQ(rounds(), before + 1);
    EXPECT_EQ(provider->builds, 1);
    EXPECT_TRUE(model->languageCatalogSnapshot());
}

TEST_F(LanguageFixture, StartNeedsAConsistentPickerReadyAssetsAndALoadableDocument)
{
    auto picker = std::make_shared<AudioSourceSelectionViewModel>();
    auto gated = LanguageController::make({.model = model,
                                           .catalog = catalog,
                                           .defaults = defaults,
                                           .assetPreparation = preparation,
                                           .sourcePicker = picker});
    const auto madeBefore = engines.made.size();
    preparation->prepare(model->languageDirection());
    EXPECT_FALSE(gated->canStartCapture());  // assets not ready
    ASSERT_TRUE(main.runUntil([&] { return engines.made.size() > madeBefore; }));
    auto& pair = engines.made.back();
    for (const auto& stage : {pair.transcription, pair.translation}) {
        ASSERT_TRUE(main.runUntil([&] { return stage->asked; }));
        stage->finish();
    }
    ASSERT_TRUE(main.runUntil([&] { return preparation->state().isReady(); }));
    EXPECT_TRUE(gated->canStartCapture());
    picker->setSelectedMode(capture::AudioSourceMode::microphone);
    EXPECT_FALSE(gated->canStartCapture());
    picker->setSelectedMode(capture::AudioSourceMode::allSystemAudio);
    model->setIsCapturing(true);
    EXPECT_FALSE(gated->canStartCapture());
}

TEST_F(LanguageFixture, OneDownloadPerLanguageAndOnlyTheSourceLanguagePreparesAfterIt)
{
    main.run(controller->refreshLanguageCatalog());
    auto spanish = installFor("es_ES");
    controller->startLanguageAssetDownload({"es"});
    controller->startLanguageAssetDownload({"es-MX"});
    settle();
    EXPECT_EQ(spanish->installs.load(), 1);
    EXPECT_EQ(model->languageAssetDownloadTickets().size(), 1u);

    // A target-language download: refreshed after, nothing prepared.
    auto before = rounds();
    const auto buildsBefore = provider->builds;
    spanish->finished.complete();
    ASSERT_TRUE(main.runUntil([&] { return !controller->hasLanguageAssetDownloadTask("es-Latn"); }));
    settle();
    EXPECT_TRUE(model->languageAssetDownloadTickets().empty());
    EXPECT_GT(provider->builds, buildsBefore);
    EXPECT_EQ(rounds(), before);

    // The source language's download prepares after its refresh, even when it failed.
    controller->setLanguageDirection({"fr"}, {"en"});
    auto french = installFor("fr_FR");
    controller->startLanguageAssetDownload({"fr"});
    settle();
    before = rounds();
    french->finished.fail(std::make_exception_ptr(std::runtime_error("offline")));
    ASSERT_TRUE(main.runUntil([&] { return !controller->hasLanguageAssetDownloadTask("fr-Latn"); }));
    settle();
    EXPECT_EQ(rounds(), before + 1);
}

TEST_F(LanguageFixture, CancelledDownloadRestartsNothingAndANewOneKeepsItsTicket)
{
    controller->setLanguageDirection({"fr"}, {"en"});
    main.run(controller->refreshLanguageCatalog());
    auto french = installFor("fr_FR");
    controller->startLanguageAssetDownload({"fr"});
    settle();
    const auto before = rounds();
    const auto buildsBefore = provider->builds;
    main.run(controller->cancelLanguageAssetDownload({"fr"}));
    settle();
    EXPECT_EQ(rounds(), before);
    EXPECT_EQ(provider->builds, buildsBefore);
    EXPECT_TRUE(model->languageAssetDownloadTickets().empty());
    EXPECT_NE(core::testing::findEntry(model->languageCatalogSnapshot()->sourceEntries, "fr")->assetState->kind,
              LanguageAssetState::Kind::downloading);

    controller->startLanguageAssetDownload({"fr"});
    settle();
    ASSERT_EQ(model->languageAssetDownloadTickets().size(), 1u);
    EXPECT_EQ(french->installs.load(), 2);
    EXPECT_EQ(rounds(), before);
    french->finished.complete();
    ASSERT_TRUE(main.runUntil([&] { return !controller->hasLanguageAssetDownloadTask("fr-Latn"); }));
    settle();
    EXPECT_TRUE(model->languageAssetDownloadTickets().empty());
    EXPECT_EQ(rounds(), before + 1);
}

}  // namespace
}  // namespace velmora::state
