// The composition root over temporary application folders: what start-up makes of empty, damaged
// and oversized files, the display settings it reads, the order it builds in, and the two provider
// registries.

#include "app/root/composition_root.hpp"
#include "diagnostics/report/build_info.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "pipeline/store/latency_stats_exporter.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/availability/availability_checker.hpp"
#include "providers/external/transport/default_transport.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/semantic/probe_adapter.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "runtime/clock.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/driver/update_build_settings.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

namespace velmora::app {
namespace {

namespace ids = providers::providerIDs;
using state::AppStateProperty;

class RecordingScreenTranslation final : public state::ScreenTranslationControl {
public:
    void stop() override { ++stops; }
    std::optional<runtime::Task<void>> chain() const override { return std::nullopt; }
    void translationConfigurationDidChange() override { ++configurationChanges; }
    int stops = 0;
    int configurationChanges = 0;
};

class RecordingUpdates final : public UpdatePresence {
public:
    std::optional<Unhandled> unhandledUpdate() const override { return std::nullopt; }
    void setOnChange(std::function<void()>) override { }
};

// A commit coordinator handed in through the root's seam, over the root's store and the consent
// coordinator it is given.
struct SeamCommitCoordinator final : state::ProfileCommitCoordinating {
    models::ModelProfileStore* profiles = nullptr;
    std::shared_ptr<consent::CloudConsentLifecycleCoordinator> consent;
    consent::ReferencedCredentialsBox box;

    runtime::Awaitable<models::CloudProfileCommitOutcome>
    commitCloudProfile(models::ProfileDraft, models::CloudStageCommitRequests, platform::Uuid) override
    {
        co_return models::CloudProfileCommitOutcome::commitFailed();
    }
    runtime::Awaitable<models::LocalAvailabilityCheckOutcome> checkLocalServiceAndCommit(models::ModelProfileID,
                                                                                         StageInterest) override
    {
        co_return models::LocalAvailabilityCheckOutcome::rejected();
    }
    runtime::Awaitable<models::LocalAvailabilityCheckOutcome>
    recheckLocalProfile(models::ModelProfile, std::optional<std::set<models::ModelStage>>, StageInterest) override
    {
        co_return models::LocalAvailabilityCheckOutcome::rejected();
    }
    runtime::Awaitable<models::LocalAvailabilityCheckOutcome>
    recheckCloudProfile(models::ModelProfile, std::optional<std::set<models::ModelStage>>, StageInterest) override
    {
        co_return models::LocalAvailabilityCheckOutcome::rejected();
    }
    runtime::Awaitable<void> releaseCredentials(std::vector<models::CredentialReference>) override { co_return; }
    std::optional<models::CloudProcessingDisclosure> cloudProcessingDisclosure(const models::ProfileDraft&,
                                                                               models::ModelStage) const override
    {
        return std::nullopt;
    }
    models::ModelProfileStore& store() const override { return *profiles; }
    consent::CloudConsentLifecycleCoordinator& consentCoordinator() const override { return *consent; }
};

struct NoCleanup final : consent::OrphanCredentialCleaning {
    runtime::Awaitable<void> deleteOrphanedCredentials(consent::CredentialKeepSetReader) override { co_return; }
};

// Counts what reaches it and refuses everything, so nothing leaves the machine.
struct RecordingExternalTransport final : providers::external::ExternalProviderTransport {
    std::atomic<int> calls = 0;

    runtime::Awaitable<providers::external::ProviderCapabilitiesResponse>
    fetchCapabilities(providers::ValidatedProviderOrigin, providers::EndpointSecurityClass,
                      providers::external::AuthorizationLease) override
    {
        ++calls;
        throw std::runtime_error("refused");
    }
    runtime::Awaitable<providers::external::TranslationProviderResponse>
    translate(providers::external::TranslationProviderRequest, providers::ValidatedProviderRoute,
              providers::external::AuthorizationLease, std::shared_ptr<providers::DataPlaneSubmissionLease>) override
    {
        ++calls;
        throw std::runtime_error("refused");
    }
    runtime::Awaitable<providers::external::TranslationProviderResponse>
    translateSemanticProbe(providers::external::TranslationProviderRequest, providers::ValidatedProviderRoute,
                           providers::external::AuthorizationLease,
                           std::shared_ptr<providers::SemanticValidationContentRecording>) override
    {
        ++calls;
        throw std::runtime_error("refused");
    }
    runtime::Awaitable<std::shared_ptr<providers::external::ExternalASRConnection>>
    openASRConnection(providers::ASRStreamConfiguration, providers::ValidatedProviderRoute,
                      providers::external::AuthorizationLease,
                      std::shared_ptr<providers::SemanticValidationContentRecording>) override
    {
        ++calls;
        throw std::runtime_error("refused");
    }
    runtime::Awaitable<platform::net::VettedEndpoint> validateRoute(providers::ValidatedProviderOrigin,
                                                                    providers::EndpointSecurityClass) override
    {
        ++calls;
        throw std::runtime_error("refused");
    }
};

std::string readWhole(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CompositionRootTest : public ::testing::Test {
protected:
    CompositionRootTest()
    {
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown([this] {
            queries.stop();
            queries.join();
        });
    }

    ~CompositionRootTest() override { teardown(); }

    void teardown()
    {
        if (!root)
            return;
        root.reset();
        (void)main.runUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    void setDefault(std::string_view key, defaults::Value value)
    {
        defaults::UserDefaults file(folders.defaultsFile());
        ASSERT_TRUE(file.set(key, std::move(value)));
    }
    template <class T>
    void setDefault(defaults::DefaultsKey<T> key, T value)
    {
        defaults::UserDefaults file(folders.defaultsFile());
        ASSERT_TRUE(defaults::DefaultsEntry(file, key).write(std::move(value)));
    }

    CompositionRoot& build(RootSeams seams = {})
    {
        teardown();
        steps.clear();
        CompositionRoot::Options options;
        options.main = main.executor();
        options.workers = workers.executor();
        options.queries = queries.get_executor();
        options.folders = folders;
        options.keychainBackend = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
        options.onStep = [this](std::string_view name) { steps.emplace_back(name); };
        options.seams = std::move(seams);
        root = CompositionRoot::build(std::move(options));
        return *root;
    }

    TempDir dir;
    files::AppFolders folders = files::AppFolders::under(dir.path());
    runtime::WorkerPool workers{2};
    boost::asio::thread_pool queries{1};
    runtime::TestMainThread main;
    std::vector<std::string> steps;
    std::unique_ptr<CompositionRoot> root;
};

TEST_F(CompositionRootTest, EmptyFoldersGiveTheDefaultStateAndAValidFreshProfileDocument)
{
    auto& built = build();
    const auto& model = built.appState()->model();
    EXPECT_EQ(model.selectedSource(), core::AudioSource::systemAudio);
    EXPECT_EQ(model.displayMode(), core::DisplayMode::bilingual);
    EXPECT_EQ(model.fontSize(), 28);
    EXPECT_FALSE(model.overlayOpaqueFallback());
    EXPECT_EQ(model.languageDirection(), core::LanguageDirection::defaultDirection());
    EXPECT_EQ(built.startupDirection(), core::LanguageDirection::defaultDirection());
    EXPECT_EQ(model.permissionStates().size(), 2u);
    for (const auto& [source, permission] : model.permissionStates())
        EXPECT_EQ(permission, core::PermissionState::unknown);
    // Nothing was stored: the state starts from the store's "missing"; the fresh document the store
    // wrote then reaches it through the profile-changes loop.
    EXPECT_EQ(model.modelProfileLoadStatus(), models::ModelProfileLoadStatus::missing);
    EXPECT_TRUE(main.runUntil([&] { return model.modelProfileLoadStatus() == models::ModelProfileLoadStatus::valid; }));
    EXPECT_TRUE(built.profiles().document().isReady());
    EXPECT_FALSE(model.isCapturing());
    EXPECT_FALSE(model.didPerformLaunchPreparation());
    // The update services exist from the start, asking for consent only in a build that names a
    // feed; nothing starts without it.
    ASSERT_TRUE(built.updates());
    EXPECT_FALSE(built.updates()->unhandledUpdate());
    EXPECT_EQ(built.updateCoordinator()->presentation().needsConsent(),
              !updates::buildUpdateFeedURL().empty() && !updates::buildUpdateKeys().empty());
    // The centre is started by the shell after launch, not here.
    EXPECT_FALSE(built.errorReportCenter()->hasStarted());
    // No latency files without "statsExportPath".
    EXPECT_FALSE(built.screenLatencyExporter());
    EXPECT_TRUE(built.appState()->loopsRunning());
    // The one checker and the one validator of the application.
    EXPECT_TRUE(built.availabilityCheckerService());
    EXPECT_TRUE(built.semanticValidatorService());
    // The one commit coordinator works over the root's store and consent coordinator, so commits
    // give cloud requests authority once its start-up cleanup has run.
    const auto commits = built.commitCoordinatorService();
    ASSERT_TRUE(commits);
    EXPECT_EQ(&commits->store(), &built.profiles());
    EXPECT_EQ(&commits->consentCoordinator(), built.consentCoordinator().get());
    EXPECT_TRUE(main.runUntil([&] { return model.cloudRequestAuthorityReady(); }));
}

TEST_F(CompositionRootTest, DisplaySettingsAreReadByTheTable)
{
    struct Case {
        std::string key;
        defaults::Value value;
        std::function<bool(const state::AppStateModel&)> holds;
    };
    const std::vector<Case> cases{
        {"fontSize", 0.0, [](const auto& m) { return m.fontSize() == 28; }},
        {"fontSize", -4.0, [](const auto& m) { return m.fontSize() == 28; }},
        {"fontSize", 12.0, [](const auto& m) { return m.fontSize() == 12; }},
        {"fontSize", std::string("big"), [](const auto& m) { return m.fontSize() == 28; }},
        {"displayMode", std::string("translationOnly"),
         [](const auto& m) { return m.displayMode() == core::DisplayMode::translationOnly; }},
        {"displayMode", std::string("TranslationOnly"),
         [](const auto& m) { return m.displayMode() == core::DisplayMode::bilingual; }},
        {"lastSource", std::string("microphone"),
         [](const auto& m) { return m.selectedSource() == core::AudioSource::microphone; }},
        {"lastSource", std::string("Microphone"),
         [](const auto& m) { return m.selectedSource() == core::AudioSource::systemAudio; }},
        {"overlayOpaqueFallback", true, [](const auto& m) { return m.overlayOpaqueFallback(); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(folders.defaultsFile());
        setDefault(c.key, c.value);
        auto& built = build();
        EXPECT_TRUE(c.holds(built.appState()->model())) << c.key;
    }
}

TEST_F(CompositionRootTest, DamagedOrOversizedFilesLeaveTheirServiceAtItsDefault)
{
    setDefault(models::ModelProfileStore::defaultsKey, defaults::Data{"{\"schemaVersion\": [not json"});
    std::filesystem::create_directories(folders.pricing());
    {
        std::ofstream price(folders.pricing() / usage::PricingSnapshotStore::fileName);
        price << '{' << std::string(17 * 1024 * 1024, ' ') << '}';
    }
    auto& built = build();
    EXPECT_EQ(built.appState()->model().modelProfileLoadStatus(), models::ModelProfileLoadStatus::corrupt);
    auto snapshot = built.pricingStore()->snapshot();
    EXPECT_FALSE(main.run(std::move(snapshot)));
    // The oversized file is left where it was.
    EXPECT_TRUE(std::filesystem::exists(folders.pricing() / usage::PricingSnapshotStore::fileName));
}

runtime::Awaitable<void> nothingLeft() { co_return; }

// Over a model document that cannot be read, the launch's cloud consent cleanup cannot finish: what
// saved profiles name is unknown. Once 恢復本機預設 writes a fresh document it finishes in the same
// run, so a cloud model can be saved without a restart.
TEST_F(CompositionRootTest, RestoringTheDefaultModelsLetsTheCloudCleanupFinishInTheSameRun)
{
    setDefault(models::ModelProfileStore::defaultsKey, defaults::Data{"{\"schemaVersion\": [not json"});
    auto& built = build();
    auto& state = *built.appState();
    // Everything the launch queued has run: its cleanup ended without finishing.
    main.run(nothingLeft());
    ASSERT_EQ(state.model().modelProfileLoadStatus(), models::ModelProfileLoadStatus::corrupt);
    ASSERT_FALSE(built.consentCoordinator()->startupCleanupCompleted());
    EXPECT_FALSE(state.model().cloudRequestAuthorityReady());
    EXPECT_FALSE(state.profileBridges().beginCloudValidationIntent({"cloud.new"}, {models::ModelStage::translation}));

    state.modelSelection().resetModelSettings();
    EXPECT_TRUE(main.runUntil([&] { return state.model().cloudRequestAuthorityReady(); }));
    EXPECT_TRUE(built.consentCoordinator()->startupCleanupCompleted());
    const auto intent =
        state.profileBridges().beginCloudValidationIntent({"cloud.new"}, {models::ModelStage::translation});
    ASSERT_TRUE(intent);
    state.profileBridges().abandonCloudValidation(*intent);
}

TEST_F(CompositionRootTest, StatsExportPathCreatesBothLatencyFilesWithTheirHeaders)
{
    const auto stats = dir.path() / "stats" / "latency.csv";
    std::filesystem::create_directories(stats.parent_path());
    setDefault(core::statsExportPathKey, stats.string());
    auto& built = build();
    EXPECT_TRUE(built.screenLatencyExporter());
    EXPECT_EQ(readWhole(stats), pipeline::LatencyStatsExporter::header);
    EXPECT_EQ(readWhole(stats.parent_path() / "latency-screen.csv"), screen::ScreenLatencyStatsExporter::header);
}

TEST_F(CompositionRootTest, BuildsInOrderAndAsksEachSeamAtItsPlace)
{
    auto screen = std::make_shared<RecordingScreenTranslation>();
    RootSeams seams;
    seams.availabilityChecker = [this](CompositionRoot& r) {
        steps.emplace_back(r.consentCoordinator() ? "seam sees consent" : "seam without consent");
        return std::make_shared<int>(1);
    };
    seams.semanticValidator = [](CompositionRoot&) { return std::make_shared<int>(2); };
    auto commits = std::make_shared<SeamCommitCoordinator>();
    seams.commitCoordinator = [commits](CompositionRoot& r) {
        commits->profiles = &r.profiles();
        commits->consent = r.consentCoordinator();
        return CommitCoordinatorParts{commits};
    };
    seams.screenTranslation = [screen](CompositionRoot&) { return screen; };
    seams.updateCoordinator = [this](CompositionRoot& r) {
        steps.emplace_back(r.appState() ? "seam sees state" : "seam without state");
        return std::make_shared<RecordingUpdates>();
    };
    auto& built = build(std::move(seams));
    const std::vector<std::string> expected{"errorReportCenter",
                                            "preferences",
                                            "keychain",
                                            "externalTransport",
                                            "registryA",
                                            "profileStore",
                                            "pricing",
                                            "profileLoad",
                                            "startupDirection",
                                            "assetPreparation",
                                            "captionStore",
                                            "sourceControlGate",
                                            "captureService",
                                            "sessionDirectionAuthority",
                                            "sessionEngineResolver",
                                            "pipeline",
                                            "registryB",
                                            "consentCoordinator",
                                            "seam sees consent",
                                            "availabilityChecker",
                                            "semanticValidator",
                                            "commitCoordinator",
                                            "readinessCoordinator",
                                            "screenTranslation",
                                            "appState",
                                            "sources",
                                            "seam sees state",
                                            "updateCoordinator"};
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(built.availabilityCheckerService()) << "replaced by its seam";
    EXPECT_FALSE(built.semanticValidatorService());
    EXPECT_FALSE(built.commitCoordinatorService());
    EXPECT_EQ(built.appState()->commitCoordinator(), commits) << "the seam's coordinator reaches the state";

    // Commits share the consent coordinator: its start-up cleanup gives cloud requests authority.
    EXPECT_TRUE(main.runUntil([&] { return built.appState()->model().cloudRequestAuthorityReady(); }));
    // The profile store's first state reaches screen translation through the state's loop.
    EXPECT_TRUE(main.runUntil([&] { return screen->configurationChanges > 0; }));
    EXPECT_TRUE(built.updates());
}

TEST_F(CompositionRootTest, BuildsTheUpdateServicesAndStartsThemOnlyForAStoredGrant)
{
    int fetchersMade = 0;
    auto notConfigured = [&](updates::FeedUpdateDriver::Options& options) {
        options.feedURL.clear();
        options.makeFetcher = [&](const updates::UpdateFeedURL&) -> std::shared_ptr<updates::UpdateFeedFetching> {
            ++fetchersMade;
            return nullptr;
        };
    };
    RootSeams seams;
    seams.updateDriver = notConfigured;
    auto& unasked = build(std::move(seams));
    const auto coordinator = unasked.updateCoordinator();
    ASSERT_TRUE(coordinator);
    EXPECT_TRUE(unasked.updates());
    EXPECT_EQ(steps.back(), "updateCoordinator");
    // Not configured: the services exist but ask no consent, a user's check says the build has no
    // feed, no offer lights the tray and nothing is sent.
    EXPECT_FALSE(coordinator->presentation().needsConsent());
    EXPECT_EQ(coordinator->driver()->currentVersion().marketingVersion, diagnostics::buildVersion());
    coordinator->checkForUpdatesNow();
    EXPECT_EQ(coordinator->presentation().banner(),
              updates::UpdateBanner(updates::banner::Failure{updates::UpdateFailureStage::check,
                                                             updates::UpdateFailureCode::notConfigured}));
    EXPECT_FALSE(unasked.updates()->unhandledUpdate());
    EXPECT_EQ(fetchersMade, 0);

    setDefault("updateConsent", std::string("granted"));
    RootSeams again;
    again.updateDriver = notConfigured;
    auto& granted = build(std::move(again));
    EXPECT_FALSE(granted.updateCoordinator()->presentation().needsConsent());
    auto* driver = dynamic_cast<updates::FeedUpdateDriver*>(granted.updateCoordinator()->driver().get());
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->automaticChecks());
    EXPECT_EQ(driver->activationFailure(), updates::UpdateActivationFailure::notConfigured);
}

TEST_F(CompositionRootTest, CommitsThroughAnotherConsentCoordinatorNeverGainAuthority)
{
    RootSeams seams;
    auto commits = std::make_shared<SeamCommitCoordinator>();
    seams.commitCoordinator = [commits](CompositionRoot& r) {
        commits->profiles = &r.profiles();
        commits->consent = std::make_shared<consent::CloudConsentLifecycleCoordinator>(
            r.profiles(), std::make_shared<NoCleanup>(), providers::ProviderDescriptorCatalog::builtIn(),
            commits->box.reader());
        return CommitCoordinatorParts{commits};
    };
    auto& built = build(std::move(seams));
    EXPECT_EQ(built.appState()->commitCoordinator(), commits);
    ASSERT_TRUE(main.runUntil([&] { return built.consentCoordinator()->startupCleanupCompleted(); }));
    (void)main.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(built.appState()->model().cloudRequestAuthorityReady());
}

TEST_F(CompositionRootTest, TheTwoRegistriesDifferOnlyInTheirExternalTransport)
{
    RootSeams seams;
    bool seamCalled = false;
    seams.transcriptionFactories[providers::ProviderID{std::string(ids::externalCompatible)}] =
        [&seamCalled](
            providers::ResolvedProviderContext) -> runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
        seamCalled = true;
        co_return nullptr;
    };
    auto& built = build(std::move(seams));
    const auto keys = [](const auto& table) {
        std::set<std::string> names;
        for (const auto& [id, factory] : table)
            names.insert(id.rawValue);
        return names;
    };
    for (const auto* registry : {&built.registryA(), &built.registryB()}) {
        EXPECT_EQ(registry->descriptorsByID.size(), 7u);
        EXPECT_EQ(keys(registry->transcriptionFactories),
                  (std::set<std::string>{std::string(ids::appleSpeechAnalyzer), std::string(ids::openAIOfficial),
                                         std::string(ids::openAICompatible), std::string(ids::externalCompatible)}));
        EXPECT_EQ(keys(registry->translationFactories),
                  (std::set<std::string>{std::string(ids::appleTranslationSession), std::string(ids::openAIOfficial),
                                         std::string(ids::geminiOfficial), std::string(ids::ollamaNative),
                                         std::string(ids::openAICompatible), std::string(ids::externalCompatible)}));
    }
    EXPECT_NE(built.externalTransport(), built.sharedExternalTransport());
    EXPECT_EQ(built.sharedExternalTransport(),
              providers::external::defaultExternalProviderTransport(built.providerEnvironment()));
    EXPECT_FALSE(seamCalled);
}

TEST_F(CompositionRootTest, TheCheckerAndTheValidatorsProbesUseTheRootsOwnTransport)
{
    RootSeams seams;
    auto transport = std::make_shared<RecordingExternalTransport>();
    seams.externalTransport = transport;
    auto& built = build(std::move(seams));
    ASSERT_EQ(built.externalTransport(), transport);

    // The checker's capability fetch of an external-compatible service on this machine checks its
    // route through the transport it was given.
    {
        providers::ProviderOperationEnvelope envelope;
        envelope.providerID = providers::ProviderID{std::string(ids::externalCompatible)};
        envelope.stage = models::ModelStage::translation;
        envelope.operationKind = providers::ProviderOperationKind::metadataAvailability;
        envelope.operationID = platform::randomUuid();
        envelope.logicalRequestID = platform::randomUuid();
        envelope.attemptID = platform::randomUuid();
        envelope.attemptNumber = 1;
        envelope.modelID = "m";
        envelope.routeFingerprint = "pending";
        envelope.rootAbsolutePath = "/";
        envelope.absoluteDeadline = runtime::SystemClock().now() + std::chrono::seconds(10);
        providers::ProviderCapabilityRequest request;
        request.providerID = envelope.providerID;
        request.stage = models::ModelStage::translation;
        request.modelID = "m";
        request.origin = *providers::ValidatedProviderOrigin::fromURL("http://127.0.0.1:9");
        request.executionLocation = models::ExecutionLocation::localService;
        request.operationEnvelope = envelope;
        (void)main.run(built.availabilityCheckerService()->fetchCapabilityEvidence(request, envelope, nullptr));
        EXPECT_GE(transport->calls.exchange(0), 1) << "the capability fetcher";
    }

    const auto validator =
        std::dynamic_pointer_cast<const providers::CloudProviderSemanticValidator>(built.semanticValidatorService());
    ASSERT_NE(validator, nullptr);
    const auto adapter =
        std::dynamic_pointer_cast<const providers::DefaultCloudSemanticProbeAdapter>(validator->settings().adapter);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->external(), transport);
}

}  // namespace
}  // namespace velmora::app
